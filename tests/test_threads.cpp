// The thread count changes nothing but speed: for every command, good and damaged
// inputs, files and pipes, the runs with -T1, -T2, -T8 and without -T (as many
// workers as pay off) give the same bytes on standard output and standard error,
// the same exit status, and leave the same files with the same contents and modes
// (what a failing run wrote before it failed included). Without -T a run of
// several blocks starts workers, one of a single block none, and no run starts
// more workers than it has CPUs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "prng.h"
#include "run_kavp.h"
#include "sanitized.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 262144;
constexpr time_t kOldTime = 981173105;  // 2001-02-03 04:05:05

// Children that fail stop reading the pipe the test feeds them.
const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);

// Text with numbers in it, varied enough that blocks compress differently.
std::string varied_text(size_t n, uint64_t seed) {
    static const char *const words[] = {"block",  "member", "header", "stream", "thread", "worker", "reader",
                                        "writer", "order",  "queue",  "check",  "sum",    "data",   "file"};
    prng r{seed};
    std::string s;
    while (s.size() < n) {
        uint64_t v = r.next();
        s += words[v % 14];
        s += (v >> 8) % 9 == 0 ? '\n' : ' ';
        if ((v >> 16) % 5 == 0) s += std::to_string((v >> 24) % 100000);
    }
    s.resize(n);
    return s;
}

// Incompressible stretches between compressible ones: stored and compressed blocks mixed.
std::string mixed_bytes(size_t n, uint64_t seed) {
    prng r{seed};
    std::string s = varied_text(n, seed + 1);
    for (size_t at = 0; at + kBlock <= n; at += 3 * kBlock)
        for (size_t i = at; i < at + kBlock; i += 8) {
            uint64_t v = r.next();
            for (size_t k = 0; k < 8 && i + k < n; k++) s[i + k] = static_cast<char>(v >> (8 * k));
        }
    return s;
}

uint32_t be32(const std::string &s, size_t p) {
    return (uint32_t(uint8_t(s[p])) << 24) | (uint32_t(uint8_t(s[p + 1])) << 16) | (uint32_t(uint8_t(s[p + 2])) << 8) |
           uint32_t(uint8_t(s[p + 3]));
}

void put_be32(std::string &s, size_t p, uint32_t v) {
    for (int k = 0; k < 4; k++) s[p + k] = static_cast<char>(v >> (24 - 8 * k));
}

