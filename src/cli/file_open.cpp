#include "cli/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "cli/diag.h"
#include "cli/file_records.h"
#include "cli/mode.h"
#include "cli/naming.h"
#include "cli/output_dir.h"
#include "cli/run_inputs.h"
#include "cli/run_state.h"
#include "io/platform_io.h"
#include "util/fname.h"

static bool is_std_fd(int fd) {
    return fd == STDIN_FILENO || fd == STDOUT_FILENO || fd == STDERR_FILENO;
}

static void set_name(file_rec *f, const char *name) {
    size_t n = strnlen(name, FILE_NAME_SIZE - 1);
    memcpy(f->name, name, n);
    f->name[n] = '\0';
}

static int set_file_times(int fd, time_t atime, time_t mtime) {
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    return futimens(fd, ts);
}

// An output takes permission bits only: it never becomes set-user-id,
// set-group-id or sticky, whatever its mode comes from.
static mode_t permission_bits(uint32_t m) {
    return static_cast<mode_t>(m & 0777);
}

static bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the output (by name, or the descriptor already open) is the input
// file itself under another name: writing it would destroy what is being read.
static bool output_is_input(run_record &r, const struct stat &s) {
    return S_ISREG(r.fi.st.st_mode) && S_ISREG(s.st_mode) && same_file(s, r.fi.st);
}

// The input that writing to the file of status `s` would destroy: the current
// one, or any other input of the run; null when there is none.
static const char *input_destroyed_by(run_record &r, const struct stat &s) {
    if (output_is_input(r, s)) return r.fi.name;
    // Without -f an existing output is never opened, so only a forced run could destroy a
    // later input; the run goes on to report it as existing.
    return S_ISREG(s.st_mode) && r.opt.force >= 1 ? run_input_same_as(r.inputs, s) : nullptr;
}

// The input that writing `out_name` would destroy, by name or as the same file.
static const char *input_overwritten_by(run_record &r, const char *out_name) {
    if (fn_same(r.fi.name, out_name)) return r.fi.name;
    struct stat s {};
    if (stat(out_name, &s) != 0) return nullptr;
    return input_destroyed_by(r, s);
}

static bool open_output_is_input(run_record &r, int out_fd) {
    struct stat s {};
    return fstat(out_fd, &s) == 0 && output_is_input(r, s);
}

// The permission bits the output is given at the end (the stored mode when
// decompressing with modes restored, else the input's), or -1 when unknown.
static int final_permission(run_record &r, const kav_header *h) {
    uint32_t m = 0;
    if (r.opt.cmd == CMD_DECOMPRESS && h != nullptr && r.opt.restore_mode && h->mode != 0)
        m = mode_for_restore(r.opt.mode_mask, h->mode);
    else
        m = r.fi.st.st_mode;
    return m == 0 ? -1 : static_cast<int>(m & 0777);
}

static void report_same_file(run_record &r, const char *input_name) {
    diag_error_named(r, input_name,
                     r.opt.cmd == CMD_COMPRESS ? "can't compress to same file" : "can't decompress to same file");
}

// Takes from an open output file the group and other permissions that `allowed`
// does not grant, before more data goes in; never widens them.
static void narrow_output(run_record &r, int allowed) {
    if (allowed < 0 || r.fo.fd < 0 || is_std_fd(r.fo.fd) || r.out.borrowed) return;
    struct stat s {};
    if (fstat(r.fo.fd, &s) != 0 || !S_ISREG(s.st_mode)) return;
    uint32_t now = s.st_mode & 07777;
    uint32_t narrowed = now & (static_cast<uint32_t>(allowed) | 0700) & 0777;
    if (narrowed != now) (void)fchmod(r.fo.fd, narrowed);
}

// The descriptor that a name such as /dev/stdout or /proc/self/fd/3 stands for, -1 for
// any other name. Opening such a name would open the file behind the descriptor anew (or
// fail on a pipe); the user means the descriptor itself, as it is.
static int named_descriptor(const char *name) {
    static constexpr std::array<std::pair<std::string_view, int>, 3> fixed = {
        {{"/dev/stdin", STDIN_FILENO}, {"/dev/stdout", STDOUT_FILENO}, {"/dev/stderr", STDERR_FILENO}}};
    const std::string_view n = name;
    for (const auto &[text, fd] : fixed)
        if (n == text) return fd;
    for (std::string_view dir : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
        if (n.substr(0, dir.size()) != dir) continue;
        const std::string_view digits = n.substr(dir.size());
        // The system's own spelling only: decimal, no sign, no leading zero.
        if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
        int fd = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return -1;
            fd = fd * 10 + (c - '0');
        }
        return fd;
    }
    return -1;
}

