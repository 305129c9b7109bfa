// Decoded zero runs become holes in a regular output file: the file takes only
// the room of its data, and reads back byte for byte, with its exact length
// even when it ends in zeros. Pipes, files opened for appending and files
// written into the middle get every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace
