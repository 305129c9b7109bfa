// The live progress display, read off a real pseudo-terminal: it appears once
// a file has taken a second, shares the open progress line, and is wiped so
// that the screen ends exactly as it would without it; a pipe or a quiet run
// never gets a byte of it.
#include <gtest/gtest.h>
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

// What a terminal shows after the bytes: carriage return, erase to the end of
// the line and new line are followed; every other byte takes a cell.
std::string screen(const std::string &bytes) {
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        std::string &line = lines.back();
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(col < line.size() ? col : line.size());
            i += 2;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line += c;
            col++;
        }
    }
    std::string out;
    for (size_t k = 0; k < lines.size(); k++) out += lines[k] + (k + 1 < lines.size() ? "\n" : "");
    return out;
}

class Progress : public ::testing::Test {
  protected:
    scratch_dir dir;

    void SetUp() override {
        prng r{77};
        std::string data;
        while (data.size() < (6u << 20)) data += "line " + std::to_string(r.next() % 100000) + " of the input\n";
        put_file(dir / "f", data);
        ASSERT_EQ(run_kavp({"-c", "f"}, {.cwd = dir.path}).status, 0);
        ASSERT_EQ(run_kavp({"f"}, {.cwd = dir.path}).status, 0);
        fs::rename(dir / "f", dir / "orig");
    }

    // A run whose input stops for `pause_ms` once after its first megabyte, standard error on a
    // terminal or on a pipe.
    run_result slow_run(const std::vector<std::string> &args, const char *input, int pause_ms, bool tty) {
        run_opts o{.stderr_tty = tty, .cwd = dir.path};
        o.env_set = {{"LD_PRELOAD", KAVP_SHIM_EIO},
                     {"KAVP_SHIM_PATH", input},
                     {"KAVP_SHIM_AFTER", std::to_string(1 << 20)},
                     {"KAVP_SHIM_MODE", "pause"},
                     {"KAVP_SHIM_PAUSE_MS", std::to_string(pause_ms)}};
        // A sanitized program insists on its runtime coming first; the shim is plain C.
        o.env_set.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
        o.stdin_devnull = true;
        return run_kavp(args, o);
    }
};

TEST_F(Progress, ShowsOnATerminalAndLeavesTheScreenAsItWas) {
    struct {
        std::vector<std::string> args;
        const char *input;
        std::string screen;  // what stays on the terminal
    } cases[] = {
        {{"-v", "-f", "-o", "x.kav", "orig"}, "orig", "compressing orig into x.kav\n"},
        {{"-f", "-o", "y.kav", "orig"}, "orig", ""},
        {{"-t", "f.kav"}, "f.kav", "testing f.kav OK\n"},
        {{"-T4", "-t", "-v", "-v", "-v", "f.kav"}, "f.kav", "testing f.kav [f] OK\n"},
        {{"-d", "-v", "-f", "-o", "out", "f.kav"}, "f.kav", "decompressing f.kav into out\n"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        run_result r = slow_run(c.args, c.input, 1500, true);
        ASSERT_EQ(r.status, 0) << r.err;
        // It was drawn over the open line: a percentage of a known size and the ratio (and the
        // speed, where the line leaves room for it on an 80-column screen).
        EXPECT_NE(r.err.find("%  "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" of "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ratio "), std::string::npos) << r.err;
        if (c.screen.empty()) {
            EXPECT_NE(r.err.find("B/s]"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find('\r'), std::string::npos);
        EXPECT_EQ(screen(r.err), c.screen) << r.err;
    }
    EXPECT_TRUE(read_whole(dir / "out") == read_whole(dir / "orig"));
    run_result back = run_kavp({"-d", "-c", "x.kav"}, {.cwd = dir.path});
    EXPECT_TRUE(back.out == read_whole(dir / "orig"));
}

TEST_F(Progress, NeverReachesAPipeAQuietRunOrAShortJob) {
    // The same slow run through a pipe: exactly the lines without any display.
    run_result piped = slow_run({"-v", "-f", "-o", "x.kav", "orig"}, "orig", 1500, false);
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "compressing orig into x.kav\n");

    run_result quiet = slow_run({"-q", "-t", "f.kav"}, "f.kav", 1500, true);
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    // A job done within the second shows nothing, terminal or not.
    run_result quick = slow_run({"-t", "f.kav"}, "f.kav", 0, true);
    ASSERT_EQ(quick.status, 0);
    EXPECT_EQ(quick.err, "testing f.kav OK\n");
}

// A diagnostic while the display shows starts on a line of its own, after the open line as
// it was printed: the display never runs into it.
TEST_F(Progress, ADiagnosticWipesTheDisplayFirst) {
    std::string damaged = read_whole(dir / "f.kav");
    damaged[damaged.size() - 2000] ^= 0x55;
    put_file(dir / "bad.kav", damaged);
    for (const char *threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(threads);
        run_result r = slow_run({threads, "-t", "bad.kav"}, "bad.kav", 1500, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("B/s"), std::string::npos) << r.err;
        const std::string s = screen(r.err);
        EXPECT_TRUE(s == "testing bad.kav\nkavp: bad.kav: Checksum error\n FAILED\n" ||
                    s == "testing bad.kav\nkavp: bad.kav: Compressed data violation\n FAILED\n")
            << s;
    }
}

}  // namespace
