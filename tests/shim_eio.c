/* A preloaded stand-in for read() that lets the fault tests make one input
 * misbehave part-way, the way a failing disk or a stalled producer would.
 *
 *   KAVP_SHIM_PATH   the input: reads from a descriptor opened on exactly this path
 *   KAVP_SHIM_FD     or: reads from this descriptor number (0 for standard input)
 *   KAVP_SHIM_AFTER  bytes delivered normally before the fault (default 0)
 *   KAVP_SHIM_MODE   "eio" (default): every later read fails with EIO;
 *                    "stall": every later read blocks until a signal arrives,
 *                    then fails with EINTR (as a blocked read does), so a
 *                    retrying caller waits again;
 *                    "pause": the read at the fault point waits
 *                    KAVP_SHIM_PAUSE_MS milliseconds once, then every read
 *                    goes on normally (a slow disk or producer)
 *   KAVP_SHIM_NOTE   a file created the first time the fault is reached, so the
 *                    test knows the program is provably in the middle of its run
 *
 * Reads are cut short at the fault point, so exactly KAVP_SHIM_AFTER bytes get
 * through whatever sizes the program asks for. Positional reads (pread) count
 * the same way, and descriptors made from a tracked one (dup, dup2, dup3,
 * fcntl F_DUPFD and F_DUPFD_CLOEXEC) are tracked too: a reader thread that
 * reads its own duplicate by position meets the same fault.
 *
 *   KAVP_SHIM_SWAP_KEEP  with KAVP_SHIM_SWAP_LINK: the moment the program closes
 *   KAVP_SHIM_SWAP_LINK  a descriptor opened on KAVP_SHIM_PATH, that file is
 *                        renamed to KAVP_SHIM_SWAP_KEEP and a symbolic link to
 *                        KAVP_SHIM_SWAP_LINK takes its name: what another user
 *                        of the directory can do between the close and whatever
 *                        the program does next with the name */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define MAX_TRACKED 1024

static ssize_t (*real_read)(int, void *, size_t);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_close)(int);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_pread64)(int, void *, size_t, off_t);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);

static int configured;
static const char *want_path;
static int want_fd = -1;
static unsigned long long fault_after;
static int mode_stall;
static int mode_pause;
static long pause_ms;
static const char *note_path;
static const char *swap_keep;
static const char *swap_link;
static unsigned long long delivered;
static int noted;
static unsigned char tracked[MAX_TRACKED]; /* 1: opened on the path, 2: a copy of a target */

static void setup(void) {
    if (configured) return;
    configured = 1;
    real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    real_open64 = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64");
    real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    real_openat64 = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat64");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_pread = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    real_pread64 = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    real_dup = (int (*)(int))dlsym(RTLD_NEXT, "dup");
    real_dup2 = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
    real_dup3 = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
    real_fcntl = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    real_fcntl64 = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
    want_path = getenv("KAVP_SHIM_PATH");
    const char *fd = getenv("KAVP_SHIM_FD");
    if (fd && *fd) want_fd = atoi(fd);
    const char *after = getenv("KAVP_SHIM_AFTER");
    if (after && *after) fault_after = strtoull(after, NULL, 10);
    const char *mode = getenv("KAVP_SHIM_MODE");
    mode_stall = mode && strcmp(mode, "stall") == 0;
    mode_pause = mode && strcmp(mode, "pause") == 0;
    const char *ms = getenv("KAVP_SHIM_PAUSE_MS");
    if (ms && *ms) pause_ms = atol(ms);
    note_path = getenv("KAVP_SHIM_NOTE");
    swap_keep = getenv("KAVP_SHIM_SWAP_KEEP");
    swap_link = getenv("KAVP_SHIM_SWAP_LINK");
}

static void note_opened(const char *path, int fd) {
    if (fd < 0 || fd >= MAX_TRACKED) return;
    tracked[fd] = (want_path && path && strcmp(path, want_path) == 0) ? 1 : 0;
}

static int is_target(int fd) {
    if (fd == want_fd) return 1;
    return fd >= 0 && fd < MAX_TRACKED && tracked[fd];
}

