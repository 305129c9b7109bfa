// Decoded zero runs become holes in a regular output file: the file takes only
// the room of its data, and reads back byte for byte, with its exact length
// even when it ends in zeros. Pipes, files opened for appending and files
// written into the middle get every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "prng.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

uint64_t allocated(const fs::path &p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Runs the program with standard output sent where a shell redirection says.
run_result run_redirected(const std::string &args, const std::string &dir) {
    run_opts o{.cwd = dir, .program = "/bin/sh"};
    return run_kavp({"-c", std::string("exec '") + KAVP_BIN + "' " + args}, o);
}

class SparseOutput : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string data;

    void SetUp() override {
        // Zero runs of every kind: at the start, within and across blocks of the container,
        // shorter than a file-system block, unaligned, and at the very end.
        prng r{41};
        auto noise = [&](size_t n) {
            std::string s(n, '\0');
            for (char &c : s) c = static_cast<char>(r.next() | 1);
            return s;
        };
        data = std::string(3 << 20, '\0') + noise(5000) + std::string(100, '\0') + noise(777) +
               std::string((1 << 20) + 1234, '\0') + noise(262144) + std::string(5 << 20, '\0') + noise(1) +
               std::string(3000, '\0') + noise(4096) + std::string((2 << 20) + 17, '\0');
        put_file(dir / "z", data);
        run_result c = run_kavp({"-f", "z"}, {.cwd = dir.path});
        ASSERT_EQ(c.status, 0) << c.err;
        fs::remove(dir / "z");
    }

    // Whether this file system keeps holes at all.
    bool holes_supported() {
        std::string probe = dir / "probe";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
        bool ok = fd >= 0 && ftruncate(fd, 8 << 20) == 0;
        if (fd >= 0) close(fd);
        ok = ok && allocated(probe) < (1 << 20);
        fs::remove(probe);
        return ok;
    }
};

TEST_F(SparseOutput, ZeroRunsBecomeHolesAndTheFileReadsBackWhole) {
    if (!holes_supported()) GTEST_SKIP() << "this file system keeps no holes";
    for (const char *threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(threads);
        fs::remove(dir / "z");
        run_result d = run_kavp({threads, "-d", "z.kav"}, {.cwd = dir.path});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.err, "");
        EXPECT_EQ(fs::file_size(dir / "z"), data.size()) << "the length holds the trailing zeros";
        EXPECT_TRUE(read_whole(dir / "z") == data);
        // About 280 KB of data in 12 MB: the zeros take no room.
        EXPECT_LT(allocated(dir / "z"), uint64_t{1} << 20);

        // Standard output redirected to a new file is a regular file too.
        run_result c = run_redirected(std::string(threads) + " -d -c z.kav > out", dir.path);
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_TRUE(read_whole(dir / "out") == data);
        EXPECT_LT(allocated(dir / "out"), uint64_t{1} << 20);
    }
}

TEST_F(SparseOutput, PipesAppendsAndWritesIntoAFileGetEveryByte) {
    // Through a pipe.
    run_result p = run_kavp({"-d", "-c", "z.kav"}, {.cwd = dir.path});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == data);

    // Appended: a seek would not move where the next write lands.
    put_file(dir / "app", "head");
    run_result a = run_redirected("-d -c z.kav >> app", dir.path);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(read_whole(dir / "app") == "head" + data);

    // Into an existing file from its start, not truncated: what lies under the zeros is
    // overwritten, what lies beyond the output stays.
    std::string old(data.size() + 1000, 'x');
    put_file(dir / "mid", old);
    run_result m = run_redirected("-d -c z.kav 1<> mid", dir.path);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_TRUE(read_whole(dir / "mid") == data + std::string(1000, 'x'));
}

