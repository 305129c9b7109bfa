// The program as other programs use it: GNU tar running it as its external
// compressor, and shell pipelines whose exit status (under pipefail) must
// tell a good run from a failed one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "prng.h"
#include "run_kavp.h"

// Run options name only the fields each case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Draws one number per byte and keeps what is left after a shift by 56, the top 8 bits. The
// generator is local and seeded by the caller, so each test file has its own seed and needs no
// state carried over from another call.
std::string random_bytes(size_t n, uint64_t seed) {
    prng r{seed};
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(r.next() >> 56);
    return s;
}

// Adds whole words until at least n bytes are there, then cuts to exactly n, so the last word may
// be torn. One draw makes both choices: its low four bits pick one of the 16 words, and the bits
// from 8 up decide the separator, a newline about once in nine and a space otherwise.
std::string text_bytes(size_t n, uint64_t seed) {
    static const char *words[] = {"tar", "pipe",  "block", "member", "header", "stream", "zero",  "one",
                                  "two", "three", "four",  "five",   "six",    "seven",  "eight", "nine"};
    prng r{seed};
    std::string s;
    while (s.size() < n) {
        uint64_t v = r.next();
        s += words[v % 16];
        s += (v >> 8) % 9 == 0 ? "\n" : " ";
    }
    s.resize(n);
    return s;
}

bool write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure and is not retried. Empty data passes as 0 == 0, which is
    // how make_tree gets its empty file.
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close() comes first in the condition so that the descriptor is released even when the write
    // failed.
    return close(fd) == 0 && ok;
}

