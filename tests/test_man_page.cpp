// What the manual page and the README say of the program, run end to end: the
// order of -x and -o, the ':' of a drive letter in built names, the forms of
// the diagnostics, --no-mode and --no-time taking the container file's own,
// -P with a path over 255 bytes, -T and the rest of its word, and the forms
// of the version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
// libstdc++ 12 reports a false maybe-uninitialized inside <regex> under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <vector>

#include "container_bytes.h"
#include "kav1x.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

const std::string USAGE = "Usage: kavp [-dxlthIVL19] [-qvcfFnNPkUp] [-o file] [-S suffix] [file..]\n";

class ManPage : public ::testing::Test {
  protected:
    scratch_dir dir;

    run_result kavp(const std::vector<std::string> &args, const std::string &cwd = "") {
        return run_kavp(args, {.stdin_devnull = true, .cwd = cwd.empty() ? dir.path : cwd});
    }

    void SetUp() override {
        put_file(dir / "one", "the one file\n");
        ASSERT_EQ(kavp({"-k", "one"}).status, 0);
        fs::remove(dir / "one");
    }
};

// -x puts the output in the current directory only when no -o or -p came before it: a later
// -p names the directory, a later -o is refused as -o with -p is.
TEST_F(ManPage, ExtractTakesTheCurrentDirectoryUnlessAPlaceCameFirst) {
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "to");
    fs::rename(dir / "one.kav", dir / "sub/one.kav");
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string made;  // the file written, relative to the scratch directory
    } cases[] = {
        {{"-x", "sub/one.kav"}, 0, "", "one"},
        {{"-o", "out", "-x", "sub/one.kav"}, 0, "", "out"},
        {{"-x", "-o", "out", "sub/one.kav"},
         1,
         std::string(KAVP_BIN) + ": cannot use both `-o' and `-p'\n" + USAGE,
         ""},
        {{"-x", "-pto", "sub/one.kav"}, 0, "", "to/one"},
        {{"-pto", "-x", "sub/one.kav"}, 0, "", "to/one"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        run_result r = kavp(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (!c.made.empty()) {
            EXPECT_EQ(read_whole(dir / c.made), "the one file\n");
            fs::remove(dir / c.made);
        }
        EXPECT_FALSE(fs::exists(dir / "sub/one")) << "written next to the container";
        EXPECT_FALSE(fs::exists(dir / "out") && c.status != 0);
    }
}

// A ':' is kept only as the second character of the whole name (a drive letter before it),
// and only what follows it is the name; anywhere else it becomes '_' with a warning.
TEST_F(ManPage, AColonIsADriveLetterOnlyAsTheSecondCharacter) {
    fs::create_directory(dir / "d");
    fs::create_directory(dir / "o");
    for (const char *f : {"x:y", "ab:c", "d/x:y"}) put_file(dir / f, "colon\n");
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string made;
    } cases[] = {
        {{"x:y"}, 0, "", "x:y.kav"},
        {{"ab:c"}, 2, "kavp: ab:c.kav: warning: renaming output file to match OS conventions\n", "ab_c.kav"},
        {{"d/x:y"}, 2, "kavp: d/x:y.kav: warning: renaming output file to match OS conventions\n", "d/x_y.kav"},
        {{"-po", "x:y"}, 0, "", "o/y.kav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = kavp(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::exists(dir / c.made)) << c.made;
        run_result back = kavp({"-d", "-c", c.made});
        EXPECT_EQ(back.out, "colon\n");
    }
}

// About a file: "program: file: message", "warning: " before a warning's message, the
// system's reason after it; a read or write that fails inside a file puts the reason first;
// an option error begins with the program as invoked and ends with the usage line.
TEST_F(ManPage, DiagnosticsTakeTheFormsDescribed) {
    const std::string full = read_whole(dir / "one.kav");
    put_file(dir / "tr.kav", full.substr(0, full.size() - 6));
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"none"}, 1, "kavp: none: can't open input file: " + std::string(strerror(ENOENT)) + "\n"},
        {{"one.kav"}, 2, "kavp: one.kav: warning: already has .kav suffix -- unchanged\n"},
        {{"-dc", "tr.kav"}, 1, "kavp: unexpected end of file: tr.kav\n"},
        {{"-T65", "one"}, 1, std::string(KAVP_BIN) + ": invalid number of threads: 65\n" + USAGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = kavp(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    if (access("/dev/full", W_OK) == 0) {
        run_result r = run_kavp({"-c", std::string("exec '") + KAVP_BIN + "' -dc one.kav > /dev/full"},
                                {.stdin_devnull = true, .cwd = dir.path, .program = "/bin/sh"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kavp: " + std::string(strerror(ENOSPC)) + ": <stdout>\n");
    }
}

// --no-mode and --no-time: the output takes the container file's own bits and times, each
// option for its own attribute only.
TEST_F(ManPage, NoModeAndNoTimeTakeTheContainerFilesOwn) {
    // The member stores mode 0640 and its file's time; the container file is made 0604 and
    // given another time.
    put_file(dir / "m", "mode and time\n");
    chmod((dir / "m").c_str(), 0640);
    struct timespec stored[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (dir / "m").c_str(), stored, 0);
    ASSERT_EQ(kavp({"m"}).status, 0);
    fs::remove(dir / "m");
    chmod((dir / "m.kav").c_str(), 0604);
    struct timespec own[2] = {{1300000000, 0}, {1300000000, 0}};
    utimensat(AT_FDCWD, (dir / "m.kav").c_str(), own, 0);
    struct {
        std::vector<std::string> args;
        unsigned mode;
        time_t mtime;
    } cases[] = {
        {{}, 0640, 1000000000},
        {{"--no-mode"}, 0604, 1000000000},
        {{"--no-time"}, 0640, 1300000000},
        {{"--no-mode", "--no-time"}, 0604, 1300000000},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-d", "-k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("m.kav");
        SCOPED_TRACE(args.size() == 3 ? "defaults" : args[2] + (args.size() == 5 ? " " + args[3] : ""));
        run_result r = kavp(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(perm_of(dir / "m"), c.mode);
        EXPECT_EQ(stat_of(dir / "m").st_mtime, c.mtime);
        chmod((dir / "m").c_str(), 0600);
        fs::remove(dir / "m");
    }
}

// -P stores a path of up to 255 bytes whole; a longer one is stored as the bare file name, so
// two such files of one name come back onto one name and the second is not written over
// the first.
TEST_F(ManPage, PathsOver255BytesAreStoredAsTheBaseName) {
    namespace cb = container_bytes;
    // Directories making a relative path of exactly 255 bytes with the name "f", and one of
    // 256 bytes with the same name.
    const std::string d1 = std::string(120, 'a') + "/" + std::string(132, 'b');  // 253 bytes
    const std::string d2 = std::string(120, 'c') + "/" + std::string(133, 'e');  // 254 bytes
    fs::create_directories(dir / d1);
    fs::create_directories(dir / d2);
    const std::string p255 = d1 + "/f", p256 = d2 + "/f";
    ASSERT_EQ(p255.size(), 255u);
    ASSERT_EQ(p256.size(), 256u);
    put_file(dir / p255, "first\n");
    put_file(dir / p256, "second\n");
    ASSERT_EQ(kavp({"-P", "-o", "both.kav", p255, p256}).status, 0);

    const std::string both = read_whole(dir / "both.kav");
    const cb::member first = cb::parse(both);
    const cb::member second = cb::parse(both, first.end);
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.name, p255);
    EXPECT_EQ(second.name, "f");

    fs::create_directory(dir / "x");
    run_result r = kavp({"-x", "../both.kav"}, dir / "x");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole(dir / ("x/" + p255)), "first\n");
    EXPECT_EQ(read_whole(dir / "x/f"), "second\n");

    // Two long paths of one name: the second member meets the first's output.
    ASSERT_EQ(kavp({"-P", "-o", "long.kav", p256, p256}).status, 0);
    fs::create_directory(dir / "y");
    r = kavp({"-x", "../long.kav"}, dir / "y");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavp: f: already exists; not overwritten\nskipping ../long.kav [f]\n");
}

// The number of -T ends at its first non-digit and the rest of the word is ignored: -T2v
// is two threads and not verbose, on the command line as in KAVP.
TEST_F(ManPage, TheThreadsNumberEndsAtItsFirstNonDigit) {
    put_file(dir / "two", "two threads\n");
    run_result verbose = kavp({"-v", "-f", "two"});
    ASSERT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.err, "compressing two into two.kav\n");
    const std::string made = read_whole(dir / "two.kav");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-T2v", "-f", "two"}, std::vector<std::string>{"--threads=2v", "-f", "two"}}) {
        SCOPED_TRACE(args[0]);
        fs::remove(dir / "two.kav");
        run_result r = kavp(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_whole(dir / "two.kav") == made);
    }
    fs::remove(dir / "two.kav");
    run_result env = run_kavp({"-f", "two"}, {.stdin_devnull = true, .env_set = {{"KAVP", "-T2v"}}, .cwd = dir.path});
    EXPECT_EQ(env.status, 0);
    EXPECT_EQ(env.err, "");
}