TEST_F(SparseOutput, MembersIntoOneOutputKeepTheirTrailingZeros) {
    // Two members, each ending in zeros, decoded into one output: the second starts where the
    // first one's zeros end.
    put_file(dir / "a", std::string(100000, 'a') + std::string(300000, '\0'));
    put_file(dir / "b", std::string(70000, 'b') + std::string(9000, '\0'));
    ASSERT_EQ(run_kavp({"-o", "ab.kav", "a", "b"}, {.cwd = dir.path}).status, 0);
    run_result d = run_kavp({"-d", "-o", "out", "ab.kav"}, {.cwd = dir.path});
    EXPECT_EQ(d.status, 2) << d.err;  // the multipart notice
    EXPECT_TRUE(read_whole(dir / "out") == read_whole(dir / "a") + read_whole(dir / "b"));
}

// ---- outputs made to reach every path of the hole writer ----

// Where each output goes, and what it holds before the program writes.
struct destination {
    const char *what;
    const char *command;  // run by the shell; KAVP stands for the program and its options
    const char *output;   // the file it writes
    std::string before;   // what the output holds before: an append keeps it
    bool holes;           // zero runs may become holes
};

const destination destinations[] = {
    {"named from the input", "exec KAVP -d -f f.kav", "f", "", true},
    {"-c into a new file", "exec KAVP -dc f.kav > out", "out", "", true},
    {"-o", "rm -f out; exec KAVP -d -o out f.kav", "out", "", true},
    // Writes to a file opened for appending land at its end whatever the offset says, so
    // a zero run passed over by seeking would be lost: the empty file shows it, where the
    // non-empty one would hide it behind the check that the file is written at its end.
    {"-c appended to an empty file", ": > out; exec KAVP -dc f.kav >> out", "out", "", false},
    {"-c appended to a file", "printf head > out; exec KAVP -dc f.kav >> out", "out", "head", false},
};

std::string noise(prng &r, size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(r.next());  // zero bytes too, and zero words now and then
    return s;
}

struct sparse_case {
    const char *what;
    std::string data;
};

std::vector<sparse_case> sparse_cases() {
    prng r{22};
    const size_t mib = 1 << 20;
    std::vector<sparse_case> cases;
    cases.push_back({"4 KiB of data, 64 KiB of zeros, 100 bytes of data",
                     noise(r, 4096) + std::string(65536, '\0') + noise(r, 100)});
    // Ending in a hole exactly on a block boundary: only the final length makes the zeros.
    cases.push_back({"4 KiB of data, 64 KiB of zeros", noise(r, 4096) + std::string(65536, '\0')});
    cases.push_back({"data, zeros up to 1 MiB", noise(r, 5000) + std::string(mib - 5000, '\0')});
    cases.push_back({"zeros ending 17 bytes into a block", noise(r, 300) + std::string(mib + 17 - 300, '\0')});
    cases.push_back({"zeros ending a byte before a block ends", noise(r, 300) + std::string(mib + 4095 - 300, '\0')});
    cases.push_back({"300 KiB of zeros only", std::string(300 << 10, '\0')});
    cases.push_back({"nothing", ""});
    // One byte in the last but one 4 KiB of every 256 KiB block of the container: each of
    // these blocks ends in a zero run that begins at its own last file-system block.
    std::string tails(32 * 262144, '\0');
    for (size_t b = 0; b < 32; ++b) tails[b * 262144 + 262144 - 4097] = 'x';
    cases.push_back({"a zero run starting at the last block of every container block", tails});
    return cases;
}

// Blocks of `bs` bytes, counted from the start of the output, that hold a byte other than zero.
size_t data_blocks(const std::string &d, size_t bs) {
    size_t n = 0;
    for (size_t at = 0; at < d.size(); at += bs)
        if (d.find_first_not_of('\0', at) < std::min(d.size(), at + bs)) ++n;
    return n;
}

// The holes' unit: the output's own block size, as the writer takes it.
size_t hole_block(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 4096;
    const auto bs = static_cast<size_t>(st.st_blksize);
    return bs >= 4096 && bs <= (1u << 20) && (bs & (bs - 1)) == 0 ? bs : 4096;
}

struct SparseEnds : ::testing::Test {
    scratch_dir dir;