struct temp_dir {
    std::string path;
    explicit temp_dir(const char *tag) {
        // The process id keeps test programs running side by side apart; the counter does the same
        // for two directories with one tag inside a process.
        static std::atomic<int> counter{0};
        const char *base = getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/kavp-" + tag + "-" + std::to_string(getpid()) + "-" +
               std::to_string(counter++);
        // A process id can come round again, so a directory left by an earlier run is emptied
        // before use.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~temp_dir() {
        // The error_code overload reports a failed removal in ec, where the plain one would throw
        // out of a destructor and end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A bash script with pipefail, the built program in $K (the variable KAVP
// would be read by the program as options).
run_result shell(const std::string &script, const std::string &cwd) {
    // With pipefail a pipeline returns the status of its rightmost failing command, or 0 if none
    // failed. A script of several lines returns the status of its last line, so the command under
    // test belongs there.
    return run_kavp({"-c", "set -o pipefail\n" + script},
                    {.env_set = {{"K", KAVP_BIN}}, .cwd = cwd, .program = "/bin/bash", .timeout_ms = 120000});
}

// A small tree with what an archive meets: text, incompressible data across
// several blocks, an empty file, nested directories and a symbolic link.
void make_tree(const std::string &root) {
    std::filesystem::create_directories(root + "/sub/deeper");
    ASSERT_TRUE(write_file(root + "/a.txt", text_bytes(300000, 1)));
    ASSERT_TRUE(write_file(root + "/b.bin", random_bytes(600000, 2)));
    ASSERT_TRUE(write_file(root + "/empty", ""));
    ASSERT_TRUE(write_file(root + "/sub/c.txt", "a short file\n"));
    // Twenty sizes from 100 to 803 bytes (100 + 19 * 37), with seeds 10 to 29 so that no two files
    // share their text.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(write_file(root + "/sub/deeper/n" + std::to_string(i), text_bytes(100 + i * 37, 10 + i)));
    // The target is relative to the link's own directory, so sub/link leads to a.txt at the root
    // of the tree. It keeps working after extraction under out/src.
    ASSERT_EQ(symlink("../a.txt", (root + "/sub/link").c_str()), 0);
}

TEST(Tar, DrivesItAsItsCompressorBothWays) {
    temp_dir dir("tar");
    make_tree(dir / "src");
    struct tcase {
        const char *what;
        const char *program;  // as given to -I
        const char *method;   // method and level as the info listing shows them
    };
    // The quotes belong to the shell script: "$K -9" reaches tar as a single -I argument, which
    // tar splits into program and option itself. For reading, tar adds -d to the same command, so
    // the second case also runs with -9 and -d together.
    const tcase cases[] = {{"default level", "\"$K\"", "Me: 1/5"}, {"with an option", "\"$K -9\"", "Me: 3/9"}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string p = tc.program;
        // tar prints directories with a trailing slash and find does not, so sed strips it before
        // the two sorted lists are compared. The file "listed" keeps the slashes and stays in the
        // directory for the check after the loop body's other runs.
        run_result r = shell(
            "rm -rf out x.tar.kav && mkdir out\n"
            "tar -I " +
                p +
                " -cf x.tar.kav src\n"
                "tar -I " +
                p +
                " -xf x.tar.kav -C out\n"
                "diff -r --no-dereference src out/src\n"
                "tar -I " +
                p +
                " -tf x.tar.kav | sort > listed\n"
                "(cd . && find src | sort) | diff - <(sed 's,/$,,' listed)\n",
            dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The archive is a container the program itself accepts.
        run_result t = run_kavp({"-t", dir / "x.tar.kav"});
        EXPECT_EQ(t.status, 0) << t.err;
        run_result info = run_kavp({"--info", dir / "x.tar.kav"});
        EXPECT_NE(info.out.find(tc.method), std::string::npos) << info.out;
        // Here the program unpacks by itself and tar only reads a plain archive from the pipe.
        // Both lists come from tar, so they compare without the sed step.
        run_result d = shell("\"$K\" -d -c x.tar.kav | tar -tf - | sort | diff - listed", dir.path);
        EXPECT_EQ(d.status, 0) << d.out << d.err;
    }
}

TEST(Tar, FailsWhenTheCompressedArchiveIsDamaged) {
    temp_dir dir("tarbad");
    make_tree(dir / "src");
    run_result r = shell("tar -I \"$K\" -cf x.tar.kav src", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    struct tcase {
        const char *what;
        const char *damage;  // shell commands making bad.tar.kav from x.tar.kav
    };
    // b.bin alone holds 600000 random bytes, which do not compress, so the archive is longer than
    // 200000 bytes and the cut always removes something. conv=notrunc makes dd replace the byte at
    // offset 5000 and leave the rest of the file in place.
    const tcase cases[] = {
        {"a flipped byte",
         "cp x.tar.kav bad.tar.kav && printf '\\377' | dd of=bad.tar.kav bs=1 seek=5000 "
         "conv=notrunc status=none"},
        {"cut short", "head -c 200000 x.tar.kav > bad.tar.kav"},
        {"not a container", "head -c 5000 /dev/zero | tr '\\0' 'x' > bad.tar.kav"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // tar is the last line of the script, so x.status is tar's own status, not that of the
        // damaging commands.
        run_result x =
            shell(std::string(tc.damage) + "\nrm -rf out && mkdir out\ntar -I \"$K\" -xf bad.tar.kav -C out", dir.path);
        EXPECT_NE(x.status, 0) << "tar must see the failure: " << x.err;
        // The program runs as tar's child and shares its standard error, so its own message must
        // show up beside whatever tar prints.
        EXPECT_NE(x.err.find("kavp: "), std::string::npos) << x.err;
    }
}

TEST(Pipelines, ExitStatusesScriptsCanTrust) {
    temp_dir dir("pipe");
    ASSERT_TRUE(write_file(dir / "f", text_bytes(700000, 5)));
    // 4 MiB of random data, far more than a pipe holds: in the "reader goes away" case the program
    // is still writing when head has taken its 100 bytes and left.
    ASSERT_TRUE(write_file(dir / "r", random_bytes(4 << 20, 6)));
    ASSERT_TRUE(write_file(dir / "a", text_bytes(1000, 7)));
    ASSERT_TRUE(write_file(dir / "b", text_bytes(2000, 8)));
    run_result c = shell("\"$K\" < f > f.kav && \"$K\" < r > r.kav", dir.path);
    ASSERT_EQ(c.status, 0) << c.err;

    struct tcase {
        const char *what;
        const char *script;
        int status;            // -1: any non-zero
        const char *out;       // expected standard output, or none
        const char *err_part;  // expected in standard error, or none
    };
    // Status 2 in the two-member case proves two things. It is the program's warning status, and
    // it only gets through because cmp, further right in the pipeline, returned 0; differing
    // output would have made it cmp's 1.
    const tcase cases[] = {
        {"round trip through cat", "cat f | \"$K\" | cat | \"$K\" -d | cmp - f", 0, "", nullptr},
        {"slow level round trip", "cat f | \"$K\" -9 | \"$K\" -d | cmp - f", 0, "", nullptr},
        {"incompressible round trip", "cat r | \"$K\" -1 | cat | \"$K\" -d | cmp - r", 0, "", nullptr},
        {"test from a pipe", "cat f | \"$K\" | \"$K\" -t", 0, "", nullptr},
        {"empty input", "\"$K\" < /dev/null | \"$K\" -d | wc -c", 0, "0\n", nullptr},
        {"cut short in a pipe", "head -c 1000 f.kav | \"$K\" -d | wc -c > /dev/null", 1, "", "unexpected end of file"},
        {"damaged in a pipe",
         "cat f.kav | { head -c 3000; printf 'XXXX'; tail -c +3005; } | \"$K\" -d | cat > /dev/null", 1, "", nullptr},
        {"not a container", "printf 'plain text' | \"$K\" -d | cat", 1, "", "not a kavp file"},
        {"missing file", "\"$K\" -d missing.kav | cat", 1, "", "missing.kav"},
        {"reader goes away", "\"$K\" -d < r.kav | head -c 100 > /dev/null", -1, "", nullptr},
        {"two members on one stream", "(\"$K\" < a; \"$K\" < b) | \"$K\" -d | cmp - <(cat a b)", 2, "",
         "this is a multipart archive"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        run_result r = shell(tc.script, dir.path);
        // When the reader leaves, the program may be killed by SIGPIPE, which bash reports as 128
        // + 13 = 141, or may see the failed write and exit by itself. The case accepts either, but
        // not 0.
        if (tc.status < 0) {
            EXPECT_NE(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, tc.status) << r.err;
        }
        if (tc.out) {
            EXPECT_EQ(r.out, tc.out);
        }
        if (tc.err_part) {
            EXPECT_NE(r.err.find(tc.err_part), std::string::npos) << r.err;
        }
    }
}

}  // namespace