uint32_t adler32(const std::string &s, size_t from, size_t to) {
    uint32_t a = 1, b = 0;
    for (size_t i = from; i < to; i++) {
        a = (a + uint8_t(s[i])) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Where the parts of a one-member container lie.
struct block_at {
    size_t record, data;
    uint32_t u, c;
};
struct layout {
    size_t flags_at = 0, header_end = 0;  // header_end: after the header checksum
    uint32_t flags = 0;
    std::vector<block_at> blocks;
};

layout parse(const std::string &f) {
    layout l;
    size_t p = 9 + 8;
    l.flags_at = p;
    l.flags = be32(f, p);
    p += 4;
    if (l.flags & 0x800) p += 4;
    p += 12;
    p += 1 + uint8_t(f[p]);
    p += 4;
    l.header_end = p;
    for (;;) {
        uint32_t u = be32(f, p);
        if (u == 0) break;
        uint32_t c = be32(f, p + 4);
        size_t q = p + 8;
        if (l.flags & 0x001) q += 4;
        if (l.flags & 0x100) q += 4;
        if ((l.flags & 0x002) && c < u) q += 4;
        if ((l.flags & 0x200) && c < u) q += 4;
        l.blocks.push_back({p, q, u, c});
        p = q + c;
    }
    return l;
}

// Every file of a directory with its mode and contents.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> m;
    for (const auto &e : fs::directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::ostringstream v;
        // Inputs carry an old time and outputs take theirs from them; a file made now has its own.
        v << std::oct << st.st_mode << " " << std::dec << (st.st_mtime < kOldTime + 86400 ? st.st_mtime : -1) << " ";
        m[e.path().filename()] = v.str() + (S_ISREG(st.st_mode) ? read_whole(e.path().string()) : std::string());
    }
    return m;
}

class Threads : public ::testing::Test {
  protected:
    static inline fs::path fixtures;

    static void age_all() {
        for (const auto &e : fs::directory_iterator(fixtures)) {
            struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
            utimensat(AT_FDCWD, e.path().c_str(), times, 0);
        }
    }

    // The inputs every case starts from: plain files, good containers and damaged ones.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/kavp_threads_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fixtures = tmpl;
        const std::string text = varied_text(12 * kBlock + 777, 5);
        put_file((fixtures / "text.txt").string(), text);
        put_file((fixtures / "mixed.bin").string(), mixed_bytes(7 * kBlock + 5, 9));
        put_file((fixtures / "small.txt").string(), varied_text(1000, 3));
        chmod((fixtures / "mixed.bin").c_str(), 0640);
        age_all();

        auto make = [](const std::vector<std::string> &args, const std::string &name) {
            run_result r = run_kavp(args, {.cwd = fixtures.string()});
            ASSERT_EQ(r.status, 0) << r.err;
            put_file((fixtures / name).string(), r.out);
        };
        make({"-c", "text.txt"}, "good.kav");
        make({"-c", "-9", "mixed.bin"}, "good9.kav");
        make({"-c", "-C", "-C", "text.txt"}, "sums.kav");
        make({"-c", "--crc32", "-C", "-C", "--filter=2", "mixed.bin"}, "crc.kav");
        make({"-c", "text.txt", "small.txt"}, "two.kav");

        const std::string good = read_whole((fixtures / "good.kav").string());
        const layout g = parse(good);
        ASSERT_GE(g.blocks.size(), 12u);
        auto damaged = [&](const std::string &name, auto edit) {
            std::string f = good;
            edit(f);
            put_file((fixtures / name).string(), f);
        };
        // In the data of block 3: the decoder or the checksum catches it.
        damaged("flip.kav", [&](std::string &f) { f[g.blocks[3].data + 100] ^= 0x21; });
        // The stored Adler-32 of block 5.
        damaged("sum.kav", [&](std::string &f) { f[g.blocks[5].record + 8] ^= 1; });
        // Cut inside the data of block 4, and inside the record of block 6.
        damaged("cut.kav", [&](std::string &f) { f.resize(g.blocks[4].data + 1000); });
        damaged("cutrec.kav", [&](std::string &f) { f.resize(g.blocks[6].record + 5); });
        // Block 6's record: a compressed length above its length, then a split marker at block 2,
        // then a length above the block size that is not past the largest one.
        damaged("record.kav", [&](std::string &f) { put_be32(f, g.blocks[6].record + 4, g.blocks[6].u + 1); });
        damaged("split.kav", [&](std::string &f) { put_be32(f, g.blocks[2].record, 0xFFFFFFFF); });
        damaged("large.kav", [&](std::string &f) { put_be32(f, g.blocks[7].record, kBlock + 1); });
        // A filter number no version defines: fatal when the first block is decoded.
        damaged("filter.kav", [&](std::string &f) {
            std::string h = f.substr(0, g.flags_at + 4);
            put_be32(h, g.flags_at, g.flags | 0x800);
            h += std::string("\0\0\0\x11", 4);
            size_t rest = g.flags_at + 4;
            size_t name_end = g.header_end - 4;
            h += f.substr(rest, name_end - rest);
            std::string sum(4, '\0');
            put_be32(sum, 0, adler32(h, 9, h.size()));
            f = h + sum + f.substr(g.header_end);
        });
        // Trailing garbage after a good member.
        damaged("trail.kav", [&](std::string &f) { f += std::string(5000, '\0') + "junk"; });

        const std::string sums = read_whole((fixtures / "sums.kav").string());
        const layout s = parse(sums);
        std::string packed = sums;
        packed[s.blocks[2].data + 7] ^= 0x40;
        put_file((fixtures / "packed.kav").string(), packed);
        age_all();
    }

    static void TearDownTestSuite() { fs::remove_all(fixtures); }

    struct outcome {
        run_result r;
        std::map<std::string, std::string> files;
    };

    // Runs one case in a fresh copy of the fixtures with -T`threads` given on the command line
    // (none for 0).
    static outcome run_with(int threads, const std::vector<std::string> &args, const std::string &input,
                            const char *stdin_file, const std::vector<std::pair<std::string, std::string>> &env = {},
                            int timeout_ms = 60000) {
        fs::path dir = fixtures.string() + ".T" + std::to_string(threads);
        fs::remove_all(dir);
        fs::create_directory(dir);
        // Only the fixtures the case names: copying them all for every run would cost more
        // than the runs.
        for (const std::string &arg : args) {
            fs::path from = fixtures / arg;
            if (arg.find('/') != std::string::npos || !fs::is_regular_file(from)) continue;
            fs::copy_file(from, dir / arg);
            struct stat st {};
            stat(from.c_str(), &st);
            chmod((dir / arg).c_str(), st.st_mode & 07777);
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            utimensat(AT_FDCWD, (dir / arg).c_str(), times, 0);
        }
        std::vector<std::string> a;
        if (threads > 0) a.push_back("-T" + std::to_string(threads));
        a.insert(a.end(), args.begin(), args.end());
        run_opts o{.cwd = dir.string()};
        o.env_set = env;
        o.timeout_ms = timeout_ms;
        o.input = stdin_file != nullptr ? read_whole((fixtures / stdin_file).string()) : input;
        o.stdin_devnull = stdin_file == nullptr && input.empty();
        outcome out{run_kavp(a, o), snapshot(dir)};
        fs::remove_all(dir);
        return out;
    }

    struct scenario {
        std::vector<std::string> args;
        const char *stdin_file = nullptr;  // fed through a pipe
        int status = -1;                   // the expected status, where it tells the case apart
        bool stamped = false;              // the output is one member whose header holds the time of the run
    };

    // A member made from a pipe carries the time it was made: compared without the header's
    // time fields and checksum.
    static std::string unstamped(const std::string &member) {
        const layout l = parse(member);
        return member.substr(0, l.flags_at + 8) + member.substr(l.header_end);
    }

    static void expect_same_for_every_count(const std::vector<scenario> &cases) {
        for (const scenario &c : cases) {
            std::string what;
            for (const auto &a : c.args) what += a + " ";
            if (c.stdin_file) what += std::string("< ") + c.stdin_file;
            SCOPED_TRACE(what);
            outcome one = run_with(1, c.args, "", c.stdin_file);
            ASSERT_FALSE(one.r.timed_out);
            if (c.status >= 0) {
                EXPECT_EQ(one.r.status, c.status) << one.r.err;
            }
            for (int threads : {0, 2, 8}) {
                SCOPED_TRACE(threads > 0 ? "-T" + std::to_string(threads) : "no -T");
                outcome many = run_with(threads, c.args, "", c.stdin_file);
                EXPECT_EQ(many.r.status, one.r.status);
                EXPECT_EQ(many.r.err, one.r.err);
                const bool same_out =
                    c.stamped ? unstamped(many.r.out) == unstamped(one.r.out) : many.r.out == one.r.out;
                EXPECT_TRUE(same_out) << "standard output differs (" << many.r.out.size() << " and " << one.r.out.size()
                                      << " bytes)";
                EXPECT_EQ(many.files.size(), one.files.size());
                for (const auto &[name, value] : one.files) {
                    auto it = many.files.find(name);
                    ASSERT_NE(it, many.files.end()) << name << " missing";
                    EXPECT_TRUE(it->second == value) << name << " differs";
                }
            }
        }
    }
};

