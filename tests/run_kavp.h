// Runs a program (by default the built kavp) as a child process and captures
// its standard output, standard error and exit status.
//
//   run_result r = run_kavp({"-d", "a.kav"}, {.cwd = dir});
//   EXPECT_EQ(r.status, 0);
//
// Standard input is a pipe fed with `input` (closed after it), /dev/null with
// `stdin_devnull`, or a pseudo-terminal with `stdin_tty`. Standard output and
// standard error can be pseudo-terminals too (`stdout_tty`, `stderr_tty`); what
// the program writes there is still captured in `out` and `err`. The variable KAVP of the test's own environment is
// removed unless `keep_kavp` is set or `env_set` gives it a value, so runs do
// not depend on the shell that started the tests. A test running as root may run the
// program as another user (`run_as`: that user and group id, no supplementary groups).
//
// `tty_cols` sets the width of those pseudo-terminals, `cpus` the CPUs the child may run on,
// and `watch` is called while the child runs (at least every 10 ms) with what it wrote so
// far: it may look at the child (/proc/<pid>) or resize its terminal (set_tty_cols).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

// The running child as `watch` sees it.
struct run_view {
    pid_t pid;
    const std::string &out, &err;  // captured so far
    int err_tty;                   // the test's side of standard error's pseudo-terminal, or -1
};

// A pseudo-terminal's width, set from either side (the program reads it at its next redraw).
inline bool set_tty_cols(int fd, int cols) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(cols);
    return ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

struct run_opts {
    std::string input{};         // bytes given on standard input (through a pipe)
    bool stdin_devnull = false;  // standard input is /dev/null
    bool stdin_tty = false;      // standard input is a pseudo-terminal (reads would wait: no data comes)
    bool stdout_tty = false;     // standard output is a pseudo-terminal; captured in `out`
    bool stderr_tty = false;     // standard error is a pseudo-terminal; captured in `err`
    std::vector<std::pair<std::string, std::string>> env_set{};  // variables set (replacing any inherited value)
    std::vector<std::string> env_unset{};                        // variables removed
    bool keep_kavp = false;                                      // keep KAVP of the test's environment
    std::string cwd{};                                           // working directory of the child; empty: unchanged
    std::string program{};                                       // path of the program; empty: the built kavp
    std::string argv0{};                                         // argv[0]; empty: the program path
    bool no_argv0 = false;                                       // run with an empty argv[0]
    int timeout_ms = 60000;                                      // the child is killed after this long
    int run_as = -1;                                             // user and group id of the child; -1: unchanged
    int tty_cols = 0;                                            // width of the pseudo-terminals; 0: the system's
    std::vector<int> cpus{};                                     // the child's affinity mask; empty: inherited
    long address_space_kib = 0;                                  // the child's address-space limit; 0: inherited
    std::function<void(const run_view &)> watch{};               // called while the child runs
};

struct run_result {
    int status = -1;  // exit status; 128 + signal when killed by a signal; -1 on timeout or spawn failure
    std::string out{}, err{};
    bool timed_out = false;
    int term_signal = 0;  // the signal that ended the child, if any
};

namespace run_kavp_detail {

// A child may end without reading all of its input: the write then fails with EPIPE instead
// of the signal ending the test.
inline const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);

inline bool open_pty(int *master, int *slave) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) return false;
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        close(m);
        return false;
    }
    const char *name = ptsname(m);
    int s = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (s < 0) {
        close(m);
        return false;
    }
    // Raw mode, so bytes come through unchanged (no newline translation, no echo).
    struct termios t {};
    if (tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
    }
    *master = m;
    *slave = s;
    return true;
}

inline void set_nonblock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The KAVP entry every child gets when the case sets none: with KAVP_TEST_THREADS=N in the
// test's own environment it is --threads=N, so a whole suite can run again on N threads and
// pin that the thread count changes nothing; otherwise there is none.
inline std::string threads_entry() {
    const char *t = getenv("KAVP_TEST_THREADS");
    return t != nullptr && *t != '\0' ? std::string("KAVP=--threads=") + t : std::string();
}

inline std::vector<std::string> build_env(const run_opts &o) {
    std::vector<std::string> env;
    auto removed = [&](const std::string &entry) {
        size_t eq = entry.find('=');
        std::string key = entry.substr(0, eq);
        if (key == "KAVP" && !o.keep_kavp) return true;
        for (const auto &u : o.env_unset)
            if (u == key) return true;
        for (const auto &s : o.env_set)
            if (s.first == key) return true;
        return false;
    };
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (!removed(entry)) env.push_back(entry);
    }
    bool sets_kavp = o.keep_kavp;
    for (const auto &s : o.env_set) {
        env.push_back(s.first + "=" + s.second);
        sets_kavp = sets_kavp || s.first == "KAVP";
    }
    if (!sets_kavp && !threads_entry().empty()) env.push_back(threads_entry());
    return env;
}

}  // namespace run_kavp_detail

