// The program under faults from outside: damaged and cut containers, full
// disks, failing and stalled reads, signals mid-run, inputs above 4 GiB and two
// runs racing for one output name. In every case nothing may be lost: the input
// stays as it was, a failure is reported with status 1 (2 for trailing data),
// and whatever the program wrote is a true prefix of the correct output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "prng.h"
#include "run_kavp.h"
#include "sanitized.h"
#include "scratch_files.h"

// Child specs name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern char **environ;

namespace {

constexpr size_t kBlock = 262144;
const char kMagic[9] = {'\x89', 'K', 'A', 'V', '\0', '\r', '\n', '\x1a', '\n'};

// The test feeds pipes to children that may stop reading at any moment.
const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);

// ---------------------------------------------------------------- files

bool write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

::testing::AssertionResult is_prefix(const std::string &got, const std::string &whole) {
    if (got.size() > whole.size()) return ::testing::AssertionFailure() << "longer than the whole";
    return same_bytes(got, whole.substr(0, got.size()));
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Lower-case names only, so no letter-case handling of names can get in the way.
std::string make_temp_dir(const char *tag) {
    static std::atomic<int> counter{0};
    const char *base = getenv("TMPDIR");
    std::string root = (base && *base) ? base : "/tmp";
    for (;;) {
        std::string p = root + "/kavp-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        if (mkdir(p.c_str(), 0700) == 0) return p;
        if (errno != EEXIST) return {};
    }
}

struct temp_dir {
    std::string path;
    explicit temp_dir(const char *tag) : path(make_temp_dir(tag)) {}
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// ---------------------------------------------------------------- data

std::string random_bytes(size_t n, uint64_t seed) {
    prng r{seed};
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = r.next();
        for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Words from a small vocabulary: compresses, but not to nothing.
std::string text_bytes(size_t n, uint64_t seed) {
    static const char *words[] = {"alpha",  "bravo",  "charlie", "delta", "echo",    "foxtrot",  "golf",    "hotel",
                                  "india",  "juliet", "kilo",    "lima",  "mike",    "november", "oscar",   "papa",
                                  "quebec", "romeo",  "sierra",  "tango", "uniform", "victor",   "whiskey", "xray",
                                  "yankee", "zulu",   "0123",    "4567",  "89ab",    "cdef",     "(x)",     "[y]"};
    prng r{seed};
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        uint64_t v = r.next();
        s += words[v % 32];
        s += (v >> 8) % 11 == 0 ? '\n' : ' ';
        if ((v >> 16) % 7 == 0) s += std::to_string((v >> 24) % 100000);
    }
    s.resize(n);
    return s;
}

uint32_t be32(const std::string &s, size_t p) {
    return (uint32_t(uint8_t(s[p])) << 24) | (uint32_t(uint8_t(s[p + 1])) << 16) | (uint32_t(uint8_t(s[p + 2])) << 8) |
           uint32_t(uint8_t(s[p + 3]));
}
uint32_t be16(const std::string &s, size_t p) {
    return (uint32_t(uint8_t(s[p])) << 8) | uint32_t(uint8_t(s[p + 1]));
}

// ---------------------------------------------------------------- children

struct child_spec {
    std::vector<std::string> args;
    std::string program;     // empty: the built kavp
    std::string stdin_path;  // empty: /dev/null (unless stdin_fd)
    int stdin_fd = -1;
    std::string stdout_path;  // empty: /dev/null (unless stdout_fd)
    int stdout_fd = -1;
    std::string stderr_path;  // empty: /dev/null
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    long long fsize_limit = -1;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
    int go_fd = -1;              // the child waits for end of file here before it starts the program
    int go_write_fd = -1;        // the other end of that pipe, closed in the child so the end can come
};

struct child_result {
    int status = -1;  // exit status; -1 when killed or timed out
    int sig = 0;      // the signal that ended it
    bool timed_out = false;
};

std::string describe(const child_result &r) {
    if (r.timed_out) return "timed out";
    if (r.sig) return "killed by signal " + std::to_string(r.sig);
    return "status " + std::to_string(r.status);
}

std::vector<std::pair<std::string, std::string>> shim_env(const std::string &path, int fd, unsigned long long after,
                                                          const char *mode, const std::string &note = {}) {
    std::vector<std::pair<std::string, std::string>> e = {
        {"LD_PRELOAD", KAVP_SHIM_EIO}, {"KAVP_SHIM_AFTER", std::to_string(after)}, {"KAVP_SHIM_MODE", mode}};
    if (!path.empty()) e.push_back({"KAVP_SHIM_PATH", path});
    if (fd >= 0) e.push_back({"KAVP_SHIM_FD", std::to_string(fd)});
    if (!note.empty()) e.push_back({"KAVP_SHIM_NOTE", note});
    // A sanitized program insists on its runtime coming first; the shim is plain C.
    const char *asan = getenv("ASAN_OPTIONS");
    e.push_back(
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"});
    return e;
}

pid_t spawn(const child_spec &c) {
    std::string program = c.program.empty() ? std::string(KAVP_BIN) : c.program;
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv_p;
    for (auto &a : argv_s) argv_p.push_back(a.data());
    argv_p.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        bool drop = key == "KAVP";
        for (const auto &kv : c.env) drop = drop || kv.first == key;
        if (!drop) env_s.push_back(entry);
    }
    bool sets_kavp = false;
    for (const auto &kv : c.env) {
        env_s.push_back(kv.first + "=" + kv.second);
        sets_kavp = sets_kavp || kv.first == "KAVP";
    }
    if (!sets_kavp && !run_kavp_detail::threads_entry().empty()) env_s.push_back(run_kavp_detail::threads_entry());
    std::vector<char *> env_p;
    for (auto &e : env_s) env_p.push_back(e.data());
    env_p.push_back(nullptr);

    auto open_or_null = [](const std::string &path, int flags) {
        return open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
    };
    int in = c.stdin_fd >= 0 ? c.stdin_fd : open_or_null(c.stdin_path, O_RDONLY);
    int out = c.stdout_fd >= 0 ? c.stdout_fd : open_or_null(c.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    int err = open_or_null(c.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    pid_t pid = -1;
    if (in >= 0 && out >= 0 && err >= 0) pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (c.go_fd >= 0) {
            if (c.go_write_fd >= 0) close(c.go_write_fd);
            char b;
            while (read(c.go_fd, &b, 1) != 0 && errno == EINTR) {
            }
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGXFSZ}) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (c.fsize_limit >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(c.fsize_limit), static_cast<rlim_t>(c.fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
            signal(SIGXFSZ, SIG_IGN);
        }
        if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv_p.data(), env_p.data());
        _exit(127);
    }
    if (c.stdin_fd < 0 && in >= 0) close(in);
    if (c.stdout_fd < 0 && out >= 0) close(out);
    if (err >= 0) close(err);
    return pid;
}

// Polls rather than blocks, so a hung child is noticed and killed.
child_result finish(pid_t pid, int timeout_ms) {
    child_result r;
    if (pid <= 0) return r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return r;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            r.timed_out = true;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.sig = WTERMSIG(st);
    return r;
}

child_result run_child(const child_spec &c, int timeout_ms = 60000) {
    return finish(spawn(c), timeout_ms);
}

// Runs many children at once and collects them in order.
std::vector<child_result> run_all(const std::vector<child_spec> &specs, int timeout_ms) {
    std::vector<pid_t> pids;
    for (const auto &s : specs) pids.push_back(spawn(s));
    std::vector<child_result> res;
    for (pid_t p : pids) res.push_back(finish(p, timeout_ms));
    return res;
}

bool has_sanitizer_report(const std::string &err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

int job_timeout_ms() {
    return KAVP_SANITIZED ? 120000 : 30000;
}

// Blocks until `ready` holds, the child ends, or time runs out.
template <typename Ready>
bool wait_for(Ready ready, pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        int st;
        if (waitpid(pid, &st, WNOHANG | WNOWAIT) == pid) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Blocks until `path` exists (the shim's note), the child ends, or time runs out.
bool wait_for_file(const std::string &path, pid_t pid, int timeout_ms) {
    return wait_for([&] { return exists(path); }, pid, timeout_ms);
}

// Waits until the file holds at least `size` bytes (a writer that lags its reader, as the
// threaded pipeline's may, has caught up with what it has already read).
bool wait_for_size(const std::string &path, size_t size, pid_t pid, int timeout_ms) {
    return wait_for(
        [&] {
            struct stat st {};
            return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size;
        },
        pid, timeout_ms);
}

// ---------------------------------------------------------------- container layout

struct block_span {
    size_t record;  // offset of the uncompressed-length field
    size_t data;    // offset of the data
    size_t len;     // bytes of data
    bool stored;
};

struct container_layout {
    bool ok = false;
    size_t header_end = 0;  // first byte after the header checksum
    std::vector<block_span> blocks;
    size_t end_marker = 0;
};

// Walks one member as the format lays it out (no extra field: the writer never makes one).
container_layout parse_member(const std::string &c) {
    container_layout l;
    if (c.size() < 9 + 2 + 2 || c.compare(0, 9, kMagic, 9) != 0) return l;
    size_t p = 9;
    uint32_t wv = be16(c, p);
    p += 4 + (wv >= 0x0940 ? 2 : 0) + 1 + (wv >= 0x0940 ? 1 : 0);
    if (p + 4 > c.size()) return l;
    uint32_t flags = be32(c, p);
    p += 4 + ((flags & 0x800) ? 4 : 0) + 8 + (wv >= 0x0940 ? 4 : 0);
    if (p >= c.size()) return l;
    p += 1 + uint8_t(c[p]) + 4;
    l.header_end = p;
    for (;;) {
        if (p + 4 > c.size()) return l;
        uint32_t u = be32(c, p);
        if (u == 0) break;
        if (p + 8 > c.size()) return l;
        uint32_t cl = be32(c, p + 4);
        block_span b{p, 0, cl, cl >= u};
        p += 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x100) ? 4 : 0);
        if (cl < u) p += ((flags & 0x2) ? 4 : 0) + ((flags & 0x200) ? 4 : 0);
        b.data = p;
        p += cl;
        l.blocks.push_back(b);
    }
    l.end_marker = p;
    l.ok = p + 4 == c.size();
    return l;
}

// ---------------------------------------------------------------- damaged containers

// Three blocks: text that compresses, random bytes that are stored, a short tail.
std::string three_block_input() {
    return text_bytes(kBlock, 1) + random_bytes(kBlock, 2) + text_bytes(300, 3);
}

// One damaged copy, made only when it is run: a flip of one byte, or a cut.
struct variant {
    size_t pos;               // the byte flipped, or the length cut to
    uint8_t mask;             // 0 for a cut
    bool in_compressed_data;  // an undetectable change here may decode to the same bytes
};

std::string apply(const std::string &c, const variant &v) {
    if (v.mask == 0) return c.substr(0, v.pos);
    std::string b = c;
    b[v.pos] = static_cast<char>(uint8_t(b[v.pos]) ^ v.mask);
    return b;
}

std::string describe(const variant &v) {
    char what[64];
    if (v.mask == 0)
        snprintf(what, sizeof what, "a cut at %zu", v.pos);
    else
        snprintf(what, sizeof what, "byte %zu ^ 0x%02x", v.pos, v.mask);
    return what;
}

std::vector<variant> damaged_variants(const std::string &c, const container_layout &l) {
    std::vector<variant> v;
    auto flip = [&](size_t pos, uint8_t mask, bool in_data) { v.push_back({pos, mask, in_data}); };
    auto cut = [&](size_t len) { v.push_back({len, 0, false}); };

    // Every byte of the signature, header, block records and end marker: there
    // each byte means something different, so each is flipped, with several masks
    // (a low bit, a high bit, all bits) to reach the size limits of the length fields.
    const std::vector<uint8_t> masks =
        KAVP_SANITIZED ? std::vector<uint8_t>{0xFF, 0x01} : std::vector<uint8_t>{0xFF, 0x01, 0x80};
    std::vector<std::pair<size_t, size_t>> structure = {{0, l.header_end}};
    for (const auto &b : l.blocks) structure.push_back({b.record, b.data});
    structure.push_back({l.end_marker, l.end_marker + 4});
    for (auto [from, to] : structure)
        for (size_t p = from; p < to; ++p)
            for (uint8_t m : masks) flip(p, m, false);

    // Data bytes all play the same role, and flipping all ~400 KB of them would
    // take hours: the first and last bytes of every block (where the decoders'
    // bounds are) and an even sample across the rest, with varying masks.
    const uint8_t data_masks[] = {0xFF, 0x01, 0x80, 0x10, 0x55, 0x20};
    size_t k = 0;
    const size_t edge = KAVP_SANITIZED ? 8 : 24, spread = KAVP_SANITIZED ? 16 : 48;
    for (const auto &b : l.blocks) {
        std::vector<size_t> at;
        for (size_t i = 0; i < std::min(edge, b.len); ++i) at.push_back(b.data + i);
        for (size_t i = 0; i < std::min(edge, b.len); ++i) at.push_back(b.data + b.len - 1 - i);
        for (size_t i = 1; i <= spread && b.len > 2 * edge; ++i)
            at.push_back(b.data + edge + (b.len - 2 * edge) * i / (spread + 1));
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        for (size_t p : at) flip(p, data_masks[k++ % 6], !b.stored);
    }

    // Cuts: every length through the header and around each block record and the
    // end, where the reader changes from one field to the next; a stride elsewhere.
    std::vector<size_t> lens;
    for (size_t n = 0; n < l.header_end + 24; ++n) lens.push_back(n);
    for (const auto &b : l.blocks)
        for (size_t n = b.record - std::min<size_t>(b.record, 8); n < b.data + 24; ++n) lens.push_back(n);
    for (size_t n = l.end_marker - 24; n < c.size(); ++n) lens.push_back(n);
    for (size_t n = 0; n < c.size(); n += KAVP_SANITIZED ? 16411 : 4099) lens.push_back(n);
    std::sort(lens.begin(), lens.end());
    lens.erase(std::unique(lens.begin(), lens.end()), lens.end());
    for (size_t n : lens)
        if (n < c.size()) cut(n);
    return v;
}

TEST(DamagedInput, EveryFlipAndCutFailsCleanlyAndLeavesTheInputAlone) {
    temp_dir dir("damage");
    ASSERT_FALSE(dir.path.empty());
    const std::string original = three_block_input();
    ASSERT_TRUE(write_file(dir / "orig", original));
    run_result made = run_kavp({"-c", dir / "orig"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string good = made.out;
    container_layout l = parse_member(good);
    ASSERT_TRUE(l.ok) << "container not laid out as expected, " << good.size() << " bytes";
    ASSERT_EQ(l.blocks.size(), 3u);
    ASSERT_TRUE(std::any_of(l.blocks.begin(), l.blocks.end(), [](auto &b) { return b.stored; }));
    ASSERT_TRUE(std::any_of(l.blocks.begin(), l.blocks.end(), [](auto &b) { return !b.stored; }));

    // The intact container passes, so every failure below is the damage's doing.
    ASSERT_TRUE(write_file(dir / "good.kav", good));
    run_result intact = run_kavp({"-t", dir / "good.kav"});
    ASSERT_EQ(intact.status, 0) << intact.err;

    const std::vector<variant> vars = damaged_variants(good, l);
    const size_t width = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
    struct command {
        std::vector<std::string> args;
        bool checked;  // block checksums verified
    };
    const std::vector<command> commands = {{{"-t"}, true}, {{"-d", "-c"}, true}, {{"-d", "-c", "-F"}, false}};

    int failures = 0;
    auto fail = [&](const variant &v, const command &cmd, const std::string &why) {
        if (++failures <= 25) {
            std::string a;
            for (const auto &s : cmd.args) a += s + " ";
            ADD_FAILURE() << "kavp " << a << "on a container with " << describe(v) << ": " << why;
        }
    };

    for (size_t first = 0; first < vars.size(); first += width) {
        size_t count = std::min(width, vars.size() - first);
        std::vector<child_spec> specs;
        std::vector<std::string> damaged;
        for (size_t i = 0; i < count; ++i) {
            std::string in = dir / ("dmg-" + std::to_string(i) + ".kav");
            damaged.push_back(apply(good, vars[first + i]));
            ASSERT_TRUE(write_file(in, damaged.back()));
            for (size_t k = 0; k < commands.size(); ++k) {
                child_spec s;
                s.args = commands[k].args;
                s.args.push_back(in);
                s.stdout_path = dir / ("out-" + std::to_string(i) + "-" + std::to_string(k));
                s.stderr_path = dir / ("err-" + std::to_string(i) + "-" + std::to_string(k));
                specs.push_back(std::move(s));
            }
        }
        std::vector<child_result> res = run_all(specs, job_timeout_ms());
        for (size_t i = 0; i < count; ++i) {
            const variant &v = vars[first + i];
            std::string in = dir / ("dmg-" + std::to_string(i) + ".kav");
            if (read_whole(in) != damaged[i]) fail(v, commands[0], "the damaged input was changed");
            for (size_t k = 0; k < commands.size(); ++k) {
                const child_result &r = res[i * commands.size() + k];
                const command &cmd = commands[k];
                std::string err = read_whole(specs[i * commands.size() + k].stderr_path);
                if (r.timed_out || r.sig) {
                    fail(v, cmd, describe(r) + "\n" + err);
                    continue;
                }
                if (has_sanitizer_report(err)) {
                    fail(v, cmd, "sanitizer report:\n" + err);
                    continue;
                }
                // Checked decompression writes a block only once it has been
                // verified: whatever came out is the start of the original.
                if (k == 1 && !is_prefix(read_whole(specs[i * commands.size() + k].stdout_path), original))
                    fail(v, cmd, "wrote bytes that are not the original's (" + describe(r) + ")");
                if (r.status == 1) {
                    if (err.find(in) == std::string::npos) fail(v, cmd, "status 1 without naming the file: " + err);
                    continue;
                }
                // Success is only believable where the checksums cannot see the
                // change (unchecked runs), or where it decodes to the same bytes.
                if (r.status == 0 && (!cmd.checked || v.in_compressed_data)) {
                    if (k == 1 && read_whole(specs[i * commands.size() + k].stdout_path).size() != original.size())
                        fail(v, cmd, "status 0 but the output is incomplete");
                    if (k == 0 && res[i * commands.size() + 1].status != 0)
                        fail(v, cmd, "test passes where decompression fails");
                    continue;
                }
                fail(v, cmd, describe(r) + ", stderr: " + err);
            }
        }
    }
    EXPECT_EQ(failures, 0) << failures << " of " << vars.size() * commands.size() << " runs went wrong";
}

// Writes two inputs into dir/a and dir/b and gives back their members as kavp writes them.
void compress_pair(const temp_dir &dir, const std::string &a_data, const std::string &b_data, std::string &a,
                   std::string &b) {
    ASSERT_TRUE(write_file(dir / "a", a_data));
    ASSERT_TRUE(write_file(dir / "b", b_data));
    run_result ra = run_kavp({"-c", dir / "a"}), rb = run_kavp({"-c", dir / "b"});
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    a = ra.out;
    b = rb.out;
}

// After a first member, what follows decides between a clean end (nothing),
// a warning (bytes that are not a signature) and an error (a damaged signature
// or a member cut short).
TEST(DamagedInput, BytesAfterAMemberGiveWarningsOrErrorsAsTheyShould) {
    temp_dir dir("trailing");
    const std::string a_data = text_bytes(3000, 7), b_data = text_bytes(2000, 8);
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(compress_pair(dir, a_data, b_data, a, b));

    struct tcase {
        std::string what, bytes;
        int status;
        const char *message;  // expected in the diagnostic; none for a clean end
    };
    const char *garbage = "ignoring trailing garbage in kavp file";
    std::vector<tcase> cases;
    cases.push_back({"member alone", a, 0, nullptr});
    cases.push_back({"zero bytes after it", a + std::string(100, '\0'), 0, nullptr});
    cases.push_back({"zeros then a byte", a + std::string(50, '\0') + "x", 2, garbage});
    cases.push_back({"text after it", a + "hello", 2, garbage});
    for (size_t k = 1; k < 9; ++k)
        cases.push_back({"next signature cut to " + std::to_string(k), a + b.substr(0, k), 2, garbage});
    for (size_t k = 9; k < b.size(); k += (k < 64 ? (KAVP_SANITIZED ? 3 : 1) : 97))
        cases.push_back({"next member cut to " + std::to_string(k), a + b.substr(0, k), 1, nullptr});
    for (size_t j = 0; j < 9; ++j) {
        for (uint8_t m : {uint8_t(0x80), uint8_t(0x01)}) {
            std::string s = a + b;
            s[a.size() + j] = static_cast<char>(uint8_t(s[a.size() + j]) ^ m);
            // Letters or the zero byte gone: not a signature at all, so trailing data.
            bool trailing = j >= 1 && j <= 4;
            const char *msg = trailing                ? garbage
                              : (j == 0 && m == 0x80) ? "header corrupted (transmitted through a 7-bit channel ?)"
                              : j == 0                ? "header corrupted (transmitted in text mode ?)"
                                                      : "header corrupted";
            char what[64];
            snprintf(what, sizeof what, "next signature byte %zu ^ 0x%02x", j, m);
            cases.push_back({what, s, trailing ? 2 : 1, msg});
        }
    }

    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string in = dir / "x.kav";
        ASSERT_TRUE(write_file(in, tc.bytes));
        // Testing reads every member; decompressing to standard output writes the
        // first one whole before it meets what follows.
        child_spec t{.args = {"-t", in}, .stderr_path = dir / "err"};
        child_result r = run_child(t, job_timeout_ms());
        std::string err = read_whole(dir / "err");
        EXPECT_EQ(describe(r), "status " + std::to_string(tc.status)) << err;
        if (tc.message) {
            EXPECT_NE(err.find(tc.message), std::string::npos) << err;
            EXPECT_NE(err.find(in), std::string::npos) << err;
        } else if (tc.status == 0) {
            EXPECT_EQ(err.find("ignoring"), std::string::npos) << err;
        }
        bool second_member_complete = tc.bytes.size() >= a.size() + b.size();
        if (!second_member_complete) {
            child_spec d{.args = {"-d", "-c", in}, .stdout_path = dir / "out", .stderr_path = dir / "err"};
            r = run_child(d, job_timeout_ms());
            EXPECT_EQ(describe(r), "status " + std::to_string(tc.status)) << read_whole(dir / "err");
            EXPECT_TRUE(same_bytes(read_whole(dir / "out"), a_data)) << "the first member's data";
        }
        EXPECT_TRUE(same_bytes(read_whole(in), tc.bytes));
    }
}

// ---------------------------------------------------------------- full disks

struct disk_case {
    const char *what;
    std::vector<std::string> args;  // "IN" stands for the input file
    bool compressed_input;
    bool from_stdin;
};

TEST(FullDisk, WritingToDevFullIsAFatalWriteErrorAndKeepsTheInput) {
    temp_dir dir("devfull");
    const std::string data = text_bytes(kBlock + 5000, 11) + random_bytes(70000, 12);
    ASSERT_TRUE(write_file(dir / "in", data));
    run_result c = run_kavp({"-c", dir / "in"});
    ASSERT_EQ(c.status, 0) << c.err;
    ASSERT_TRUE(write_file(dir / "in.kav", c.out));

    const std::vector<disk_case> cases = {
        {"compress a file", {"-c", "IN"}, false, false},
        {"compress standard input", {}, false, true},
        {"compress with -U", {"-c", "-U", "-f", "IN"}, false, false},
        {"decompress a file", {"-d", "-c", "IN"}, true, false},
        {"decompress with -U", {"-d", "-c", "-U", "-f", "IN"}, true, false},
        {"decompress standard input", {"-d"}, true, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string in = dir / (tc.compressed_input ? "in.kav" : "in");
        std::string before = read_whole(in);
        child_spec s;
        for (const auto &a : tc.args) s.args.push_back(a == "IN" ? in : a);
        if (tc.from_stdin) s.stdin_path = in;
        s.stdout_path = "/dev/full";
        s.stderr_path = dir / "err";
        child_result r = run_child(s, job_timeout_ms());
        std::string err = read_whole(dir / "err");
        EXPECT_EQ(describe(r), "status 1") << err;
        EXPECT_NE(err.find(strerror(ENOSPC)), std::string::npos) << err;
        EXPECT_NE(err.find("<stdout>"), std::string::npos) << err;
        EXPECT_TRUE(same_bytes(read_whole(in), before)) << "the input must stay";
    }
}

// An output that fails part-way stays on disk as far as it got, and that part
// is exactly what a good run writes.
void expect_failed_write(const std::string &out, const std::string &shown, const std::string &complete,
                         const std::string &err, const child_result &r, int err_no) {
    EXPECT_EQ(describe(r), "status 1") << err;
    EXPECT_NE(err.find(std::string(strerror(err_no)) + ": " + shown), std::string::npos) << err;
    ASSERT_TRUE(exists(out)) << "a half-written output is never deleted";
    std::string got = read_whole(out);
    EXPECT_LT(got.size(), complete.size());
    EXPECT_TRUE(is_prefix(got, complete)) << "what was written is a prefix of the right output";
}

// The container a file-to-file run makes (standard output would mark the header).
std::string compress_to_file(const std::string &in, const std::string &dir) {
    std::string out = dir + "/reference.kav";
    unlink(out.c_str());
    run_result r = run_kavp({"-o", out, in});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string c = read_whole(out);
    unlink(out.c_str());
    return c;
}

TEST(FullDisk, AFileSystemThatFillsUpIsAFatalWriteErrorAndKeepsTheInput) {
    temp_dir dir("tmpfs");
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("kavptest", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=192k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    struct unmount_at_end {
        std::string p;
        ~unmount_at_end() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};

    // Random bytes are stored as they are, so the output needs as much room as the input.
    const std::string data = random_bytes(3 * kBlock, 21);
    ASSERT_TRUE(write_file(dir / "in", data));
    const std::string compressed = compress_to_file(dir / "in", dir.path);
    ASSERT_TRUE(write_file(dir / "in.kav", compressed));

    {
        SCOPED_TRACE("compress -U into the full file system");
        std::string out = mnt + "/in.kav";
        child_spec s{.args = {"-U", "-o", out, dir / "in"}, .stderr_path = dir / "err"};
        child_result r = run_child(s, job_timeout_ms());
        expect_failed_write(out, out, compressed, read_whole(dir / "err"), r, ENOSPC);
        EXPECT_TRUE(same_bytes(read_whole(dir / "in"), data)) << "the input must stay";
        unlink(out.c_str());
    }
    {
        SCOPED_TRACE("decompress -U into the full file system");
        std::string out = mnt + "/in";
        child_spec s{.args = {"-d", "-U", "-o", out, dir / "in.kav"}, .stderr_path = dir / "err"};
        child_result r = run_child(s, job_timeout_ms());
        expect_failed_write(out, out, data, read_whole(dir / "err"), r, ENOSPC);
        EXPECT_TRUE(same_bytes(read_whole(dir / "in.kav"), compressed)) << "the input must stay";
    }
}

TEST(FullDisk, AFileSizeLimitIsAFatalWriteErrorAndKeepsTheInput) {
    temp_dir dir("fsize");
    const std::string data = random_bytes(2 * kBlock, 31) + text_bytes(kBlock, 32);
    ASSERT_TRUE(write_file(dir / "in", data));
    const std::string compressed = compress_to_file(dir / "in", dir.path);
    const long long limit = 300000;  // inside the second block's data
    ASSERT_GT(compressed.size(), size_t(limit));

    {
        SCOPED_TRACE("compress -U beyond the limit");
        child_spec s{.args = {"-U", "in"}, .stderr_path = dir / "err", .cwd = dir.path, .fsize_limit = limit};
        child_result r = run_child(s, job_timeout_ms());
        expect_failed_write(dir / "in.kav", "in.kav", compressed, read_whole(dir / "err"), r, EFBIG);
        EXPECT_TRUE(same_bytes(read_whole(dir / "in"), data)) << "the input must stay";
    }
    {
        SCOPED_TRACE("decompress -U beyond the limit");
        std::string sub = dir / "sub";
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(sub + "/in.kav", compressed));
        child_spec s{.args = {"-d", "-U", "in.kav"}, .stderr_path = dir / "err", .cwd = sub, .fsize_limit = limit};
        child_result r = run_child(s, job_timeout_ms());
        expect_failed_write(sub + "/in", "in", data, read_whole(dir / "err"), r, EFBIG);
        EXPECT_TRUE(same_bytes(read_whole(sub + "/in.kav"), compressed)) << "the input must stay";
    }
}

// ---------------------------------------------------------------- read errors

struct read_fault_case {
    const char *what;
    bool decompress;  // the input is the container
    bool to_file;     // output to a file next to the input, not standard output
    bool from_stdin;  // the input comes through standard input
    unsigned long long after;
};

TEST(ReadErrors, AReadThatFailsPartWayIsFatalAndNeverEndsAMemberAsComplete) {
    temp_dir dir("eio");
    const std::string data = text_bytes(kBlock, 41) + random_bytes(kBlock, 42) + text_bytes(9000, 43);
    ASSERT_TRUE(write_file(dir / "in", data));
    run_result c = run_kavp({"-c", dir / "in"});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string compressed = c.out;
    ASSERT_TRUE(write_file(dir / "in.kav", compressed));

    const std::vector<read_fault_case> cases = {
        {"compress, first read fails", false, false, false, 0},
        {"compress, inside the first block", false, false, false, 1000},
        {"compress, right at a block boundary", false, false, false, kBlock},
        {"compress, inside the second block", false, false, false, kBlock + 40000},
        {"compress into a file", false, true, false, kBlock + 40000},
        {"compress standard input", false, false, true, kBlock + 40000},
        {"compress standard input at a block boundary", false, false, true, 2 * kBlock},
        {"decompress, first read fails", true, false, false, 0},
        {"decompress, inside the header", true, false, false, 20},
        {"decompress, inside a block", true, false, false, 150000},
        {"decompress into a file", true, true, false, 150000},
        {"decompress standard input", true, false, true, 150000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string in = dir / (tc.decompress ? "in.kav" : "in");
        std::string before = read_whole(in);
        std::string work = dir / "work";
        std::filesystem::remove_all(work);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        child_spec s;
        if (tc.decompress) s.args.push_back("-d");
        if (!tc.to_file) s.args.push_back("-c");
        if (tc.to_file) s.args.push_back("-p" + work);
        if (tc.from_stdin) {
            s.stdin_path = in;
            s.env = shim_env("", 0, tc.after, "eio");
        } else {
            s.args.push_back(in);
            s.env = shim_env(in, -1, tc.after, "eio");
        }
        std::string out = tc.to_file ? work + (tc.decompress ? "/in" : "/in.kav") : dir / "stdout";
        if (!tc.to_file) s.stdout_path = out;
        s.stderr_path = dir / "err";
        child_result r = run_child(s, job_timeout_ms());
        std::string err = read_whole(dir / "err");
        EXPECT_EQ(describe(r), "status 1") << err;
        EXPECT_NE(err.find(strerror(EIO)), std::string::npos) << err;
        EXPECT_NE(err.find(tc.from_stdin ? std::string("<stdin>") : in), std::string::npos) << err;
        EXPECT_TRUE(same_bytes(read_whole(in), before));
        std::string got = read_whole(out);
        if (tc.decompress) {
            // Only checked data may come out: a prefix of the original, never all of it.
            EXPECT_LT(got.size(), data.size());
            EXPECT_TRUE(is_prefix(got, data));
        } else {
            // What was written must not pass for a whole member.
            ASSERT_TRUE(write_file(dir / "partial.kav", got));
            child_spec t{.args = {"-t", dir / "partial.kav"}, .stderr_path = dir / "err2"};
            child_result rt = run_child(t, job_timeout_ms());
            EXPECT_EQ(describe(rt), "status 1")
                << "the output of a failed read tests as complete: " << read_whole(dir / "err2");
        }
    }
}

// Between members a failed read and the end of the file look alike to a loop
// that only counts bytes; a failure there must not pass for the end.
TEST(ReadErrors, AReadFailingRightAfterAMemberIsNotTheEndOfTheFile) {
    temp_dir dir("eioend");
    const std::string a_data = text_bytes(5000, 44), b_data = text_bytes(7000, 45);
    std::string a_kav, b_kav;
    ASSERT_NO_FATAL_FAILURE(compress_pair(dir, a_data, b_data, a_kav, b_kav));
    struct tcase {
        const char *what;
        std::string bytes;
    };
    const tcase cases[] = {{"one member", a_kav}, {"the first of two members", a_kav + b_kav}};
    for (const auto &tc : cases) {
        for (const char *cmd : {"-t", "-d"}) {
            SCOPED_TRACE(std::string(tc.what) + ", " + cmd);
            std::string in = dir / "x.kav";
            ASSERT_TRUE(write_file(in, tc.bytes));
            child_spec s{.args = {cmd, "-c", in},
                         .stdout_path = dir / "out",
                         .stderr_path = dir / "err",
                         .env = shim_env(in, -1, a_kav.size(), "eio")};
            if (std::string(cmd) == "-t") s.args = {cmd, in};
            child_result r = run_child(s, job_timeout_ms());
            std::string err = read_whole(dir / "err");
            EXPECT_EQ(describe(r), "status 1") << err;
            EXPECT_NE(err.find(std::string(strerror(EIO)) + ": " + in), std::string::npos) << err;
            if (std::string(cmd) == "-d") {
                EXPECT_TRUE(same_bytes(read_whole(dir / "out"), a_data)) << "the first member, whole";
            }
        }
    }
}

// ---------------------------------------------------------------- signals

struct signal_case {
    const char *what;
    int sig;
    bool decompress;
};

const signal_case signal_cases[] = {
    {"interrupt while compressing", SIGINT, false},
    {"termination while compressing", SIGTERM, false},
    {"interrupt while decompressing", SIGINT, true},
    {"termination while decompressing", SIGTERM, true},
};

// Three full blocks (text, random, text) written to dir/in, and their member as kavp writes it.
void make_signal_input(const temp_dir &dir, uint64_t seed, std::string &data, std::string &compressed,
                       container_layout &l) {
    data = text_bytes(kBlock, seed) + random_bytes(kBlock, seed + 1) + text_bytes(kBlock, seed + 2);
    ASSERT_TRUE(write_file(dir / "in", data));
    run_result c = run_kavp({"-c", dir / "in"});
    ASSERT_EQ(c.status, 0) << c.err;
    compressed = c.out;
    l = parse_member(compressed);
    ASSERT_TRUE(l.ok);
}

// The input is a pipe the test keeps open, so the program is provably still in
// the middle of its input when the signal comes.
TEST(Signals, ASignalMidStreamEndsWithStatusOneAndKeepsWhatWasWritten) {
    temp_dir dir("sigpipe");
    std::string data, compressed;
    container_layout l;
    ASSERT_NO_FATAL_FAILURE(make_signal_input(dir, 51, data, compressed, l));
    ASSERT_EQ(l.blocks.size(), 3u);

    for (const auto &tc : signal_cases) {
        SCOPED_TRACE(tc.what);
        // Enough for one whole block and part of the next: the first block's
        // output comes out while the program waits for more input.
        std::string feed =
            tc.decompress ? compressed.substr(0, l.blocks[1].data + 1000) : data.substr(0, kBlock + 5000);
        size_t expect_out = tc.decompress ? kBlock : 1000;
        int in_pipe[2], out_pipe[2];
        ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        child_spec s{.args = {tc.decompress ? "-d" : "-c"},
                     .stdin_fd = in_pipe[0],
                     .stdout_fd = out_pipe[1],
                     .stderr_path = dir / "err"};
        pid_t pid = spawn(s);
        close(in_pipe[0]);
        close(out_pipe[1]);
        ASSERT_GT(pid, 0);
        std::thread writer([&] {
            size_t off = 0;
            while (off < feed.size()) {
                ssize_t n = write(in_pipe[1], feed.data() + off, feed.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        });
        std::string got;
        char buf[65536];
        fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(job_timeout_ms());
        while (got.size() < expect_out && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(out_pipe[0], buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        writer.join();
        // Let it finish the block and settle in its read.
        std::this_thread::sleep_for(std::chrono::milliseconds(KAVP_SANITIZED ? 300 : 100));
        EXPECT_GE(got.size(), expect_out) << "no output while the input was still open";
        kill(pid, tc.sig);
        child_result r = finish(pid, job_timeout_ms());
        for (;;) {
            ssize_t n = read(out_pipe[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(in_pipe[1]);
        close(out_pipe[0]);
        std::string err = read_whole(dir / "err");
        EXPECT_EQ(describe(r), "status 1") << err;
        EXPECT_FALSE(has_sanitizer_report(err)) << err;
        if (tc.decompress) {
            EXPECT_TRUE(same_bytes(got, data.substr(0, kBlock))) << "exactly the first block, decoded";
        } else {
            // The compressed output so far decodes to the start of the input.
            ASSERT_TRUE(write_file(dir / "partial.kav", got));
            child_spec d{.args = {"-d", "-c", dir / "partial.kav"}, .stdout_path = dir / "dec"};
            child_result rd = run_child(d, job_timeout_ms());
            EXPECT_EQ(describe(rd), "status 1") << "cut short, so it cannot be complete";
            EXPECT_TRUE(same_bytes(read_whole(dir / "dec"), data.substr(0, kBlock)));
        }
    }
}

// A named input with -U, stalled part-way by the shim: the signal must not let
// the input be deleted, and the output file stays as far as it was written.
TEST(Signals, ASignalDuringAFileRunKeepsTheInputEvenWithUnlink) {
    temp_dir dir("sigfile");
    std::string data, compressed;
    container_layout l;
    ASSERT_NO_FATAL_FAILURE(make_signal_input(dir, 61, data, compressed, l));

    for (const auto &tc : signal_cases) {
        SCOPED_TRACE(tc.what);
        std::string work = dir / "work";
        std::filesystem::remove_all(work);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        std::string in = work + (tc.decompress ? "/in.kav" : "/in");
        std::string out = work + (tc.decompress ? "/in" : "/in.kav");
        const std::string &in_bytes = tc.decompress ? compressed : data;
        const std::string &complete = tc.decompress ? data : compressed;
        ASSERT_TRUE(write_file(in, in_bytes));
        // The input was copied, so its time differs: compress the copy to compare against.
        const std::string expect = tc.decompress ? complete : compress_to_file(in, dir.path);
        std::string note = dir / "note";
        unlink(note.c_str());
        unsigned long long after = tc.decompress ? l.blocks[1].data + 1000 : kBlock + 5000;
        child_spec s{
            .args = tc.decompress ? std::vector<std::string>{"-d", "-U", in} : std::vector<std::string>{"-U", in},
            .stderr_path = dir / "err",
            .env = shim_env(in, -1, after, "stall", note)};
        pid_t pid = spawn(s);
        ASSERT_GT(pid, 0);
        bool stalled = wait_for_file(note, pid, job_timeout_ms());
        (void)wait_for_size(out, tc.decompress ? kBlock : size_t(1000), pid, job_timeout_ms());
        std::this_thread::sleep_for(std::chrono::milliseconds(KAVP_SANITIZED ? 200 : 50));
        kill(pid, tc.sig);
        child_result r = finish(pid, job_timeout_ms());
        std::string err = read_whole(dir / "err");
        ASSERT_TRUE(stalled) << "the run never reached the stalled read: " << err;
        EXPECT_EQ(describe(r), "status 1") << err;
        EXPECT_TRUE(same_bytes(read_whole(in), in_bytes)) << "the input must stay, -U or not";
        ASSERT_TRUE(exists(out)) << "the output written so far must stay";
        std::string got = read_whole(out);
        EXPECT_GE(got.size(), tc.decompress ? kBlock : size_t(1000));
        EXPECT_LT(got.size(), expect.size());
        EXPECT_TRUE(is_prefix(got, expect));
    }
}

// ---------------------------------------------------------------- large input

TEST(LargeInput, ASparseFileAbove4GiBRoundTripsAndListsItsSize) {
    if (KAVP_SANITIZED) GTEST_SKIP() << "too slow under the sanitizers";
    temp_dir dir("big");
    const uint64_t size = (uint64_t(1) << 32) + 5 * 1048576 + 123;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path.c_str(), &vfs), 0);
    if (uint64_t(vfs.f_bavail) * vfs.f_frsize < (uint64_t(512) << 20)) GTEST_SKIP() << "not enough free space";
    std::string big = dir / "big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    // Data at the start, across the 4 GiB mark and at the end; holes between.
    const std::vector<std::pair<uint64_t, std::string>> marks = {{0, random_bytes(1000, 71)},
                                                                 {(uint64_t(1) << 32) - 500, random_bytes(1000, 72)},
                                                                 {size - 777, random_bytes(777, 73)}};
    for (const auto &[at, bytes] : marks)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), ssize_t(bytes.size()));
    ASSERT_EQ(close(fd), 0);
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    if (uint64_t(st.st_blocks) * 512 > (uint64_t(64) << 20)) GTEST_SKIP() << "the file system has no sparse files";

    child_result r = run_child({.args = {big}, .stderr_path = dir / "err"}, 600000);
    ASSERT_EQ(describe(r), "status 0") << read_whole(dir / "err");
    std::string kav = big + ".kav";
    ASSERT_TRUE(exists(kav));

    // The listing shows the full 64-bit size.
    run_result list = run_kavp({"-l", kav}, {.timeout_ms = 600000});
    ASSERT_EQ(list.status, 0) << list.err;
    std::istringstream lines(list.out);
    std::string heading, line;
    std::getline(lines, heading);
    std::getline(lines, line);
    std::vector<std::string> tok;
    std::istringstream words(line);
    for (std::string w; words >> w;) tok.push_back(w);
    ASSERT_GE(tok.size(), 5u) << list.out;
    EXPECT_EQ(tok[tok.size() - 3], std::to_string(size)) << list.out;
    uint64_t packed = std::stoull(tok[tok.size() - 4]);
    EXPECT_GT(packed, 0u);
    EXPECT_LT(packed, uint64_t(std::filesystem::file_size(kav)));

    // Decompressed bytes are checked as they stream by, never stored.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for 4 GiB through one pipe
    pid_t pid = spawn({.args = {"-d", "-c", kav}, .stdout_fd = p[1], .stderr_path = dir / "err"});
    close(p[1]);
    std::vector<char> buf(1 << 20), want(buf.size());
    uint64_t pos = 0, wrong_at = UINT64_MAX;
    for (;;) {
        ssize_t n = read(p[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (wrong_at == UINT64_MAX) {
            // What this stretch should hold: zeros, and whatever marks overlap it.
            std::fill(want.begin(), want.begin() + n, '\0');
            for (const auto &[at, bytes] : marks)
                for (uint64_t q = std::max(at, pos); q < std::min(at + bytes.size(), pos + uint64_t(n)); ++q)
                    want[size_t(q - pos)] = bytes[size_t(q - at)];
            if (memcmp(buf.data(), want.data(), size_t(n)) != 0)
                for (ssize_t i = 0; i < n && wrong_at == UINT64_MAX; ++i)
                    if (buf[size_t(i)] != want[size_t(i)]) wrong_at = pos + uint64_t(i);
        }
        pos += uint64_t(n);
    }
    close(p[0]);
    r = finish(pid, 600000);
    EXPECT_EQ(describe(r), "status 0") << read_whole(dir / "err");
    EXPECT_EQ(pos, size);
    EXPECT_EQ(wrong_at, UINT64_MAX) << "first wrong byte at " << wrong_at;
}

// ---------------------------------------------------------------- racing runs

TEST(Concurrency, TwoRunsCreatingOneOutputNameOneWinsTheOtherIsRefused) {
    temp_dir dir("race");
    const std::string data = text_bytes(kBlock + 40000, 81);
    ASSERT_TRUE(write_file(dir / "in", data));
    run_result c = run_kavp({"-c", dir / "in"});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string compressed = c.out;

    for (bool decompress : {false, true}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(decompress ? "decompress" : "compress") + " round " + std::to_string(round));
            std::string work = dir / "work";
            std::filesystem::remove_all(work);
            ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
            std::string in = work + (decompress ? "/in.kav" : "/in");
            std::string out = work + (decompress ? "/in" : "/in.kav");
            ASSERT_TRUE(write_file(in, decompress ? compressed : data));
            // Both children wait on one pipe and start together when it closes.
            int go[2];
            ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
            std::vector<pid_t> pids;
            for (int k = 0; k < 2; ++k) {
                child_spec s{.args = decompress ? std::vector<std::string>{"-d", in} : std::vector<std::string>{in},
                             .stderr_path = dir / ("err" + std::to_string(k)),
                             .go_fd = go[0],
                             .go_write_fd = go[1]};
                pids.push_back(spawn(s));
            }
            close(go[0]);
            close(go[1]);
            int won = 0, refused = 0;
            for (int k = 0; k < 2; ++k) {
                child_result r = finish(pids[size_t(k)], job_timeout_ms());
                std::string err = read_whole(dir / ("err" + std::to_string(k)));
                if (r.status == 0 && err.empty())
                    ++won;
                else if (r.status == 1 && err.find("already exists; not overwritten") != std::string::npos &&
                         err.find(out) != std::string::npos)
                    ++refused;
                else
                    ADD_FAILURE() << describe(r) << ": " << err;
            }
            EXPECT_EQ(won, 1);
            EXPECT_EQ(refused, 1);
            // The loser must not have touched the winner's file.
            if (decompress) {
                EXPECT_TRUE(same_bytes(read_whole(out), data));
            } else {
                run_result d = run_kavp({"-d", "-c", out});
                EXPECT_EQ(d.status, 0) << d.err;
                EXPECT_TRUE(same_bytes(d.out, data));
            }
        }
    }
}

// While one forced run is still writing its output, a second forced run on the
// same name finishes: the name must end up holding the second run's output
// whole, not the second run's bytes overwritten by the first one's later blocks.
TEST(Concurrency, AForcedRunReplacingAnOutputStillBeingWrittenLeavesOneWholeOutput) {
    temp_dir dir("force");
    const std::string a_data = text_bytes(kBlock + 50000, 31), b_data = text_bytes(kBlock + 50000, 32);
    ASSERT_TRUE(write_file(dir / "a", a_data));
    ASSERT_TRUE(write_file(dir / "b", b_data));
    run_result ca = run_kavp({"-c", dir / "a"}), cb = run_kavp({"-c", dir / "b"});
    ASSERT_EQ(ca.status, 0) << ca.err;
    ASSERT_EQ(cb.status, 0) << cb.err;
    ASSERT_TRUE(write_file(dir / "b.kav", cb.out));
    container_layout l = parse_member(ca.out);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.blocks.size(), 2u);

    const std::string out = dir / "out";
    ASSERT_TRUE(write_file(out, "an older output"));
    // The first run reads a pipe: it gets its first block, writes it, and waits for more.
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    child_spec first{.args = {"-d", "-f", "-o", out}, .stdin_fd = feed[0], .stderr_path = dir / "err_first"};
    pid_t pid = spawn(first);
    close(feed[0]);
    ASSERT_GT(pid, 0);
    const size_t head = l.blocks[1].record;
    bool fed = write(feed[1], ca.out.data(), head) == static_cast<ssize_t>(head);
    struct stat st {};
    bool first_block_out =
        wait_for([&] { return stat(out.c_str(), &st) == 0 && st.st_size == off_t(kBlock); }, pid, job_timeout_ms());

    child_spec second{.args = {"-d", "-f", "-o", out, dir / "b.kav"}, .stderr_path = dir / "err_second"};
    child_result r2 = run_child(second, job_timeout_ms());
    size_t rest = ca.out.size() - head;
    fed = fed && write(feed[1], ca.out.data() + head, rest) == static_cast<ssize_t>(rest);
    close(feed[1]);
    child_result r1 = finish(pid, job_timeout_ms());
    ASSERT_TRUE(fed);
    ASSERT_TRUE(first_block_out) << read_whole(dir / "err_first");
    EXPECT_EQ(describe(r1), "status 0") << read_whole(dir / "err_first");
    EXPECT_EQ(describe(r2), "status 0") << read_whole(dir / "err_second");
    EXPECT_TRUE(same_bytes(read_whole(out), b_data));
}

// ---------------------------------------------------------------- another user at the close

// Between the close of an output and the setting of its time and mode, another
// user of the directory moves the file away and puts a symbolic link to a file
// of root's in its place: the time and mode still go to the file written.
TEST(SwappedOutput, TimeAndModeGoToTheFileWrittenNotToALinkPutInItsPlace) {
    temp_dir dir("swap");
    const std::string data = text_bytes(5000, 41);
    struct swap_case {
        const char *what;
        std::vector<std::string> args;
        const char *out;
    };
    const swap_case cases[] = {
        {"compressing", {"in"}, "in.kav"},
        {"decompressing", {"-d", "in.kav"}, "in"},
        {"decompressing to -o", {"-d", "-o", "single", "in.kav"}, "single"},
    };
    const std::string victim = dir / "victim";
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        for (const char *name : {"in", "in.kav", "in.real", "in.kav.real", "single", "single.real", "victim"})
            unlink((dir / name).c_str());
        ASSERT_TRUE(write_file(dir / "in", data));
        ASSERT_EQ(chmod((dir / "in").c_str(), 0751), 0);
        struct timespec then[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "in").c_str(), then, 0), 0);
        if (tc.args[0] == "-d") {
            run_result c = run_kavp({dir / "in"});
            ASSERT_EQ(c.status, 0) << c.err;
            unlink((dir / "in").c_str());
        }
        ASSERT_TRUE(write_file(victim, "root's own file"));
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        struct timespec later[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), later, 0), 0);

        std::string kept = std::string(tc.out) + ".real";
        auto env = shim_env(tc.out, -1, 1ull << 40, "eio");
        env.push_back({"KAVP_SHIM_SWAP_KEEP", kept});
        env.push_back({"KAVP_SHIM_SWAP_LINK", victim});
        child_spec s{.args = tc.args, .stderr_path = dir / "err", .env = env, .cwd = dir.path};
        child_result r = run_child(s, job_timeout_ms());
        EXPECT_EQ(describe(r), "status 0") << read_whole(dir / "err");

        struct stat v {
        }, k{};
        ASSERT_EQ(stat(victim.c_str(), &v), 0);
        EXPECT_EQ(v.st_mode & 07777, 0600u) << std::oct << v.st_mode;
        EXPECT_EQ(v.st_mtime, 1500000000);
        ASSERT_EQ(lstat((dir / kept).c_str(), &k), 0) << "the shim moved the output away";
        EXPECT_EQ(k.st_mode & 07777, 0751u) << std::oct << k.st_mode;
        EXPECT_EQ(k.st_mtime, 1000000000);
    }
}

// ---------------------------------------------------------------- an input replaced during the run

// While the input is read, its name comes to stand for another file: log rotation
// renames the log and starts a new one, or another user swaps in a link. -U then
// deletes nothing, since what the name leads to now was never read; an input named
// through a link of its own is no such change.
TEST(SwappedInput, UnlinkDeletesTheInputOnlyWhileItsNameStillLeadsToTheFileRead) {
    temp_dir dir("swapin");
    const std::string data = text_bytes(5000, 43), fresh = "the first line of the new log\n";
    struct swap_case {
        const char *what;
        std::vector<std::string> args;  // the input name last
        const char *swap;               // "new", "link", "gone", or null for no swap
        int status;
        std::string err;
        bool name_left;  // something is still under the input's name
    };
    const swap_case cases[] = {
        {"rotated while compressed",
         {"-U", "log"},
         "new",
         2,
         "kavp: log: warning: file was replaced while it was read; not deleted\n",
         true},
        {"rotated while decompressed",
         {"-d", "-U", "log.kav"},
         "new",
         2,
         "kavp: log.kav: warning: file was replaced while it was read; not deleted\n",
         true},
        {"a link put in its place",
         {"-U", "log"},
         "link",
         2,
         "kavp: log: warning: file was replaced while it was read; not deleted\n",
         true},
        {"moved away, nothing in its place",
         {"-U", "log"},
         "gone",
         2,
         std::string("kavp: log: warning: can't unlink file: ") + strerror(ENOENT) + "\n",
         false},
        {"unchanged", {"-U", "log"}, nullptr, 0, "", false},
        {"unchanged, decompressed", {"-d", "-U", "log.kav"}, nullptr, 0, "", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        for (const char *name : {"log", "log.kav", "log.1", "other"}) unlink((dir / name).c_str());
        const bool decompressing = tc.args[0] == "-d";
        const std::string in = tc.args.back();
        ASSERT_TRUE(write_file(dir / "log", data));
        if (decompressing) {
            run_result c = run_kavp({dir / "log"});
            ASSERT_EQ(c.status, 0) << c.err;
            unlink((dir / "log").c_str());
        }
        ASSERT_TRUE(write_file(dir / "other", "another file\n"));

        auto env = shim_env(in, -1, 1ull << 40, "eio");
        if (tc.swap != nullptr) env.push_back({"KAVP_SHIM_SWAP_KEEP", "log.1"});
        if (tc.swap != nullptr && std::string(tc.swap) == "new") env.push_back({"KAVP_SHIM_SWAP_NEW", fresh});
        if (tc.swap != nullptr && std::string(tc.swap) == "link") env.push_back({"KAVP_SHIM_SWAP_LINK", "other"});
        child_spec s{.args = tc.args, .stderr_path = dir / "err", .env = env, .cwd = dir.path};
        child_result r = run_child(s, job_timeout_ms());
        EXPECT_EQ(describe(r), "status " + std::to_string(tc.status));
        EXPECT_EQ(read_whole(dir / "err"), tc.err);

        // The output holds what was read, whatever became of the name.
        if (decompressing) {
            EXPECT_TRUE(same_bytes(read_whole(dir / "log"), data));
        } else {
            run_result d = run_kavp({"-dc", "log.kav"}, {.cwd = dir.path});
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_TRUE(same_bytes(d.out, data));
        }
        EXPECT_EQ(exists(dir / in), tc.name_left);
        if (tc.swap != nullptr && std::string(tc.swap) == "new") {
            EXPECT_EQ(read_whole(dir / in), fresh);
        }
        if (tc.swap != nullptr && std::string(tc.swap) == "link") {
            EXPECT_TRUE(S_ISLNK(stat_of(dir / in).st_mode));
        }
        EXPECT_EQ(read_whole(dir / "other"), "another file\n");
        if (tc.swap != nullptr) {
            EXPECT_TRUE(exists(dir / "log.1")) << "the shim moved the input away";
        }
    }

    // An input named through a symbolic link: the link goes, the file it leads to stays.
    for (const char *name : {"log", "log.kav", "log.1", "lnk", "lnk.kav"}) unlink((dir / name).c_str());
    ASSERT_TRUE(write_file(dir / "log", data));
    ASSERT_EQ(symlink("log", (dir / "lnk").c_str()), 0);
    run_result r = run_kavp({"-U", "lnk"}, {.cwd = dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(dir / "lnk"));
    EXPECT_TRUE(same_bytes(read_whole(dir / "log"), data));
    EXPECT_TRUE(exists(dir / "lnk.kav"));
}

}  // namespace