TEST_F(Threads, CompressingGivesTheSameContainersAndFiles) {
    expect_same_for_every_count({
        {{"text.txt"}, nullptr, 0},
        {{"-v", "-9", "mixed.bin"}, nullptr, 0},
        {{"-1", "-U", "text.txt", "mixed.bin"}, nullptr, 0},
        {{"--filter=4", "-C", "-C", "-F", "text.txt"}, nullptr, 0},
        {{"--crc32", "-C", "-C", "-c", "mixed.bin", "small.txt"}, nullptr, 0},
        {{"-o", "all.kav", "text.txt", "mixed.bin", "small.txt"}, nullptr, 0},
        {{"-c"}, "text.txt", 0, true},
        {{"-7", "-c", "-"}, "mixed.bin", 0, true},
        {{"good.kav", "small.txt"}, nullptr, 2},  // one refused: already compressed
    });
}

TEST_F(Threads, DecompressingAndTestingGoodContainers) {
    expect_same_for_every_count({
        {{"-d", "-o", "out", "good.kav"}, nullptr, 0},
        {{"-d", "-v", "-c", "good9.kav", "sums.kav", "crc.kav"}, nullptr, 0},
        {{"-d", "-F", "-c", "good.kav"}, nullptr, 0},
        {{"-d", "-f", "-U", "-p", "good9.kav"}, nullptr, 0},
        {{"-d", "-c"}, "two.kav", 2},  // a multipart warning
        {{"-t", "-v", "-v", "good.kav", "good9.kav", "crc.kav", "two.kav"}, nullptr, 0},
        {{"-t"}, "good9.kav", 0},
        {{"-d", "-c", "trail.kav"}, nullptr, 2},
    });
}