// One library version, three forms: the text of --version, the header words of --info (four
// hexadecimal digits, a dot after the first) and major.minor.patch of the installed files.
TEST_F(ManPage, TheVersionFormsAreOneNumber) {
    char hex[8];
    snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(KAV_VERSION));
    const std::string digits = hex;
    ASSERT_EQ(digits.size(), 4u);

    run_result v = run_kavp({"--version"}, {.stdin_devnull = true});
    ASSERT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("\nKAV library " + digits.substr(0, 1) + "." + digits.substr(1, 2) + "\n"), std::string::npos)
        << v.out;

    run_result info = kavp({"--info", "one.kav"});
    ASSERT_EQ(info.status, 0);
    const std::regex words(R"(\n +(\d\.\d{3}) (\d\.\d{3}) (\d\.\d{3}) )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, words)) << info.out;
    EXPECT_EQ(m[2].str(), digits.substr(0, 1) + "." + digits.substr(1));
    // The writer's word is that of the program's version, one digit per part.
    const std::string program = v.out.substr(5, v.out.find('\n') - 5);
    EXPECT_EQ(m[1].str(), program.substr(0, 1) + "." + program.substr(2, 1) + program.substr(4, 1) + "0") << program;

    const unsigned number = KAV_VERSION;
    const std::string dotted =
        std::to_string(number >> 12 & 15) + "." + std::to_string(number >> 4 & 255) + "." + std::to_string(number & 15);
    // The shared library built beside the program carries it (pkg-config and CMake give it too).
    EXPECT_TRUE(fs::exists(std::string(KAVP_BIN_DIR) + "/libkav1x.so." + dotted));
    EXPECT_EQ(dotted, "2.2.0");
}

}  // namespace
