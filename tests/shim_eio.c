/* A preloaded stand-in for read() that lets the fault tests make one input
 * misbehave part-way, the way a failing disk or a stalled producer would.
 *
 *   KAVP_SHIM_PATH   the input: reads from a descriptor opened on exactly this path
 *   KAVP_SHIM_FD     or: reads from this descriptor number (0 for standard input)
 *   KAVP_SHIM_AFTER  bytes delivered normally before the fault (default 0)
 *   KAVP_SHIM_EACH_OPEN  "1": each open of KAVP_SHIM_PATH counts its bytes on
 *                    its own (with the descriptors made from it), so every
 *                    open meets the fault; else one count for all of them
 *   KAVP_SHIM_MODE   "eio" (default): every later read fails with EIO;
 *                    "stall": every later read blocks until a signal arrives,
 *                    then fails with EINTR (as a blocked read does), so a
 *                    retrying caller waits again;
 *                    "pause": the read at the fault point waits
 *                    KAVP_SHIM_PAUSE_MS milliseconds once, then every read
 *                    goes on normally (a slow disk or producer)
 *   KAVP_SHIM_GO     with "pause": a file; the read at KAVP_SHIM_GO_AT bytes
 *   KAVP_SHIM_GO_AT  (default: the fault point, after its pause) waits until
 *   KAVP_SHIM_GO_MS  the file exists, then KAVP_SHIM_GO_MS milliseconds more:
 *                    the test looks at the running program, then lets it go on
 *   KAVP_SHIM_NOTE   a file created the first time the fault is reached (with
 *                    KAVP_SHIM_GO: once the read waits for the go file), so the
 *                    test knows the program is provably in the middle of its run
 *
 * Reads are cut short at the fault point, so exactly KAVP_SHIM_AFTER bytes get
 * through whatever sizes the program asks for. Positional reads (pread) count
 * the same way, and descriptors made from a tracked one (dup, dup2, dup3,
 * fcntl F_DUPFD and F_DUPFD_CLOEXEC) are tracked too: a reader thread that
 * reads its own duplicate by position meets the same fault.
 *
 *   KAVP_SHIM_SWAP_KEEP  the first time the program closes a descriptor opened
 *   KAVP_SHIM_SWAP_LINK  on KAVP_SHIM_PATH, that file is renamed to
 *   KAVP_SHIM_SWAP_NEW   KAVP_SHIM_SWAP_KEEP, and with KAVP_SHIM_SWAP_LINK a
 *                        symbolic link to that path takes its name, with
 *                        KAVP_SHIM_SWAP_NEW a new file holding that text (log
 *                        rotation), with neither nothing: what another user of
 *                        the directory can do between the close and whatever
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
static const char *go_path;
static unsigned long long go_at;
static long go_ms;
static int went;
static const char *swap_keep;
static const char *swap_link;
static const char *swap_new;
static int swapped;
static unsigned long long delivered;
static int each_open;
/* The count of bytes delivered that each tracked descriptor adds to. */
static unsigned long long *count_of[MAX_TRACKED];
static unsigned long long open_counts[MAX_TRACKED];
static unsigned next_open;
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
    const char *each = getenv("KAVP_SHIM_EACH_OPEN");
    each_open = each && strcmp(each, "1") == 0;
    const char *after = getenv("KAVP_SHIM_AFTER");
    if (after && *after) fault_after = strtoull(after, NULL, 10);
    const char *mode = getenv("KAVP_SHIM_MODE");
    mode_stall = mode && strcmp(mode, "stall") == 0;
    mode_pause = mode && strcmp(mode, "pause") == 0;
    const char *ms = getenv("KAVP_SHIM_PAUSE_MS");
    if (ms && *ms) pause_ms = atol(ms);
    note_path = getenv("KAVP_SHIM_NOTE");
    go_path = getenv("KAVP_SHIM_GO");
    const char *at = getenv("KAVP_SHIM_GO_AT");
    go_at = at && *at ? strtoull(at, NULL, 10) : fault_after;
    const char *gms = getenv("KAVP_SHIM_GO_MS");
    if (gms && *gms) go_ms = atol(gms);
    swap_keep = getenv("KAVP_SHIM_SWAP_KEEP");
    swap_link = getenv("KAVP_SHIM_SWAP_LINK");
    swap_new = getenv("KAVP_SHIM_SWAP_NEW");
}

static void note_opened(const char *path, int fd) {
    if (fd < 0 || fd >= MAX_TRACKED) return;
    tracked[fd] = (want_path && path && strcmp(path, want_path) == 0) ? 1 : 0;
    count_of[fd] = &delivered;
    if (tracked[fd] && each_open) {
        unsigned id = next_open++ % MAX_TRACKED;
        open_counts[id] = 0;
        count_of[fd] = &open_counts[id];
    }
}

static int is_target(int fd) {
    if (fd == want_fd) return 1;
    return fd >= 0 && fd < MAX_TRACKED && tracked[fd];
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* The stop at KAVP_SHIM_GO_AT: until the go file exists (a minute at most), then go_ms more. */
static void leave_note(void);

static void wait_for_go(void) {
    went = 1;
    leave_note();
    for (int i = 0; i < 12000 && access(go_path, F_OK) != 0; i++) sleep_ms(5);
    if (go_ms > 0) sleep_ms(go_ms);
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
    int swap = fd >= 0 && fd < MAX_TRACKED && tracked[fd] == 1 && fd != want_fd && swap_keep && !swapped;
    if (fd >= 0 && fd < MAX_TRACKED) tracked[fd] = 0;
    int r = real_close(fd);
    if (swap) {
        int saved = errno;
        swapped = 1;
        if (rename(want_path, swap_keep) == 0) {
            if (swap_link) {
                (void)symlink(swap_link, want_path);
            } else if (swap_new) {
                int nfd = real_open(want_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (nfd >= 0) {
                    ssize_t w = write(nfd, swap_new, strlen(swap_new));
                    (void)w;
                    real_close(nfd);
                }
            }
        }
        errno = saved;
    }
    return r;
}

/* The fault logic of every read: `pos` < 0 reads at the descriptor's offset. */
static ssize_t faulty_read(int fd, void *buf, size_t count, off_t pos, int wide) {
    ssize_t (*pr)(int, void *, size_t, off_t) = wide && real_pread64 ? real_pread64 : real_pread;
#define REAL_READ(n) (pos < 0 ? real_read(fd, buf, (n)) : pr(fd, buf, (n), pos))
    if (!is_target(fd) || count == 0) return REAL_READ(count);
    unsigned long long *counted = fd >= 0 && fd < MAX_TRACKED && count_of[fd] ? count_of[fd] : &delivered;
    if (*counted < fault_after) {
        unsigned long long left = fault_after - *counted;
        if (count > left) count = (size_t)left;
        ssize_t n = REAL_READ(count);
        if (n > 0) *counted += (unsigned long long)n;
        return n;
    }
    if (!go_path) leave_note();
    if (mode_pause) {
        if (pause_ms > 0) {
            sleep_ms(pause_ms);
            pause_ms = 0;
        }
        if (go_path && !went) {
            if (*counted >= go_at) {
                wait_for_go();
            } else if (count > go_at - *counted) {
                count = (size_t)(go_at - *counted);
            }
        }
        ssize_t n = REAL_READ(count);
        if (n > 0) *counted += (unsigned long long)n;
        return n;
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
    if (fd >= 0 && fd < MAX_TRACKED) {
        tracked[fd] = is_target(from) ? 2 : 0;
        count_of[fd] = from >= 0 && from < MAX_TRACKED && count_of[from] ? count_of[from] : &delivered;
    }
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