// A damaged block k gives the one-thread result: the same message, and an output that holds
// exactly what one thread writes before it fails; blocks decoded ahead of k never appear.
TEST_F(Threads, DamagedContainersFailAtTheSameBlockWithTheSameMessage) {
    std::vector<scenario> cases;
    for (const char *name : {"flip.kav", "sum.kav", "cut.kav", "cutrec.kav", "record.kav", "split.kav", "large.kav",
                             "filter.kav", "packed.kav"}) {
        cases.push_back({{"-d", "-o", "out", name}, nullptr, 1});
        cases.push_back({{"-t", "-v", name, "good.kav"}, nullptr, 1});
        cases.push_back({{"-d", "-c"}, name, 1});
    }
    // The input of a failed run is never deleted.
    cases.push_back({{"-d", "-U", "-f", "-o", "out", "flip.kav"}, nullptr, 1});
    cases.push_back({{"-d", "-F", "-c", "sum.kav"}, nullptr, -1});
    expect_same_for_every_count(cases);
}

TEST_F(Threads, WriteFailuresAreTheSame) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    expect_same_for_every_count({
        {{"-f", "-o", "/dev/full", "text.txt"}, nullptr, 1},
        {{"-d", "-f", "-o", "/dev/full", "good.kav"}, nullptr, 1},
    });
}

// Reads of a regular file that stall from block 4 on (a hung network file system) while block 3
// is damaged: the outcome is known once block 3 is decoded, and every thread count reports it at
// once, as one thread does, and goes on with the next file, never waiting for a reader thread
// that read ahead into the stall.
TEST_F(Threads, AReadThatStallsAfterTheDamageIsNeverWaitedFor) {
    const layout l = parse(read_whole((fixtures / "flip.kav").string()));
    const char *asan = getenv("ASAN_OPTIONS");
    const std::vector<std::pair<std::string, std::string>> stall = {
        {"LD_PRELOAD", KAVP_SHIM_EIO},
        {"KAVP_SHIM_PATH", "flip.kav"},
        {"KAVP_SHIM_AFTER", std::to_string(l.blocks[4].record)},
        {"KAVP_SHIM_MODE", "stall"},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}};
    const int timeout = KAVP_SANITIZED ? 120000 : 30000;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-t", "-v", "flip.kav", "good.kav"}, {"-d", "-o", "out", "flip.kav"}, {"-d", "-c", "flip.kav"}}) {
        std::string what;
        for (const auto &a : args) what += a + " ";
        SCOPED_TRACE(what);
        const outcome one = run_with(1, args, "", nullptr, stall, timeout);
        ASSERT_FALSE(one.r.timed_out) << "one thread read into the stall";
        EXPECT_EQ(one.r.status, 1);
        EXPECT_NE(one.r.err.find("flip.kav: "), std::string::npos) << one.r.err;
        for (int threads : {0, 8}) {
            SCOPED_TRACE(threads > 0 ? "-T" + std::to_string(threads) : "no -T");
            const outcome many = run_with(threads, args, "", nullptr, stall, timeout);
            ASSERT_FALSE(many.r.timed_out) << "the run waited for a read that never returns";
            EXPECT_EQ(many.r.status, one.r.status);
            EXPECT_EQ(many.r.err, one.r.err);
            EXPECT_TRUE(many.r.out == one.r.out);
            EXPECT_TRUE(many.files == one.files);
        }
    }
}