inline run_result run_kavp(const std::vector<std::string> &args, const run_opts &o = {}) {
    using namespace run_kavp_detail;
    run_result r;
#ifdef KAVP_BIN
    std::string program = o.program.empty() ? std::string(KAVP_BIN) : o.program;
#else
    std::string program = o.program;
#endif
    std::vector<std::string> argv_s;
    argv_s.push_back(o.no_argv0 ? std::string() : (o.argv0.empty() ? program : o.argv0));
    for (const auto &a : args) argv_s.push_back(a);
    std::vector<char *> argv_p;
    for (auto &a : argv_s) argv_p.push_back(a.data());
    argv_p.push_back(nullptr);
    std::vector<std::string> env_s = build_env(o);
    std::vector<char *> env_p;
    for (auto &e : env_s) env_p.push_back(e.data());
    env_p.push_back(nullptr);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int in_m = -1, in_s = -1, out_m = -1, out_s = -1, err_m = -1, err_s = -1;
    int devnull = -1;
    auto close_fd = [](int &fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    };
    bool ok = true;
    if (o.stdin_tty)
        ok = open_pty(&in_m, &in_s);
    else if (o.stdin_devnull)
        ok = (devnull = open("/dev/null", O_RDONLY)) >= 0;
    else
        ok = pipe2(in_pipe, O_CLOEXEC) == 0;
    if (ok && o.stdout_tty)
        ok = open_pty(&out_m, &out_s);
    else if (ok)
        ok = pipe2(out_pipe, O_CLOEXEC) == 0;
    if (ok && o.stderr_tty)
        ok = open_pty(&err_m, &err_s);
    else if (ok)
        ok = pipe2(err_pipe, O_CLOEXEC) == 0;
    if (!ok) {
        for (int *fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &in_m, &in_s,
                        &out_m, &out_s, &err_m, &err_s, &devnull})
            close_fd(*fd);
        r.err = "run_kavp: cannot create pipes";
        return r;
    }
    if (o.tty_cols > 0)
        for (int fd : {in_s, out_s, err_s})
            if (fd >= 0) set_tty_cols(fd, o.tty_cols);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : o.cpus) CPU_SET(c, &mask);
    int child_in = o.stdin_tty ? in_s : (o.stdin_devnull ? devnull : in_pipe[0]);
    int child_out = o.stdout_tty ? out_s : out_pipe[1];
    int child_err = o.stderr_tty ? err_s : err_pipe[1];

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        signal(SIGPIPE, SIG_DFL);
        if (!o.cpus.empty() && sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(125);
        if (o.address_space_kib > 0) {
            const rlim_t bytes = static_cast<rlim_t>(o.address_space_kib) * 1024;
            const struct rlimit as = {bytes, bytes};
            if (setrlimit(RLIMIT_AS, &as) != 0) _exit(125);
        }
        dup2(child_in, 0);
        dup2(child_out, 1);
        dup2(child_err, 2);
        for (int fd : {child_in, child_out, child_err, in_m, out_m, err_m})
            if (fd > 2) close(fd);
        if (o.run_as >= 0) {
            const auto id = static_cast<uid_t>(o.run_as);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
        }
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv_p.data(), env_p.data());
        _exit(127);
    }
    // The parent keeps only its own ends.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(in_s);
    close_fd(out_s);
    close_fd(err_s);
    close_fd(devnull);
    if (pid < 0) {
        for (int *fd : {&in_pipe[1], &out_pipe[0], &err_pipe[0], &in_m, &out_m, &err_m}) close_fd(*fd);
        r.err = "run_kavp: fork failed";
        return r;
    }

    int in_w = in_pipe[1];
    // The reading end owns a terminal's master side, so it is closed once.
    int out_r = o.stdout_tty ? std::exchange(out_m, -1) : out_pipe[0];
    int err_r = o.stderr_tty ? std::exchange(err_m, -1) : err_pipe[0];
    size_t in_off = 0;
    if (in_w >= 0) {
        set_nonblock(in_w);
        if (o.input.empty()) close_fd(in_w);
    }
    set_nonblock(out_r);
    set_nonblock(err_r);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
    char buf[65536];
    while (out_r >= 0 || err_r >= 0) {
        struct pollfd p[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r >= 0) idx_out = n, p[n++] = {out_r, POLLIN, 0};
        if (err_r >= 0) idx_err = n, p[n++] = {err_r, POLLIN, 0};
        if (in_w >= 0) idx_in = n, p[n++] = {in_w, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        int wait_ms = static_cast<int>(left.count());
        if (o.watch && wait_ms > 10) wait_ms = 10;
        int pr = poll(p, n, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        if (pr == 0) {
            if (o.watch) o.watch(run_view{pid, r.out, r.err, o.stderr_tty ? err_r : -1});
            continue;
        }
        auto drain = [&](int idx, int &fd, std::string &dst) {
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0)
                dst.append(buf, static_cast<size_t>(k));
            else if (k == 0 || (errno != EAGAIN && errno != EINTR))
                close_fd(fd);  // end of data; a pty reports EIO once the child is gone
        };
        drain(idx_out, out_r, r.out);
        drain(idx_err, err_r, r.err);
        if (o.watch) o.watch(run_view{pid, r.out, r.err, o.stderr_tty ? err_r : -1});
        if (idx_in >= 0 && (p[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in_w, o.input.data() + in_off, o.input.size() - in_off);
            if (k > 0) in_off += static_cast<size_t>(k);
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || in_off >= o.input.size()) close_fd(in_w);
        }
    }
    int wst = 0;
    if (r.timed_out) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
        }
        r.status = -1;
    } else {
        while (waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(wst)) {
            r.status = WEXITSTATUS(wst);
        } else if (WIFSIGNALED(wst)) {
            r.term_signal = WTERMSIG(wst);
            r.status = 128 + r.term_signal;
        }
    }
    for (int *fd : {&in_w, &out_r, &err_r, &in_m, &out_m, &err_m}) close_fd(*fd);
    return r;
}