static void leave_note(void) {
    if (noted || !note_path) return;
    noted = 1;
    int fd = real_open(note_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) real_close(fd);
}

static int mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = real_open(path, flags, mode);
    note_opened(path, fd);
    return fd;
}

int open64(const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = (real_open64 ? real_open64 : real_open)(path, flags, mode);
    note_opened(path, fd);
    return fd;
}

int openat(int dir, const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = real_openat(dir, path, flags, mode);
    note_opened(path, fd);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = (real_openat64 ? real_openat64 : real_openat)(dir, path, flags, mode);
    note_opened(path, fd);
    return fd;
}

int close(int fd) {
    setup();
    /* Only a descriptor the program opened on the path, not a copy it made of one. */
    int swap = fd >= 0 && fd < MAX_TRACKED && tracked[fd] == 1 && swap_keep && swap_link;
    if (fd >= 0 && fd < MAX_TRACKED) tracked[fd] = 0;
    int r = real_close(fd);
    if (swap) {
        int saved = errno;
        if (rename(want_path, swap_keep) == 0) (void)symlink(swap_link, want_path);
        errno = saved;
    }
    return r;
}

/* The fault logic of every read: `pos` < 0 reads at the descriptor's offset. */
static ssize_t faulty_read(int fd, void *buf, size_t count, off_t pos, int wide) {
    ssize_t (*pr)(int, void *, size_t, off_t) = wide && real_pread64 ? real_pread64 : real_pread;
#define REAL_READ(n) (pos < 0 ? real_read(fd, buf, (n)) : pr(fd, buf, (n), pos))
    if (!is_target(fd) || count == 0) return REAL_READ(count);
    if (delivered < fault_after) {
        unsigned long long left = fault_after - delivered;
        if (count > left) count = (size_t)left;
        ssize_t n = REAL_READ(count);
        if (n > 0) delivered += (unsigned long long)n;
        return n;
    }
    leave_note();
    if (mode_pause) {
        if (pause_ms > 0) {
            struct timespec ts = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            pause_ms = 0;
        }
        return REAL_READ(count);
    }
#undef REAL_READ
    if (mode_stall) {
        pause();
        errno = EINTR;
        return -1;
    }
    errno = EIO;
    return -1;
}

ssize_t read(int fd, void *buf, size_t count) {
    setup();
    return faulty_read(fd, buf, count, -1, 0);
}

ssize_t pread(int fd, void *buf, size_t count, off_t pos) {
    setup();
    return faulty_read(fd, buf, count, pos, 0);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t pos) {
    setup();
    return faulty_read(fd, buf, count, pos, 1);
}

/* A descriptor made from another is tracked as that one is. */
static int note_copy(int from, int fd) {
    if (fd >= 0 && fd < MAX_TRACKED) tracked[fd] = is_target(from) ? 2 : 0;
    return fd;
}

int dup(int fd) {
    setup();
    return note_copy(fd, real_dup(fd));
}

int dup2(int fd, int to) {
    setup();
    return note_copy(fd, real_dup2(fd, to));
}

int dup3(int fd, int to, int flags) {
    setup();
    return note_copy(fd, real_dup3(fd, to, flags));
}

static int fcntl_with(int (*real)(int, int, ...), int fd, int cmd, va_list ap) {
    /* Every command's argument fits a long: an int or a pointer. */
    long arg = va_arg(ap, long);
    int r = real(fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) note_copy(fd, r);
    return r;
}

int fcntl(int fd, int cmd, ...) {
    setup();
    va_list ap;
    va_start(ap, cmd);
    int r = fcntl_with(real_fcntl, fd, cmd, ap);
    va_end(ap);
    return r;
}

int fcntl64(int fd, int cmd, ...) {
    setup();
    va_list ap;
    va_start(ap, cmd);
    int r = fcntl_with(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, cmd, ap);
    va_end(ap);
    return r;
}

/* The fortified entry points that some builds call in place of read() and pread(). */
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
    (void)buflen;
    return read(fd, buf, count);
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t pos, size_t buflen) {
    (void)buflen;
    return pread(fd, buf, count, pos);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t pos, size_t buflen) {
    (void)buflen;
    return pread64(fd, buf, count, pos);
}