// An existing name given with -o that is not a regular file (a device such as /dev/null) is
// opened as it is, and refused if a regular file has taken its place meanwhile.
static int open_named_device(run_record &r, const output_dir &dir) {
    r.fo.open_flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir.fd, dir.leaf, r.fo.open_flags);
    struct stat s {};
    if (fd >= 0 && fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) {
        (void)close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// A symbolic link given with -o is followed, without creating or truncating what it leads to:
// a device there is written as if named directly. A regular file there is left alone: the
// caller replaces the link by a new file (OPEN_REPLACE), so the file it led to keeps its data.
static constexpr int OPEN_REPLACE = -2;
static int open_through_link(run_record &r, const output_dir &dir) {
    r.fo.open_flags = O_WRONLY | O_CLOEXEC;
    int fd = openat(dir.fd, dir.leaf, r.fo.open_flags);
    struct stat s {};
    if (fd >= 0 && fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) {
        (void)close(fd);
        return OPEN_REPLACE;
    }
    return fd;
}

// Opens the output file in `dir`. Without -f an existing name is never touched.
// With -f an existing file is removed and a new regular file created in its place, so
// that the data never goes into a file that is linked elsewhere, that someone else
// made, or that is no file at all (a FIFO another user put under the name would hand
// them the data). A built name that is a symbolic link is refused. Only a name given
// with -o may stand for something else: the user chose it.
static int open_output_file(run_record &r, const output_dir &dir, mode_t perm) {
    if (r.opt.force >= 1) {
        const bool named = r.opt.output_name != nullptr;
        struct stat s {};
        if (fstatat(dir.fd, dir.leaf, &s, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(s.st_mode)) {
                r.fo.open_flags = O_WRONLY | O_NOFOLLOW;
                if (!named) {
                    errno = ELOOP;
                    return -1;
                }
                int fd = open_through_link(r, dir);
                if (fd != OPEN_REPLACE) return fd;
            } else if (named && !S_ISREG(s.st_mode)) {
                return open_named_device(r, dir);
            }
            // Where the name cannot be removed (another user's file in a sticky
            // directory) the output fails with the system's reason.
            r.fo.open_flags = O_WRONLY | O_NOFOLLOW;
            if (unlinkat(dir.fd, dir.leaf, 0) != 0 && errno != ENOENT) return -1;
        }
    }
    r.fo.open_flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_CREAT | O_EXCL;
    return openat(dir.fd, dir.leaf, r.fo.open_flags, perm);
}

// The output is the descriptor `named` that the program was started with, written as it is.
// Descriptors the program opens itself are all close-on-exec, so one of those (the input, the
// threads' wake-up descriptor) counts as not open: what a name means must not depend on the run.
static bool open_named_descriptor(run_record &r, int named) {
    const int fd_flags = fcntl(named, F_GETFD);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC)) {
        errno = EBADF;
        diag_error_sys(r, &r.fo, "can't open output file");
        return false;
    }
    struct stat s {};
    const char *input = fn_same(r.fi.name, r.fo.name) ? r.fi.name : nullptr;
    if (input == nullptr && fstat(named, &s) == 0) input = input_destroyed_by(r, s);
    if (input != nullptr) {
        report_same_file(r, input);
        return false;
    }
    r.fo.open_flags = O_WRONLY;
    r.fo.fd = fcntl(named, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (r.fo.fd < 0) {
        diag_error_sys(r, &r.fo, "can't open output file");
        return false;
    }
    r.out.borrowed = true;
    return true;
}