// ---- how many threads a run starts ----

// The CPUs the test itself may run on.
std::vector<int> own_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

size_t entries_of(const std::string &dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) n++;
    return n;
}

class ThreadCount : public ::testing::Test {
  protected:
    scratch_dir dir;

    void SetUp() override {
        put_file(dir / "big", varied_text(12 * kBlock + 777, 5));
        put_file(dir / "block", varied_text(kBlock, 6));
        put_file(dir / "block1", varied_text(kBlock + 1, 6));
        ASSERT_EQ(run_kavp({"-T1", "big", "block"}, {.cwd = dir.path}).status, 0);
        // A container of one block stored as it is: larger than the block itself.
        std::string noise(kBlock, '\0');
        prng r{3};
        for (char &c : noise) c = static_cast<char>(r.next());
        put_file(dir / "noise", noise);
        ASSERT_EQ(run_kavp({"-T1", "noise"}, {.cwd = dir.path}).status, 0);
        ASSERT_GT(fs::file_size(dir / "noise.kav"), kBlock);
    }

    // The threads of the program while its read of `input` is held at `at` bytes (in the
    // middle of the first member's blocks); -1 when the hold was never reached.
    long threads_while_held(const std::vector<std::string> &args, const std::string &input, size_t at,
                            const std::vector<int> &cpus = {}, const std::string &kavp = "", long address_kib = 0) {
        const std::string note = dir / "held", go = dir / "go";
        fs::remove(note);
        fs::remove(go);
        run_opts o{.stdin_devnull = true, .cwd = dir.path};
        o.env_set = {{"LD_PRELOAD", KAVP_SHIM_EIO},
                     {"KAVP_SHIM_PATH", input},
                     {"KAVP_SHIM_AFTER", std::to_string(at)},
                     {"KAVP_SHIM_MODE", "pause"},
                     {"KAVP_SHIM_NOTE", note},
                     {"KAVP_SHIM_GO", go},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        if (!kavp.empty()) o.env_set.push_back({"KAVP", kavp});
        o.cpus = cpus;
        o.address_space_kib = address_kib;
        long seen = -1;
        o.watch = [&](const run_view &v) {
            if (seen >= 0 || !fs::exists(note)) return;
            seen = static_cast<long>(entries_of("/proc/" + std::to_string(v.pid) + "/task"));
            put_file(go, "");
        };
        std::vector<std::string> a = args;
        a.push_back(input);
        run_result r = run_kavp(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
        return seen;
    }
};

TEST_F(ThreadCount, WorkersStartForSeveralBlocksWithinTheCpusOfTheProcess) {
    const std::vector<int> cpus = own_cpus();
    ASSERT_FALSE(cpus.empty());
    // One thread: the count a run without a pipeline has.
    const long alone = threads_while_held({"-T1", "-c"}, "big", 3 * kBlock + 5);
    ASSERT_GE(alone, 1);
    // A pipeline adds a reader and its workers, and a sanitizer may add a thread of its own
    // once a process has more than one: told by a run of two workers.
    long extra = 0;
    if (cpus.size() >= 2) extra = threads_while_held({"-T2", "-c"}, "big", 3 * kBlock + 5) - alone - 1 - 2;
    ASSERT_GE(extra, 0);
    auto workers = [&](long threads) { return threads - alone - 1 - extra; };

    struct {
        std::vector<std::string> args;
        const char *input;
        size_t at;
        const char *kavp;
        long threads;  // what the run has while held; 0: more than one worker and at most the CPUs
    } cases[] = {
        // A single block, on its own or as the last of a container: no threads.
        {{"-c"}, "block", 1000, "", alone},
        {{"-d", "-c"}, "block.kav", 1000, "", alone},
        {{"-t"}, "noise.kav", 1000, "", alone},
        {{"-c", "-T8"}, "block", 1000, "", alone},
        // One byte more is a second block.
        {{"-c"}, "block1", 1000, "", 0},
        // One thread asked for, on the command line or in KAVP, is today's run of one.
        {{"-T1", "-d", "-c"}, "big.kav", 100000, "", alone},
        {{"-c"}, "big", 3 * kBlock + 5, "-T1", alone},
        // Without -T: workers for compressing, decompressing and testing.
        {{"-c"}, "big", 3 * kBlock + 5, "", 0},
        {{"-d", "-c"}, "big.kav", 100000, "", 0},
        {{"-t"}, "big.kav", 100000, "", 0},
    };
    for (const auto &c : cases) {
        std::string what = std::string("KAVP=") + c.kavp + " ";
        for (const auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what + c.input);
        const long seen = threads_while_held(c.args, c.input, c.at, {}, c.kavp);
        if (c.threads > 0) {
            EXPECT_EQ(seen, c.threads);
        } else if (cpus.size() >= 2) {
            EXPECT_GE(workers(seen), 2);
            EXPECT_LE(workers(seen), static_cast<long>(cpus.size()));
        } else {
            EXPECT_EQ(seen, alone);
        }
    }

    // -T never gets more workers than the run would take without it, nor more than the CPUs of
    // the process, whatever it asks.
    for (const char *cmd : {"-c", "-t"}) {
        SCOPED_TRACE(cmd);
        const std::string input = cmd[1] == 'c' ? "big" : "big.kav";
        const size_t at = cmd[1] == 'c' ? 3 * kBlock + 5 : 100000;
        EXPECT_EQ(threads_while_held({"-T64", cmd}, input, at), threads_while_held({cmd}, input, at));
    }
    if (cpus.size() >= 2) {
        const std::vector<int> two = {cpus[0], cpus[1]};
        EXPECT_EQ(workers(threads_while_held({"-T64", "-c"}, "big", 3 * kBlock + 5, two)), 2);
        EXPECT_EQ(workers(threads_while_held({"-d", "-c"}, "big.kav", 100000, two)), 2);
        EXPECT_EQ(workers(threads_while_held({"-c"}, "big", 3 * kBlock + 5, two, "--threads=64")), 2);
    }
    const std::vector<int> one = {cpus[0]};
    EXPECT_EQ(threads_while_held({"-T8", "-c"}, "big", 3 * kBlock + 5, one), alone);
    EXPECT_EQ(threads_while_held({"-t"}, "big.kav", 100000, one), alone);
}

// Under a 60000 KiB address-space limit (a small container, a build slave) the thorough method
// on eight workers runs as without the limit, with all its threads, and writes the bytes of one
// thread: the workers' stacks are small, where eight default stacks of 8 MiB would not fit.
TEST_F(ThreadCount, EightThoroughWorkersRunUnderATightAddressSpaceLimit) {
    if (KAVP_SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any such limit";
    const long unlimited = threads_while_held({"-9", "-T8", "-c"}, "big", 3 * kBlock + 5);
    const long limited = threads_while_held({"-9", "-T8", "-c"}, "big", 3 * kBlock + 5, {}, "", 60000);
    EXPECT_EQ(limited, unlimited);
    EXPECT_GT(limited, threads_while_held({"-9", "-T1", "-c"}, "big", 3 * kBlock + 5));

    run_opts o{.stdin_devnull = true, .cwd = dir.path};
    fs::remove(dir / "big.kav");
    const run_result one = run_kavp({"-9", "-T1", "big"}, o);
    ASSERT_EQ(one.status, 0) << one.err;
    fs::rename(dir / "big.kav", dir / "one.kav");
    o.address_space_kib = 60000;
    const run_result eight = run_kavp({"-9", "-T8", "big"}, o);
    EXPECT_EQ(eight.status, 0);
    EXPECT_EQ(eight.err, "");
    EXPECT_TRUE(read_whole(dir / "big.kav") == read_whole(dir / "one.kav"));
}

}  // namespace