    bool holes_supported() {
        const std::string probe = dir / "probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
        bool ok = fd >= 0 && ftruncate(fd, 8 << 20) == 0;
        if (fd >= 0) close(fd);
        ok = ok && allocated(probe) < (1 << 20);
        fs::remove(probe);
        return ok;
    }

    // Decompresses f.kav to every destination, on one thread and on several, and checks the
    // bytes, the length and, where zeros may become holes, that they take no room.
    void expect_every_destination_gets(const std::string &data, const char *what) {
        const bool check_room = holes_supported();
        for (const char *threads : {"-T1", "-T4"}) {
            for (const destination &to : destinations) {
                SCOPED_TRACE(std::string(what) + ", " + to.what + ", " + threads);
                fs::remove(dir / "f");
                std::string cmd = to.command;
                const std::string program = std::string("'") + KAVP_BIN + "' " + threads;
                cmd.replace(cmd.find("KAVP"), 4, program);
                const run_result d = run_kavp({"-c", cmd}, {.cwd = dir.path, .program = "/bin/sh"});
                ASSERT_EQ(d.status, 0) << d.err;
                EXPECT_EQ(d.err, "");
                const std::string out = dir / to.output;
                EXPECT_EQ(fs::file_size(out), to.before.size() + data.size());
                EXPECT_TRUE(same_bytes(read_whole(out), to.before + data));
                if (check_room && to.holes) {
                    // Room for the blocks that hold data, and a little for the file system's own
                    // records; a zero block written out would take a block more.
                    const size_t bs = hole_block(out);
                    EXPECT_LE(allocated(out), (data_blocks(data, bs) + 2) * bs) << "block size " << bs;
                }
            }
        }
    }
};

TEST_F(SparseEnds, OutputsEndingInAndBetweenHolesKeepEveryByteAndTheirLength) {
    for (const sparse_case &c : sparse_cases()) {
        put_file(dir / "f", c.data);
        ASSERT_EQ(run_kavp({"-f", "f"}, {.cwd = dir.path}).status, 0);
        expect_every_destination_gets(c.data, c.what);
    }
}

// Each 4 KiB holds one byte other than zero, at its own offset: the zero test of a block
// meets a lone non-zero byte at every place of every word of its 64-byte groups, and a
// block it took for zero would come back as a hole.
TEST_F(SparseEnds, ALoneNonZeroByteAtAnyOffsetOfABlockIsWritten) {
    std::string data(4096 * 4096, '\0');
    for (size_t k = 0; k < 4096; ++k) data[k * 4096 + k] = static_cast<char>(k % 255 + 1);
    put_file(dir / "f", data);
    ASSERT_EQ(run_kavp({"-f", "f"}, {.cwd = dir.path}).status, 0);
    expect_every_destination_gets(data, "a lone byte at every offset");
}

// Writes the file system refuses are write errors, never a short file with exit status 0.
// A file size limit of 512 KiB stands in for a full disk: the length after a final hole,
// which the writer sets, goes 512 KiB beyond it; a single byte of data lies just past it.
TEST_F(SparseEnds, WritesTheFileSystemRefusesAreWriteErrors) {
    prng r{9};
    const struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"a final hole up to 1 MiB", noise(r, 4096) + std::string((1 << 20) - 4096, '\0')},
        {"one byte beyond the limit", noise(r, (512 << 10) + 1)},
    };
    const std::string limited = std::string("trap '' XFSZ; ulimit -f 1024; exec '") + KAVP_BIN + "' ";
    for (const auto &c : cases) {
        put_file(dir / "z", c.data);
        ASSERT_EQ(run_kavp({"-f", "z"}, {.cwd = dir.path}).status, 0);
        for (const auto &[args, name] : {std::pair{"-d -f z.kav", "z"}, std::pair{"-dc z.kav > out", "<stdout>"}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + args);
            const run_result d = run_kavp({"-c", limited + args}, {.cwd = dir.path, .program = "/bin/sh"});
            EXPECT_EQ(d.status, 1);
            EXPECT_EQ(d.err, std::string("kavp: ") + strerror(EFBIG) + ": " + name + "\n");
        }
    }
}

}  // namespace