bool open_input(run_record &r, const char *name) {
    if (r.fi.fd != -1) return true;
    KAVP_ASSERT(name != nullptr);
    reset_file_rec(&r.fi);
    reset_input_state(r.opt, &r.in);
    if (strlen(name) >= 512) {
        set_name(&r.fi, strlen(name) < FILE_NAME_SIZE ? name : "<unknown>");
        diag_error(r, &r.fi, "name too long");
        return false;
    }
    // Names keep their letter case: on this file system a lower-cased name
    // would be another file.
    set_name(&r.fi, name);
    if (r.opt.cmd == CMD_COMPRESS && !check_input_suffix(r, r.fi.name)) return false;

    errno = 0;
    bool stat_ok = stat(r.fi.name, &r.fi.st) == 0;
    int stat_errno = errno;
    if (!stat_ok) {
        memset(&r.fi.st, 0, sizeof r.fi.st);
    } else if (!S_ISREG(r.fi.st.st_mode)) {
        diag_warning(r, &r.fi, "not a regular file -- skipped");
        return false;
    }

    r.fi.fd = -1;
    r.fi.open_flags = O_RDONLY | O_CLOEXEC;
    r.fi.fd = open(r.fi.name, r.fi.open_flags);
    if (r.fi.fd >= 0 && is_std_fd(r.fi.fd)) diag_fatal(r, &r.fi, "sanity check failed: f_open()");
    if (r.fi.fd < 0) {
        diag_error_sys(r, &r.fi, "can't open input file");
        return false;
    }
    (void)posix_fadvise(r.fi.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat opened {};
    if (fstat(r.fi.fd, &opened) == 0) {
        r.fi.opened_dev = opened.st_dev;
        r.fi.opened_ino = opened.st_ino;
    }
    if (!stat_ok) {
        errno = stat_errno;
        diag_error_sys(r, &r.fi, "can't stat input file");
        (void)close_file(&r.fi);
        return false;
    }
    r.fi.st.st_atime = time_or_zero(r.fi.st.st_atime);
    r.fi.st.st_mtime = time_or_zero(r.fi.st.st_mtime);
    return true;
}

bool open_output(run_record &r, const kav_header *h) {
    if (r.fo.fd != -1) {
        // An output kept open for all inputs (-o, or standard output redirected
        // to a file) must not be one of those inputs: it would read what it appends.
        if (r.fo.fd >= 0 && r.fi.fd >= 0 && open_output_is_input(r, r.fo.fd)) {
            report_same_file(r, r.fi.name);
            return false;
        }
        // Several inputs into one output: each goes in only as private as it was.
        narrow_output(r, final_permission(r, h));
        return true;
    }
    reset_file_rec(&r.fo);
    r.out = output_state{};
    if (!make_output_name(r, h)) return false;
    // No lower-casing of the built name: letter case is significant here.

    if (r.opt.cmd != CMD_COMPRESS && r.opt.cmd != CMD_DECOMPRESS) {
        r.fo.fd = r.opt.output_name != nullptr ? -2 : -1;
        return true;
    }
    // Under -f a name standing for a descriptor is that descriptor; without -f it exists and is
    // not overwritten, as any existing name.
    if (r.opt.output_name != nullptr && r.opt.force >= 1) {
        if (int named = named_descriptor(r.fo.name); named >= 0) return open_named_descriptor(r, named);
    }
    if (const char *input = input_overwritten_by(r, r.fo.name)) {
        report_same_file(r, input);
        return false;
    }

    // While it is written the output is never readable by more users than its
    // final mode allows; the final mode itself is set once it is complete.
    int final_perm = final_permission(r, h);
    uint32_t perm = mode_for_create(r.opt.mode_mask, r.fi.st.st_mode);
    if (final_perm >= 0) perm &= static_cast<uint32_t>(final_perm) | 0700;
    r.fo.st.st_mode = perm;

    bool make_dirs = r.opt.cmd == CMD_DECOMPRESS && r.opt.path && h != nullptr && (h->flags & KAV_F_NAME_PATH);
    output_dir dir;
    int walked = open_output_dir(r.fo.name, stored_name_offset(r), make_dirs, &dir);
    if (walked == OUTPUT_DIR_THROUGH_LINK) {
        diag_error(r, &r.fo, "stored path goes through a symbolic link");
        return false;
    }
    r.fo.fd = -1;
    if (walked == OUTPUT_DIR_OK) r.fo.fd = open_output_file(r, dir, static_cast<mode_t>(r.fo.st.st_mode));
    if (r.fo.fd >= 0 && is_std_fd(r.fo.fd)) diag_fatal(r, &r.fo, "sanity check failed: f_open()");
    if (r.fo.fd < 0) {
        if (walked == OUTPUT_DIR_OK && (r.fo.open_flags & O_EXCL) && errno == EEXIST)
            diag_error(r, &r.fo, "already exists; not overwritten");
        else
            diag_error_sys(r, &r.fo, "can't open output file");
        return false;
    }
    return true;
}

bool open_stdin(run_record &r, file_rec *ft) {
    KAVP_ASSERT(ft->fd == -1);
    reset_file_rec(ft);
    reset_input_state(r.opt, &r.in);
    set_name(ft, "<stdin>");
    ft->fd = STDIN_FILENO;
    if (!r.stdin_binmode_set) {
        if (mrt_set_binmode(ft->fd, true) == -1) diag_fatal_sys(r, ft, "mrt_set_binmode(stdin) failed");
        r.stdin_binmode_set = true;
    }
    ft->st.st_mtime = time(nullptr);
    struct stat s {};
    if (fstat(ft->fd, &s) == 0 && S_ISREG(s.st_mode)) ft->st = s;
    ft->st.st_atime = time_or_zero(ft->st.st_atime);
    ft->st.st_mtime = time_or_zero(ft->st.st_mtime);
    return true;
}

bool open_stdout(run_record &r, file_rec *ft) {
    KAVP_ASSERT(ft->fd == -1);
    reset_file_rec(ft);
    r.out = output_state{};
    set_name(ft, "<stdout>");
    if (r.opt.cmd == CMD_COMPRESS || r.opt.cmd == CMD_DECOMPRESS) {
        ft->fd = STDOUT_FILENO;
        if (!r.stdout_binmode_set) {
            if (mrt_set_binmode(ft->fd, true) == -1) diag_fatal_sys(r, ft, "mrt_set_binmode(stdout) failed");
            r.stdout_binmode_set = true;
        }
    } else {
        ft->fd = -2;
    }
    return true;
}

bool check_stdin_terminal(run_record &r, file_rec *ft) {
    if (r.opt.force == 0 && is_terminal(STDIN_FILENO)) {
        set_name(ft, "<stdin>");
        diag_fatal(r, ft,
                   r.opt.cmd == CMD_COMPRESS ? "uncompressed data not read from a terminal"
                                             : "compressed data not read from a terminal");
    }
    return true;
}

bool check_stdout_terminal(run_record &r, file_rec *ft) {
    if (r.opt.cmd != CMD_COMPRESS && r.opt.cmd != CMD_DECOMPRESS) return true;
    if (r.opt.force == 0 && is_terminal(STDOUT_FILENO)) {
        set_name(ft, "<stdout>");
        diag_fatal(r, ft,
                   r.opt.cmd == CMD_COMPRESS ? "compressed data not written to a terminal"
                                             : "uncompressed data not written to a terminal");
    }
    return true;
}

int close_file(file_rec *ft) {
    if (ft->fd < 0 || is_std_fd(ft->fd)) return 0;
    int r = close(ft->fd);
    ft->fd = -1;
    return r;
}

unique_fd hold_output(const run_record &r) {
    // A descriptor the run was handed is written as standard output is: it takes no time or mode.
    if (r.fo.fd < 0 || is_std_fd(r.fo.fd) || r.out.borrowed) return unique_fd{};
    return unique_fd{fcntl(r.fo.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
}

// Times and modes go to regular files only: an output such as /dev/null is
// shared by the whole system and must not take the mode of one input.
static bool output_takes_attributes(int fd) {
    if (fd < 0) return false;  // nothing held: standard output or a descriptor handed over
    struct stat s {};
    return fstat(fd, &s) != 0 || S_ISREG(s.st_mode);
}

void copy_attributes(run_record &r, int fd) {
    if (!output_takes_attributes(fd)) return;
    if (set_file_times(fd, r.fi.st.st_atime, r.fi.st.st_mtime) != 0) diag_warning_sys(r, &r.fo, "can't copy file time");
    r.fo.st.st_mode = r.fi.st.st_mode;
    if (fchmod(fd, permission_bits(r.fo.st.st_mode)) != 0) diag_warning_sys(r, &r.fo, "can't copy file mode");
}

void restore_attributes(run_record &r, const kav_header *h, int fd) {
    if (!output_takes_attributes(fd)) return;
    if (r.opt.restore_time && (h->mtime_lo != 0 || h->mtime_hi != 0)) {
        const auto t = static_cast<time_t>(h->mtime);
        if (t != 0 && set_file_times(fd, t, t) != 0) diag_warning_sys(r, &r.fo, "can't restore file time");
    } else if (r.fi.st.st_atime != 0 && r.fi.st.st_mtime != 0) {
        if (set_file_times(fd, r.fi.st.st_atime, r.fi.st.st_mtime) != 0)
            diag_warning_sys(r, &r.fo, "can't copy file time");
    }

    uint32_t m = 0;
    const char *msg = nullptr;
    if (r.opt.restore_mode && h->mode != 0) {
        m = mode_for_restore(r.opt.mode_mask, h->mode);
        msg = "can't restore file mode";
    } else {
        m = r.fi.st.st_mode;
        msg = "can't copy file mode";
        if (m == 0) return;
    }
    r.fo.st.st_mode = m;
    if (fchmod(fd, permission_bits(m)) != 0) diag_warning_sys(r, &r.fo, msg);
}

time_t time_or_zero(time_t t) {
    return t == static_cast<time_t>(-1) ? 0 : t;
}
