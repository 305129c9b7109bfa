// The option passes, the option combinations, the screens and the start-up
// sequence: in-process on the run state, and end to end against the program.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
// libstdc++ 12 reports a false maybe-uninitialized inside <regex> under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <vector>

#include "cli/codec.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "cli/run_state.h"
#include "run_kavp.h"
#include "test_run.h"

namespace fs = std::filesystem;
using ints = std::vector<int>;

namespace {

// Checks argument handling from two sides. The in-process tests reset the global run state, run
// the environment pass, the command-line pass or the combination check directly, and then read the
// globals those passes leave. The end-to-end tests start the built program through run_kavp, or by
// fork and exec for signals, and compare exit status, standard output and standard error. Most
// tests are tables of rows walked by one loop, with a trace label naming the failing row. Since
// the in-process tests share global state, each row has to start from a reset.
const std::string BIN = KAVP_BIN;
// Compared byte for byte after refusal messages and inside the help screen. A new option letter
// has to be added here and also in ProgramNameInMessages, which spells the line out again with a
// varying program name.
const std::string USAGE = "Usage: kavp [-dxlthIVL19] [-qvcfFnNPkUp] [-o file] [-S suffix] [file..]\n";

// A scratch directory per test, removed afterwards.
struct scratch_dir {
    fs::path path;
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
    // string. The pointer it returns points into tmpl and is copied into path before tmpl goes out
    // of scope.
    scratch_dir() {
        std::string tmpl = (fs::temp_directory_path() / "kavp_opt_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~scratch_dir() {
        // The overload taking an error code reports a failed removal instead of throwing. An
        // exception leaving this destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string &name, const std::string &content = "some text\n") const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. A
        // child started with the returned path sees the complete file, and an older file of the
        // same name is replaced.
        std::ofstream(path / name, std::ios::binary) << content;
        return (path / name).string();
    }
};

// A readable label for a vector of arguments (long ones cut short).
std::string label_of(const std::vector<std::string> &args) {
    std::string label;
    for (const auto &a : args) {
        label.push_back('[');
        // Takes at most 40 characters of each argument, so a 512-character name shows as 42
        // characters with its brackets. Shorter arguments are taken whole.
        label.append(a, 0, 40);
        label.push_back(']');
    }
    return label;
}

std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    // Stream buffer iterators copy raw bytes without skipping white space. A file that cannot be
    // opened gives an empty string, so a caller's comparison fails instead of the read throwing.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---------------------------------------------------------------------------
// In-process: the command-line pass on the run state.

// Keeps the argument strings alive: options store pointers into them.
std::deque<std::vector<std::string>> arg_store;
// Holds the argv arrays whose pointers lead into the strings of arg_store. Appending to a deque
// leaves references to its earlier elements valid, and nothing is removed from either store, so
// option pointers set by one parse stay usable until the process ends.
std::deque<std::vector<char *>> argv_store;

struct parsed {
    int i;
    int argc;
    char **argv;
    std::unique_ptr<test_run> t;  // the run the options were parsed for
    const run_settings &s() const { return t->s; }
};

parsed parse_cmdline(const std::vector<std::string> &args, int preset_stdin = 0, bool as_un = false) {
    auto t = std::make_unique<test_run>();
    run_settings &s = t->s;
    s.from_stdin = preset_stdin;
    s.invoked_as_un = as_un ? 1 : 0;
    auto &strings = arg_store.emplace_back();
    strings.push_back("kavp");
    strings.insert(strings.end(), args.begin(), args.end());
    auto &ptrs = argv_store.emplace_back();
    for (auto &s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    const int argc = static_cast<int>(strings.size());
    const int i = get_options(s, t->r, argc, ptrs.data());
    return {i, argc, ptrs.data(), std::move(t)};
}

// The -p option is refused when its directory does not exist, so the accepting tests need a path
// that is there on the machine running them.
std::string existing_dir() {
    return fs::temp_directory_path().string();
}

struct effect_case {
    std::vector<std::string> args;
    std::function<void(const run_settings &)> check;
};

TEST(OptionsInProcess, ShortOptionStrings) {
    char buf[128];
    // The base letters keep their place and the table's letters follow in table order, with one
    // colon for a required argument and two for an optional one. The comparison covers that order,
    // so moving a table entry changes the expected string.
    EXPECT_STREQ(build_short_options(buf, "123456789hH?PVp::", main_long_options),
                 "123456789hH?PVp::dLlItCUxfkNFno:qcS:T::v");
    EXPECT_STREQ(build_short_options(buf, "123456789P", env_long_options), "123456789PCUkNFnqT::v");
    // Blanks of the base are dropped; an entry whose letter is there adds nothing.
    const long_option t[] = {{"a", 2 | LONGOPT_ARG_ATTACHED, nullptr, 'a'},
                             {"b", 1, nullptr, 'b'},
                             {"q", 0, nullptr, 'q'},
                             {"long", 1, nullptr, 300},
                             {nullptr, 0, nullptr, 0}};
    // Traced: the base shrinks to qx, a adds two colons for its optional argument even with the
    // attached flag set, and b adds one. The entry for q is a duplicate, and 300 is no single
    // character, so neither adds anything. The result is qxa::b:.
    EXPECT_STREQ(build_short_options(buf, "q x ", t), "qxa::b:");
}

// Checks that the environment table is a subset of the main one, with equal argument rules and
// return values under equal names. An option whose value changed in one table alone would act
// differently in the variable and on the command line.
TEST(OptionsInProcess, EnvironmentTableMatchesTheMainTable) {
    size_t main_count = 0, env_count = 0;
    for (const long_option *m = main_long_options; m->name; ++m) ++main_count;
    // The fixed counts, here and for the environment table below, make adding or removing an
    // option a deliberate step: the loop would still pass if an entry vanished from the
    // environment table.
    EXPECT_EQ(main_count, 41u);
    for (const long_option *e = env_long_options; e->name; ++e) {
        ++env_count;
        SCOPED_TRACE(e->name);
        const long_option *m = main_long_options;
        while (m->name && std::strcmp(m->name, e->name) != 0) ++m;
        // The search stops at the terminating entry, whose name is null, when nothing matches. The
        // assertion has to come before the comparisons, which would otherwise read that terminator
        // as if it were the option.
        ASSERT_NE(m->name, nullptr);
        EXPECT_EQ(e->has_arg, m->has_arg);
        EXPECT_EQ(e->val, m->val);
        EXPECT_EQ(e->flag, nullptr);
    }
    EXPECT_EQ(env_count, 22u);
}

TEST(OptionsInProcess, ParserWithTheCommandLineTable) {
    struct parser_case {
        std::string arg;
        int result;
        std::string err;
    };
    const std::vector<parser_case> cases = {
        {"--crc", 0, "kavp: unrecognized option `--crc'\n"},
        {"--c", 0, "kavp: unrecognized option `--c'\n"},
        {"--crc32", 527, ""},
        {"--ch", 'C', ""},
        {"--ve", 0, "kavp: option `--ve' is ambiguous\n"},
        {"--vers", 342, ""},
        {"--un", 0, "kavp: option `--un' is ambiguous\n"},
        {"--no-c", 0, "kavp: option `--no-c' is ambiguous\n"},
        {"--s", 0, "kavp: option `--s' is ambiguous\n"},
        {"--threads", 0, "kavp: option `--threads=' requires an argument\n"},
        {"--threads#4", 'T', ""},
        {"--filter", 0, "kavp: option `--filter' requires an argument\n"},
        {"--fast=1", 0, "kavp: option `--fast' doesn't allow an argument\n"},
        {"--in", 0, "kavp: option `--in' is ambiguous\n"},
        {"--int", 515, ""},
        {"--to", 'c', ""},
        {"-i", 0, "kavp: illegal option -- i\n"},
    };
    char shortopts[128];
    build_short_options(shortopts, "123456789hH?PVp::", main_long_options);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::string a0 = "kavp", a1 = c.arg;
        char *argv[] = {a0.data(), a1.data(), nullptr};
        longopt_state_rec st{};
        st.opterr = 1;
        testing::internal::CaptureStderr();
        int r = longopt_parse(&st, 2, argv, shortopts, main_long_options, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(r, c.result);
    }
}

TEST(OptionsInProcess, OptionEffects) {
    const std::string dir = existing_dir();
    const std::string name511(511, 'n');
    const std::string suffix31(31, 's');
    const std::vector<effect_case> cases = {
        {{"-1"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.cmd, s.method, s.level}), (ints{CMD_COMPRESS, 2, 1}));
         }},
        {{"--fast"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.level}), (ints{2, 1}));
         }},
        {{"-2"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.level}), (ints{1, 5}));
         }},
        {{"-6"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.level}), (ints{1, 5}));
         }},
        {{"-7"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.level}), (ints{3, 7}));
         }},
        {{"--best"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.cmd, s.method, s.level}), (ints{CMD_COMPRESS, 3, 9}));
         }},
        // The higher command wins, whatever the order.
        {{"-d", "-t"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_TEST); }},
        {{"-t", "-d"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_TEST); }},
        {{"-l", "-d"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_LIST); }},
        {{"-l", "--ls"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_LS); }},
        {{"-9", "-d"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_DECOMPRESS); }},
        {{"--uncompress"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_DECOMPRESS); }},
        {{"--ls=FGQ"}, [](const run_settings &s) { EXPECT_STREQ(s.ls_flags, "FGQ"); }},
        {{"--ls="}, [](const run_settings &s) { EXPECT_STREQ(s.ls_flags, ""); }},
        {{"--info"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_INFO); }},
        {{"-I"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_SYSINFO); }},
        {{"--license"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_LICENSE); }},
        {{"-?"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_HELP); }},
        {{"-H"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_HELP); }},
        {{"--intro"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_INTRO); }},
        {{"-h", "-V"}, [](const run_settings &s) { EXPECT_EQ(s.cmd, CMD_VERSION); }},
        {{"-x"},
         [](const run_settings &s) {
             EXPECT_EQ(s.cmd, CMD_DECOMPRESS);
             EXPECT_EQ((ints{s.name, s.path, s.restore_mode, s.restore_time, s.num_opt_p}), (ints{1, 1, 1, 1, 0}));
             ASSERT_NE(s.output_path, nullptr);
             EXPECT_STREQ(s.output_path, "");
         }},
        {{"--no-mode", "--no-time", "-x"},
         [](const run_settings &s) { EXPECT_EQ(s.restore_mode + s.restore_time, 2); }},
        // -x does not count as -p: an explicit one may follow, or come first.
        {{"-x", "-p" + dir},
         [dir](const run_settings &s) {
             EXPECT_EQ(std::string(s.output_path), dir);
             EXPECT_EQ(s.num_opt_p, 1);
         }},
        {{"-p" + dir, "-x"}, [dir](const run_settings &s) { EXPECT_EQ(std::string(s.output_path), dir); }},
        {{"-o", "out", "-x"}, [](const run_settings &s) { EXPECT_EQ(s.output_path, nullptr); }},
        {{"-x", "-U"}, [](const run_settings &s) { EXPECT_EQ(s.unlink, 1); }},
        {{"-U", "-x"}, [](const run_settings &s) { EXPECT_EQ(s.unlink, 0); }},
        {{"--delete"}, [](const run_settings &s) { EXPECT_EQ(s.unlink, 1); }},
        {{"-n", "-N"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.name, s.path}), (ints{1, 0}));
         }},
        {{"-P", "-n"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.name, s.path}), (ints{0, 0}));
         }},
        {{"-n", "-P"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.name, s.path}), (ints{1, 1}));
         }},
        {{"-q", "-v"}, [](const run_settings &s) { EXPECT_EQ(s.verbose, 2); }},
        {{"-vvv"}, [](const run_settings &s) { EXPECT_EQ(s.verbose, 4); }},
        {{"-v", "--silent"}, [](const run_settings &s) { EXPECT_EQ(s.verbose, 0); }},
        {{"-C"}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 1); }},
        {{"-C", "--checksum"}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 2); }},
        {{"-F"}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 0); }},
        {{"-F", "-C"}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 1); }},
        {{"-C", "-F"}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 0); }},
        {{"--crc32"}, [](const run_settings &s) { EXPECT_EQ(s.crc32, 1); }},
        // Threads are stored and change nothing else.
        {{"--threads=8"},
         [](const run_settings &s) {
             EXPECT_EQ(s.threads, 8);
             EXPECT_EQ((ints{s.cmd, s.method, s.level}), (ints{CMD_NONE, 0, 0}));
         }},
        {{"-T64"}, [](const run_settings &s) { EXPECT_EQ(s.threads, 64); }},
        {{"-T1x"}, [](const run_settings &s) { EXPECT_EQ(s.threads, 1); }},
        {{"--filter=0"}, [](const run_settings &s) { EXPECT_EQ(s.filter, 0); }},
        {{"--filter=3x"}, [](const run_settings &s) { EXPECT_EQ(s.filter, 3); }},
        {{"--filter", "16"}, [](const run_settings &s) { EXPECT_EQ(s.filter, 16); }},
        {{"--no-stdin"}, [](const run_settings &s) { EXPECT_EQ(s.from_stdin, 0); }},
        {{"--no-warn"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.no_warn, s.ignore_warn}), (ints{1, 0}));
         }},
        {{"--ignore-warn"}, [](const run_settings &s) { EXPECT_EQ(s.ignore_warn, 1); }},
        {{"--no-color"}, [](const run_settings &s) { EXPECT_EQ(s.console, 1); }},
        {{"--mono"}, [](const run_settings &s) { EXPECT_EQ(s.console, 2); }},
        {{"--color"}, [](const run_settings &s) { EXPECT_EQ(s.console, 3); }},
        {{"-f", "--force"}, [](const run_settings &s) { EXPECT_EQ(s.force, 2); }},
        {{"--keep"}, [](const run_settings &s) { EXPECT_EQ(s.keep, 1); }},
        {{"--to-stdout"}, [](const run_settings &s) { EXPECT_EQ(s.to_stdout, 1); }},
        {{"-ofile"},
         [](const run_settings &s) {
             EXPECT_STREQ(s.output_name, "file");
             EXPECT_EQ(s.num_opt_o, 1);
         }},
        {{"--output", name511}, [name511](const run_settings &s) { EXPECT_EQ(std::string(s.output_name), name511); }},
        {{"-p"},
         [](const run_settings &s) {
             EXPECT_STREQ(s.output_path, "");
             EXPECT_EQ(s.num_opt_p, 1);
         }},
        {{"--path=" + dir}, [dir](const run_settings &s) { EXPECT_EQ(std::string(s.output_path), dir); }},
        {{"-S", ".foo"}, [](const run_settings &s) { EXPECT_STREQ(s.suffix, ".foo"); }},
        {{"-Sfoo"}, [](const run_settings &s) { EXPECT_STREQ(s.suffix, ".foo"); }},
        {{"--suffix=..foo"},
         [](const run_settings &s) {
             EXPECT_STREQ(s.suffix, ".foo");
             EXPECT_EQ(s.num_opt_S, 1);
         }},
        {{"-S", suffix31}, [suffix31](const run_settings &s) { EXPECT_EQ(std::string(s.suffix), "." + suffix31); }},
        {{"-S", "Kav"}, [](const run_settings &s) { EXPECT_STREQ(s.suffix, ".Kav"); }},
    };
    for (const auto &c : cases) {
        std::string label = label_of(c.args);
        SCOPED_TRACE(label);
        parsed p = parse_cmdline(c.args);
        c.check(p.s());
    }
}

TEST(OptionsInProcess, FileArgumentIndexAndDash) {
    parsed p = parse_cmdline({"a", "-q", "-", "b"});
    EXPECT_EQ(p.i, 2);
    EXPECT_STREQ(p.argv[1], "-q");
    EXPECT_STREQ(p.argv[2], "a");
    EXPECT_EQ(p.s().from_stdin, 2);

    p = parse_cmdline({"-", "-", "a"});
    EXPECT_EQ(p.i, 3);
    EXPECT_EQ(p.s().from_stdin, 2);

    p = parse_cmdline({"-q", "--", "-d"});
    EXPECT_EQ(p.i, 3);
    EXPECT_STREQ(p.argv[p.i], "-d");
    EXPECT_EQ(p.s().cmd, CMD_NONE);
    EXPECT_EQ(p.s().from_stdin, 0);
}

TEST(OptionsInProcess, LevelUnderUnNameDoesNotChooseCompression) {
    parsed p = parse_cmdline({"-9"}, 0, true);
    EXPECT_EQ(p.s().cmd, CMD_NONE);
    EXPECT_EQ(p.s().method, 3);
}

struct env_case {
    std::string value;
    std::vector<std::string> cmdline;
    std::function<void(const run_settings &)> check;
};

TEST(OptionsInProcess, EnvironmentVariable) {
    const std::vector<env_case> cases = {
        {"-9 -v",
         {},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.level, s.verbose}), (ints{3, 9, 2}));
         }},
        // The command line comes later and wins.
        {"-9 -v",
         {"-1", "-q"},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.level, s.verbose}), (ints{2, 1, 0}));
         }},
        {"\t -q \t", {}, [](const run_settings &s) { EXPECT_EQ(s.verbose, 0); }},
        {"  ", {}, [](const run_settings &s) { EXPECT_EQ(s.verbose, 1); }},
        // --checksum in the variable changes nothing, --no-checksum stays.
        {"--checksum --checksum", {}, [](const run_settings &s) { EXPECT_EQ(s.checksum, -1); }},
        {"-C", {}, [](const run_settings &s) { EXPECT_EQ(s.checksum, -1); }},
        {"-F", {}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 0); }},
        {"-F", {"-C"}, [](const run_settings &s) { EXPECT_EQ(s.checksum, 1); }},
        {"-kUNnP",
         {},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.keep, s.unlink, s.name, s.path}), (ints{1, 1, 1, 1}));
         }},
        {"--no-stdin --no-mode --no-time --no-warn --ignore-warn --crc32 --mono -T7",
         {},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.from_stdin, s.restore_mode, s.restore_time, s.no_warn, s.ignore_warn, s.crc32, s.console,
                             s.threads}),
                       (ints{0, 0, 0, 1, 1, 1, 2, 7}));
         }},
        {"--fast --threads=3",
         {},
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.method, s.threads}), (ints{2, 3}));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("KAVP=" + c.value);
        test_run t;
        t.s.from_stdin = 1;
        setenv("KAVP", c.value.c_str(), 1);
        std::string a0 = "kavp";
        char *argv[] = {a0.data(), nullptr};
        get_env_options(t.s, t.r, 1, argv);
        unsetenv("KAVP");
        if (!c.cmdline.empty()) {
            auto &strings = arg_store.emplace_back(1, "kavp");
            strings.insert(strings.end(), c.cmdline.begin(), c.cmdline.end());
            auto &ptrs = argv_store.emplace_back();
            for (auto &text : strings) ptrs.push_back(text.data());
            ptrs.push_back(nullptr);
            (void)get_options(t.s, t.r, static_cast<int>(strings.size()), ptrs.data());
        }
        c.check(t.s);
    }
}

struct check_case {
    std::vector<std::string> args;
    int preset_stdin;
    std::function<void(const run_settings &)> check;
};

TEST(OptionsInProcess, AcceptedCombinations) {
    const std::string dir = existing_dir();
    const std::vector<check_case> cases = {
        {{"-c", "-U", "-f", "a"},
         0,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.unlink, s.file}), (ints{1, 0}));
         }},
        {{"-c", "-U", "-k", "a"}, 0, [](const run_settings &s) { EXPECT_EQ(s.unlink, 0); }},
        {{"-t", "-U", "a"}, 0, [](const run_settings &s) { EXPECT_EQ(s.unlink, 0); }},
        {{"-l", "-U", "a"}, 0, [](const run_settings &s) { EXPECT_EQ(s.unlink, 0); }},
        {{"-d", "-U", "a"}, 0, [](const run_settings &s) { EXPECT_EQ(s.unlink, 1); }},
        // Several inputs into one output: names are stored, even after -n.
        {{"-o", "out", "-n", "a", "b"},
         0,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.name, s.file}), (ints{1, 0}));
         }},
        {{"-o", "out", "-n", "a"}, 0, [](const run_settings &s) { EXPECT_EQ(s.name, 0); }},
        {{"-c", "a", "b"}, 0, [](const run_settings &s) { EXPECT_EQ(s.name, 1); }},
        {{"a", "b"},
         0,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.name, s.file}), (ints{-1, 1}));
         }},
        // A redirected standard input gives way to file arguments.
        {{"-U", "a"},
         1,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.from_stdin, s.to_stdout, s.unlink}), (ints{0, 0, 1}));
         }},
        {{"-U"},
         1,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.from_stdin, s.to_stdout, s.unlink, s.file}), (ints{1, 1, 0, 0}));
         }},
        {{"-o", "out"},
         1,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.to_stdout, s.file}), (ints{0, 0}));
         }},
        {{"-d", "-p" + dir},
         1,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.to_stdout, s.file}), (ints{0, 1}));
         }},
        {{"-x"},
         1,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.to_stdout, s.file}), (ints{0, 1}));
         }},
        {{"-"},
         0,
         [](const run_settings &s) {
             EXPECT_EQ((ints{s.from_stdin, s.to_stdout}), (ints{2, 1}));
         }},
    };
    for (const auto &c : cases) {
        std::string label = label_of(c.args);
        SCOPED_TRACE(label);
        parsed p = parse_cmdline(c.args, c.preset_stdin);
        if (p.t->s.cmd == CMD_NONE) p.t->s.cmd = CMD_COMPRESS;
        check_options(p.t->s, p.t->r, p.i, p.argc);
        c.check(p.s());
    }
}

// ---------------------------------------------------------------------------
// End to end: refusals, each with its message, the usage line and status 1.

enum stdin_kind { STDIN_NULL, STDIN_TTY };

// The defaults fit the common row: a message followed by the usage line, with standard input on
// the null device. Rows are filled by position, so a row that sets the variable has to spell out
// the two fields before it.
struct refusal_case {
    std::vector<std::string> args;
    std::string message;  // "%0" stands for the program path
    bool usage = true;
    stdin_kind in = STDIN_NULL;
    std::string kavp_env = "";  // set when not empty
};

std::string expand(std::string s) {
    // Searches from the start again after each replacement, so every marker is replaced. It ends
    // only because the program path does not itself contain the marker.
    for (size_t pos; (pos = s.find("%0")) != std::string::npos;) s.replace(pos, 2, BIN);
    return s;
}

void check_refusals(const std::vector<refusal_case> &cases) {
    for (const auto &c : cases) {
        std::string label = label_of(c.args);
        if (!c.kavp_env.empty()) label += " KAVP=" + c.kavp_env;
        SCOPED_TRACE(label);
        run_opts o;
        // Exactly one of the two flags is set. The null device is not a console and so counts as
        // redirected input; the rows about a missing input, such as the one giving just -q, need a
        // terminal to reach their message.
        o.stdin_devnull = c.in == STDIN_NULL;
        o.stdin_tty = c.in == STDIN_TTY;
        if (!c.kavp_env.empty()) o.env_set = {{"KAVP", c.kavp_env}};
        run_result r = run_kavp(c.args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // An exact comparison, so an extra message, a second usage line or a missing newline fails
        // the row as much as a wrong text does.
        EXPECT_EQ(r.err, expand(c.message) + (c.usage ? USAGE : ""));
    }
}

TEST(OptionsEndToEnd, ArgumentRefusals) {
    scratch_dir d;
    const std::string plain = d.file("plain");
    // The file f does not exist here, which does no harm because arguments are refused before
    // inputs are opened. An empty --filter= takes the next argument as its value and therefore
    // complains about f, whereas -T accepts an attached value alone and leaves f as a file. The
    // directory messages start with the short program name instead of the path it was started
    // with.
    check_refusals({
        {{"--ls=X"}, "%0: invalid `--ls' flags: `X'\n"},
        {{"--ls=FGx"}, "%0: invalid `--ls' flags: `FGx'\n"},
        {{"-o", "a", "-o", "b", "f"}, "%0: option `-o' more than once given\n"},
        {{"-o", "", "f"}, "%0: missing output name\n"},
        {{"-o", std::string(512, 'n'), "f"}, "%0: output name too long\n"},
        {{"-p", "-p", "f"}, "%0: option `-p' more than once given\n"},
        {{"-p", "--path=.", "f"}, "%0: option `-p' more than once given\n"},
        {{"--path=-x", "f"}, "%0: missing path\n"},
        {{"--path", "", "f"}, "%0: missing path\n"},
        {{"-p" + std::string(512, 'd'), "f"}, "%0: path too long\n"},
        {{"-S", "x", "-S", "y", "f"}, "%0: option `-S' more than once given\n"},
        {{"-S", std::string(32, 's'), "f"}, "%0: suffix `" + std::string(32, 's') + "' is too long\n"},
        {{"-S", ".." + std::string(32, 's'), "f"}, "%0: suffix `" + std::string(32, 's') + "' is too long\n"},
        {{"-S", ".tar", "f"}, "%0: invalid suffix `.tar'\n"},
        {{"-S", "ZIP", "f"}, "%0: invalid suffix `ZIP'\n"},
        {{"-S", "z", "f"}, "%0: invalid suffix `z'\n"},
        {{"-S", "a.b", "f"}, "%0: invalid suffix `a.b'\n"},
        {{"-S", "a/b", "f"}, "%0: invalid suffix `a/b'\n"},
        {{"-S", "a\\b", "f"}, "%0: invalid suffix `a\\b'\n"},
        {{"-S", "a b", "f"}, "%0: invalid suffix `a b'\n"},
        {{"-S", "a+", "f"}, "%0: invalid suffix `a+'\n"},
        {{"-S", "-x", "f"}, "%0: invalid suffix `-x'\n"},
        {{"-S", "...", "f"}, "%0: invalid suffix `...'\n"},
        {{"-T", "f"}, "%0: invalid `--threads=' args: `'\n"},
        {{"--threads=x", "f"}, "%0: invalid `--threads=' args: `x'\n"},
        {{"-T65", "f"}, "%0: invalid number of threads: 65\n"},
        {{"-T0", "f"}, "%0: invalid number of threads: 0\n"},
        {{"--filter=x", "f"}, "%0: invalid `--filter=' args: `x'\n"},
        {{"--filter=", "f"}, "%0: invalid `--filter=' args: `f'\n"},
        {{"--filter=00", "f"}, "%0: invalid filter: 0\n"},
        {{"--filter=17", "f"}, "%0: invalid filter: 17\n"},
        // The parser's own messages, then the usage line.
        {{"--crc", "f"}, "%0: unrecognized option `--crc'\n"},
        {{"--bogus=1", "f"}, "%0: unrecognized option `--bogus=1'\n"},
        {{"-i", "f"}, "%0: illegal option -- i\n"},
        {{"--threads", "4"}, "%0: option `--threads=' requires an argument\n"},
        {{"--path="}, "%0: option `--path' requires an argument\n"},
        {{"f", "-o"}, "%0: option requires an argument -- o\n"},
        // Nothing is applied past the first bad option.
        {{"-i", "-T99"}, "%0: illegal option -- i\n"},
        // Fatal diagnostics about the -p directory: no usage line.
        {{"-p" + (d.path / "none").string(), "f"},
         "kavp: " + (d.path / "none").string() + ": invalid path: No such file or directory\n",
         false},
        {{"--path=" + plain, "f"}, "kavp: " + plain + ": invalid path - must be a directory\n", false},
    });
}

TEST(OptionsEndToEnd, CombinationRefusals) {
    // Some refusals name an option the user did not type. The -x row is reported as -p because -x
    // sets an output path, and -U -S without a file is reported as -c because redirected input
    // sends the output to standard output.
    check_refusals({
        {{"-c", "-o", "out", "f"}, "%0: cannot use both `-c' and `-o'\n"},
        {{"-c", "-p.", "f"}, "%0: cannot use both `-c' and `-p'\n"},
        {{"-c", "-S", "foo", "f"}, "%0: cannot use both `-c' and `-S'\n"},
        {{"-c", "-U", "f"}, "%0: both `-c' and `-U' given (use `-f' to force)\n"},
        {{"-c", "-x", "f"}, "%0: cannot use both `-c' and `-p'\n"},
        {{"-o", "out", "-p.", "f"}, "%0: cannot use both `-o' and `-p'\n"},
        {{"-o", "out", "-S", "foo", "f"}, "%0: cannot use both `-o' and `-S'\n"},
        // Standard input redirected: the output goes to stdout, so the -c rules apply.
        {{"-U", "-S", "foo"}, "%0: cannot use both `-c' and `-S'\n"},
        {{"-p."}, "%0: cannot use `-p' when compressing stdin\n"},
        {{"-", "f"}, "%0: no filename allowed when reading from stdin\n", true, STDIN_TTY},
        {{"-q"}, "%0: nothing to do !\n", true, STDIN_TTY},
    });
}

TEST(OptionsEndToEnd, EnvironmentRefusals) {
    // Every row also asks for -V, which alone would show a screen and return 0. Status 1 with no
    // screen therefore proves that the variable is judged before the command is carried out.
    // Options missing from the environment table, such as -d and -c, draw two messages: the
    // parser's own and one naming the variable.
    check_refusals({
        {{"-V"},
         "%0: illegal option -- d\n%0: illegal option in environment variable `KAVP'\n",
         false,
         STDIN_NULL,
         "-d"},
        {{"-V"}, "%0: invalid string `file' in environment variable `KAVP'\n", false, STDIN_NULL, "file"},
        {{"-V"}, "%0: invalid string `-' in environment variable `KAVP'\n", false, STDIN_NULL, "-"},
        {{"-V"}, "%0: invalid string `--' in environment variable `KAVP'\n", false, STDIN_NULL, "-9 -- -v"},
        {{"-V"}, "%0: invalid string `x' in environment variable `KAVP'\n", false, STDIN_NULL, "-v x -q"},
        {{"-V"},
         "%0: unrecognized option `--crc'\n%0: illegal option in environment variable `KAVP'\n",
         false,
         STDIN_NULL,
         "--crc"},
        {{"-V"},
         "%0: unrecognized option `--output=x'\n%0: illegal option in environment variable `KAVP'\n",
         false,
         STDIN_NULL,
         "--output=x"},
        {{"-V"},
         "%0: illegal option -- c\n%0: illegal option in environment variable `KAVP'\n",
         false,
         STDIN_NULL,
         "-q -c"},
        // Argument checks of the options themselves end with the usage line.
        {{"-V"}, "%0: invalid number of threads: 99\n", true, STDIN_NULL, "-T99"},
    });
}

// ---------------------------------------------------------------------------
// End to end: the screens and the stream each goes to.

const std::string HELP_BODY =
    "\n"
    "Commands:\n"
    "  -1     compress faster                   -9    compress better\n"
    "  -d     decompress                        -x    extract (same as -dPp)\n"
    "  -l     list compressed file              -I    display system information\n"
    "  -t     test compressed file              -V    display version number\n"
    "  -h     give this help                    -L    display software license\n"
    "Options:\n"
    "  -q     be quiet                          -v       be verbose\n"
    "  -c     write on standard output          -oFILE   write output to `FILE'\n"
    "  -p     write output to current dir       -pDIR    write to path `DIR'\n"
    "  -f     force overwrite of output files\n"
    "  -n     do not restore the original file name\n"
    "  -N     restore the original file name (default)\n"
    "  -P     restore or save the original path and file name\n"
    "  -S.suf use suffix .suf on compressed files\n"
    "  -U     delete input files after successful operation (like gzip and bzip2)\n"
    "  file.. files to (de)compress. If none given, try standard input.\n";

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(s.substr(start, nl - start));
    // Keeps a last line that lacks its newline. Text that ends in a newline gives no extra empty
    // line, so line counts match what the reader of the screen sees; blank lines in the middle are
    // kept as empty strings.
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

// The banner: four lines at the start of every screen.
std::string banner_of(const std::string &screen) {
    size_t pos = 0;
    for (int k = 0; k < 4 && pos != std::string::npos; ++k) pos = screen.find('\n', pos) + 1;
    // The position is one past the fourth newline, so that newline belongs to the banner and
    // callers can cut the rest of the screen off at banner.size().
    return screen.substr(0, pos);
}

TEST(ScreensEndToEnd, BannerLayout) {
    run_result r = run_kavp({"-V"}, {.stdin_devnull = true});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(banner_of(r.err));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(" {26}[^ ].*"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(" {3}[^ ].*[^ ] {47}"))) << lines[1];
    std::smatch m;
    // The third line has a version field of 11 characters and a date field of 20, with two blanks
    // on either side of the middle text. The match results refer into lines[2], so lines must
    // outlive m.
    ASSERT_TRUE(std::regex_match(lines[2], m, std::regex("kavp v(.{11})  ([^ ].*[^ ])  (.{20})"))) << lines[2];
    EXPECT_EQ(m[1].str(), "1.0.2      ");
    // The last field is aligned to the right: any padding has to be on its left side.
    EXPECT_NE(m[3].str().back(), ' ');
    EXPECT_EQ(lines[3], "");
}

TEST(ScreensEndToEnd, HelpGoesToTheInfoStream) {
    run_result help = run_kavp({"--help"}, {.stdin_devnull = true});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    const std::string screen = help.out;
    // Fixes the order banner, usage line, body. The same text then serves as the expected screen
    // for all rows below, so they need to check just the stream and the status.
    EXPECT_EQ(screen, banner_of(screen) + USAGE + HELP_BODY);

    struct stream_case {
        std::vector<std::string> args;
        bool stdout_tty;
        bool stdin_tty;
        int status;
        bool on_stdout;
    };
    // The long --help goes to standard output whatever that is connected to. The short forms and
    // --intro go to standard error unless standard output is a terminal, which keeps a screen out
    // of a pipe.
    const std::vector<stream_case> cases = {
        {{"-h"}, false, false, 0, false},
        {{"-h"}, true, false, 0, true},
        {{"-H"}, false, false, 0, false},
        {{"-?"}, false, false, 0, false},
        {{"--intro"}, false, false, 0, false},
        {{"--intro"}, true, false, 0, true},
        {{"--help"}, true, false, 0, true},
        // A bare invocation on a console: the help, with status 1.
        {{}, false, true, 1, false},
        {{}, true, true, 1, true},
        // --help is found anywhere, before anything else is looked at.
        {{"file", "--help"}, false, false, 0, true},
        {{"-i", "--help"}, false, false, 0, true},
        {{"--", "--help"}, false, false, 0, true},
    };
    for (const auto &c : cases) {
        std::string label = label_of(c.args);
        SCOPED_TRACE(label + (c.stdout_tty ? " stdout tty" : " stdout pipe"));
        run_result r =
            run_kavp(c.args, {.stdin_devnull = !c.stdin_tty, .stdin_tty = c.stdin_tty, .stdout_tty = c.stdout_tty});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(c.on_stdout ? r.out : r.err, screen);
        // Checks that the other stream stays empty, so a screen printed to both streams is caught
        // too.
        EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
    }
}

TEST(ScreensEndToEnd, HelpDoesNotTouchFiles) {
    scratch_dir d;
    d.file("file");
    // The variable holds an option that would be refused there, so status 0 also shows that --help
    // is answered before the environment is read.
    run_result r = run_kavp({"file", "--help"}, {.stdin_devnull = true, .env_set = {{"KAVP", "-d"}}, .cwd = d.path});
    EXPECT_EQ(r.status, 0);
    // One directory entry means that the input is still alone and no compressed file was written
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(ScreensEndToEnd, VersionOption) {
    // A plain word in the variable is refused by an ordinary run, so status 0 shows that
    // --version, like --help, comes before the environment pass.
    run_result v = run_kavp({"--version"}, {.stdin_devnull = true, .env_set = {{"KAVP", "bad"}}});
    ASSERT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    std::vector<std::string> lines = split_lines(v.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kavp 1.0.2");
    EXPECT_EQ(lines[1], "KAV library 2.02");
    // A prefix test: searching backwards from position 0 can match at the very start or not at
    // all.
    EXPECT_EQ(lines[2].rfind("Copyright", 0), 0u);

    // --version wins over --help wherever they stand; an abbreviation reaches it too.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--help", "--version"}, {"--version", "--help"}, {"--vers"}, {"-d", "--vers", "-t"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = run_kavp(args, {.stdin_devnull = true});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, v.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ScreensEndToEnd, OneScreenWithOneBanner) {
    run_result v = run_kavp({"-V"}, {.stdin_devnull = true});
    ASSERT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "");
    const std::string banner = banner_of(v.err);
    std::vector<std::string> lines = split_lines(v.err.substr(banner.size()));
    ASSERT_EQ(lines.size(), 2u) << v.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("kavp version: v1\\.0\\.2, [^ ].*"))) << lines[0];
    // This is the layout of the compiler's date and time macros, in which a day below 10 is padded
    // with a blank. That is why the first character of the day may be a blank or a digit.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("kavp build date: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                                                      "\\d\\d:\\d\\d:\\d\\d")))
        << lines[1];

    // The highest command wins; its screen comes once, under one banner.
    for (const auto &args : std::vector<std::vector<std::string>>{{"-h", "-V"}, {"-V", "-h"}, {"-L", "-I", "-V"}}) {
        run_result r = run_kavp(args, {.stdin_devnull = true});
        EXPECT_EQ(r.status, 0);
        // Equality with the whole -V output covers both claims at once: a second banner or a
        // second screen would make the text longer.
        EXPECT_EQ(r.err, v.err);
        EXPECT_EQ(r.out, "");
    }
    run_result tty = run_kavp({"-V"}, {.stdin_devnull = true, .stdout_tty = true});
    EXPECT_EQ(tty.out, v.err);
    EXPECT_EQ(tty.err, "");
}

TEST(ScreensEndToEnd, License) {
    run_result r = run_kavp({"-L"}, {.stdin_devnull = true});
    ASSERT_EQ(r.status, 0);
    const std::string banner = banner_of(r.err);
    std::vector<std::string> lines = split_lines(r.err.substr(banner.size()));
    ASSERT_EQ(lines.size(), 18u);
    int empty = 0;
    for (const auto &l : lines) {
        if (l.empty()) {
            ++empty;
            continue;
        }
        // Lines with text start with exactly three blanks; a fourth would fail because the next
        // character must not be one. The 18 lines are therefore 15 with text and the 3 blank ones
        // counted here, none of which may be first or last.
        EXPECT_TRUE(std::regex_match(l, std::regex("   [^ ].*"))) << l;
    }
    EXPECT_EQ(empty, 3);
    EXPECT_FALSE(lines.front().empty());
    EXPECT_FALSE(lines.back().empty());
    run_result again = run_kavp({"--lic"}, {.stdin_devnull = true});
    EXPECT_EQ(again.err, r.err);
}

TEST(ScreensEndToEnd, SystemInformation) {
    // The times change from run to run and can be checked by shape alone. The pattern includes the
    // blank line that separates them from the line about the variable.
    const std::string times =
        "Local time is:  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
        "GMT time is:    \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n\n";
    struct sys_case {
        const char *kavp;  // null: unset
        std::string last;
    };
    const std::vector<sys_case> cases = {
        {nullptr, "Environment variable `KAVP' is not set.\n\n"},
        {"", "Environment variable `KAVP' is not set.\n\n"},
        {"-9", "Contents of environment variable KAVP: `-9'\n\n"},
        {"  ", "Contents of environment variable KAVP: `  '\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kavp ? c.kavp : "(unset)");
        run_opts o{.stdin_devnull = true};
        if (c.kavp) o.env_set = {{"KAVP", c.kavp}};
        run_result r = run_kavp({"-I"}, o);
        EXPECT_EQ(r.status, 0);
        const std::string banner = banner_of(r.err);
        const std::string rest = r.err.substr(banner.size());
        // Guards the subtraction in the next checks. Both sizes are unsigned, so a shorter text
        // would wrap to a huge offset instead of going negative.
        ASSERT_GE(rest.size(), c.last.size());
        EXPECT_EQ(rest.substr(rest.size() - c.last.size()), c.last);
        // The screen is split so that its last line is compared literally and the times by
        // pattern, which avoids escaping the quotes and the variable's contents for the regular
        // expression.
        EXPECT_TRUE(std::regex_match(rest.substr(0, rest.size() - c.last.size()), std::regex(times))) << rest;
    }
    // Local time and universal time agree under TZ=UTC.
    run_result utc = run_kavp({"--sys"}, {.stdin_devnull = true, .env_set = {{"TZ", "UTC"}}});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(utc.err, m, std::regex("Local time is:  (.*)\nGMT time is:    (.*)\n")));
    // The two strings can be equal only if both lines show the same second, not merely the same
    // format.
    EXPECT_EQ(m[1].str(), m[2].str());
}

// ---------------------------------------------------------------------------
// End to end: the start-up sequence.

TEST(StartupEndToEnd, ProgramNameInMessages) {
    struct name_case {
        std::string argv0;
        bool empty;
        std::string prefix;    // before ": illegal option"
        std::string progname;  // in the usage line
    };
    const std::vector<name_case> cases = {
        {"/some/dir/kavp.exe", false, "/some/dir/kavp.exe", "kavp"},
        {"KAVP.TTP", false, "KAVP.TTP", "kavp"},
        {"UNKAVP.EXE", false, "UNKAVP.EXE", "UNKAVP.EXE"},
        {"dir\\kavp.exe.old", false, "dir\\kavp.exe.old", "kavp.exe.old"},
        {"", true, "kavp", "kavp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        // The illegal option ends the run while the arguments are parsed, so both forms of the
        // name appear in one output and no file is involved.
        run_result r = run_kavp({"-i"}, {.stdin_devnull = true, .argv0 = c.argv0, .no_argv0 = c.empty});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.prefix + ": illegal option -- i\nUsage: " + c.progname +
                             " [-dxlthIVL19] [-qvcfFnNPkUp] [-o file] [-S suffix] [file..]\n");
    }
}

TEST(StartupEndToEnd, UnNameDecompressesByDefault) {
    scratch_dir d;
    const std::string content = "the quick brown fox jumps over the lazy dog\n";
    d.file("a.txt", content);
    ASSERT_EQ(run_kavp({"a.txt"}, {.stdin_devnull = true, .cwd = d.path}).status, 0);
    ASSERT_TRUE(fs::exists(d.path / "a.txt.kav"));
    struct un_case {
        std::string program;
        std::string argv0;
        std::vector<std::string> args;
    };
    const std::vector<un_case> cases = {
        {BIN, "UNKAVP.EXE", {"a.txt.kav"}},
        {BIN, "/x/unkavp", {"-9", "a.txt.kav"}},  // a level does not choose compression here
        {std::string(KAVP_BIN_DIR) + "/unkavp", "", {"a.txt.kav"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0 + " " + c.program);
        // The original is still there after compressing and would be there again after each round.
        // Removing it ensures that the comparison below reads what this run wrote, and that no
        // existing output is in its way.
        fs::remove(d.path / "a.txt");
        run_result r = run_kavp(c.args, {.stdin_devnull = true, .cwd = d.path, .program = c.program, .argv0 = c.argv0});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d.path / "a.txt"), content);
    }
}

TEST(StartupEndToEnd, StandardInputAndFileArguments) {
    scratch_dir d;
    const std::string content = "file content, not standard input\n";
    d.file("a.txt", content);
    // Redirected standard input and a file argument: the file wins.
    run_result c = run_kavp({"-c", "a.txt"}, {.input = "from stdin\n", .cwd = d.path});
    ASSERT_EQ(c.status, 0) << c.err;
    run_result back = run_kavp({"-d"}, {.input = c.out, .cwd = d.path});
    EXPECT_EQ(back.status, 0) << back.err;
    // The compressed bytes are decoded again because they do not tell by themselves which input
    // was used; the file's text, not the one from standard input, has to come back.
    EXPECT_EQ(back.out, content);
    // Redirected standard input and nothing else: it goes to standard output.
    run_result s = run_kavp({}, {.input = "from stdin\n", .cwd = d.path});
    EXPECT_EQ(s.status, 0) << s.err;
    // The first four bytes of a compressed stream. The hexadecimal escape ends before K because K
    // is not a hexadecimal digit.
    EXPECT_EQ(s.out.substr(0, 4), std::string("\x89KAV", 4));
    EXPECT_EQ(run_kavp({"-d"}, {.input = s.out}).out, "from stdin\n");
    // -p with standard input is refused when compressing only.
    run_result p = run_kavp({"-d", "-p."}, {.input = s.out, .cwd = d.path});
    // Looks for the absence of that one refusal and leaves the status open, as the point is which
    // rule applies and not where the output ends up.
    EXPECT_EQ(p.err.find("cannot use `-p'"), std::string::npos) << p.err;
    // -c -U -k and -c -U -f are allowed; -k keeps the input.
    EXPECT_EQ(run_kavp({"-c", "-U", "-k", "a.txt"}, {.stdin_devnull = true, .cwd = d.path}).status, 0);
    EXPECT_TRUE(fs::exists(d.path / "a.txt"));
    run_result f = run_kavp({"-c", "-U", "-f", "a.txt"}, {.stdin_devnull = true, .cwd = d.path});
    EXPECT_EQ(f.status, 0) << f.err;
    // Options about the fate of the input must not alter the stream, so the bytes equal those of
    // the first run. This is the last use of a.txt because -U asks for its removal.
    EXPECT_EQ(f.out, c.out);
}

TEST(StartupEndToEnd, WarningsAndErrorsInTheExitStatus) {
    scratch_dir d;
    fs::create_directory(d.path / "sub");  // a directory argument draws a warning
    const std::string warning = "kavp: sub: warning: not a regular file -- skipped\n";
    const std::string error_start = "kavp: missing: ";  // an input that does not exist is an error
    struct status_case {
        std::vector<std::string> args;
        int status;
        bool warning_shown;
        bool error_shown;
    };
    // Warnings alone give 2 and any error gives 1, in whichever order the two occur. Hiding a
    // warning with --no-warn or -q leaves the 2 in place, and --ignore-warn lowers a warning to 0
    // but not an error.
    const std::vector<status_case> cases = {
        {{"sub"}, 2, true, false},
        {{"--no-warn", "sub"}, 2, false, false},
        {{"-q", "sub"}, 2, false, false},
        {{"--ignore-warn", "sub"}, 0, false, false},
        {{"sub", "missing"}, 1, true, true},
        {{"missing", "sub"}, 1, true, true},
        {{"--no-warn", "missing", "sub"}, 1, false, true},
        {{"--ignore-warn", "sub", "missing"}, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(label_of(c.args));
        // The fixed start name makes the messages begin with kavp: instead of the path of the
        // built program, so they match the texts above.
        run_result r = run_kavp(c.args, {.stdin_devnull = true, .cwd = d.path, .argv0 = "kavp"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warning_shown) << r.err;
        EXPECT_EQ(r.err.find(error_start) != std::string::npos, c.error_shown) << r.err;
        if (!c.warning_shown && !c.error_shown) {
            EXPECT_EQ(r.err, "");
        }
    }
    // Each message is one line of its own, in the order of the arguments.
    run_result both = run_kavp({"sub", "missing"}, {.stdin_devnull = true, .cwd = d.path, .argv0 = "kavp"});
    // The second message has to follow the first directly, since the joined text must stand at the
    // very start of the output.
    EXPECT_EQ(both.err.rfind(warning + error_start, 0), 0u) << both.err;
}

TEST(StartupEndToEnd, TestingVerifiesChecksumsDespiteNoChecksum) {
    scratch_dir d;
    // Bytes that do not compress, so the block is stored and its data checksum
    // sits right before the data: end marker (4), data (n), checksum (4).
    std::string data;
    // A fixed formula gives the same bytes in every run. The cast keeps the low 8 bits: k = 0
    // gives 13, k = 1 gives 110 xor 1 = 111 and k = 2 gives 207 xor 4 = 203.
    for (int k = 0; k < 64; ++k) data += static_cast<char>((k * 97 + 13) ^ (k * k));
    d.file("r.bin", data);
    ASSERT_EQ(run_kavp({"r.bin"}, {.stdin_devnull = true, .cwd = d.path}).status, 0);
    const fs::path kav = d.path / "r.bin.kav";
    // Shows that the undamaged file passes, so the failures below come from the changed byte.
    EXPECT_EQ(run_kavp({"-t", "-F", "r.bin.kav"}, {.stdin_devnull = true, .cwd = d.path}).status, 0);
    std::string bytes = read_file(kav);
    ASSERT_GT(bytes.size(), data.size() + 8);
    // Confirms the layout before anything is changed. If the block were compressed or the trailer
    // had another size, the next step would damage some other field and the test would prove
    // nothing.
    ASSERT_EQ(bytes.substr(bytes.size() - 4 - data.size(), data.size()), data);
    // With 64 data bytes this is the byte at size - 69, the last one of the data checksum. The
    // data itself stays intact, so only a comparison of checksums can notice the change, and an
    // xor with a nonzero value is sure to alter the byte.
    bytes[bytes.size() - 4 - data.size() - 1] ^= 0x55;
    std::ofstream(kav, std::ios::binary | std::ios::trunc) << bytes;
    // The -F option switches checksums off, but -t has to verify them all the same, so both rows
    // expect the same error.
    for (const auto &args : std::vector<std::vector<std::string>>{{"-t", "r.bin.kav"}, {"-F", "-t", "r.bin.kav"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = run_kavp(args, {.stdin_devnull = true, .cwd = d.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Checksum error"), std::string::npos) << r.err;
    }
}

// A signal handled by the program ends it with status 1 and no message; one
// that was ignored when it started stays ignored. The child is stopped in a
// read of its standard input (it has taken the bytes offered), so its
// handlers are in place before the signal is sent.
struct signal_case {
    int ignored;  // signal ignored before the program starts, or 0
    int sent;
    bool handled;
};

TEST(StartupEndToEnd, Signals) {
    const std::vector<signal_case> cases = {
        {0, SIGINT, true},       {0, SIGTERM, true},      {SIGTERM, SIGTERM, false},
        {SIGINT, SIGINT, false}, {SIGINT, SIGTERM, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("sent " + std::to_string(c.sent) + " ignored " + std::to_string(c.ignored));
        int in[2], err[2];
        // The close-on-exec flag keeps the pipe ends out of the started program, while the copies
        // made by dup2 do not carry it and survive. Were the child to keep its own writing end of
        // the input pipe, it would never see the end of its input.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        // Prepared before the fork, so that the child makes just a few system calls before it is
        // replaced.
        std::string a0 = BIN, a1 = "-d";
        char *argv[] = {a0.data(), a1.data(), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(err[1], 2);
            // An ignored signal stays ignored across exec, whereas handlers are reset. This is how
            // the program can find the signal ignored at its start.
            if (c.ignored) signal(c.ignored, SIG_IGN);
            execv(BIN.c_str(), argv);
            // Reached only when exec fails. It leaves without running the test framework's cleanup
            // in the child, and 127 differs from the expected status 1, so the failure is noticed.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // The parent has to give up its copy of the writing end, or the read loop below would wait
        // forever after the child has ended.
        close(err[1]);
        ASSERT_EQ(write(in[1], "\x89KAV", 4), 4);
        int pending = 4;
        // Polls the number of unread bytes until the child has taken all 4, with a limit of 20000
        // waits of 500 microseconds, about 10 seconds. The parent keeps in[0] open until then
        // because it needs that end for the query.
        for (int k = 0; k < 20000 && pending > 0; ++k) {
            ASSERT_EQ(ioctl(in[0], FIONREAD, &pending), 0);
            if (pending > 0) usleep(500);
        }
        ASSERT_EQ(pending, 0);
        close(in[0]);
        // The signal goes out before the input is closed. In the other order the program could
        // meet the end of its input first and print its own message, which would look like an
        // unhandled signal.
        kill(pid, c.sent);
        close(in[1]);  // end of input: an unhandled signal leaves the program to report it
        std::string errtext;
        char buf[4096];
        // Reads until the child closes its standard error, which normally happens when it ends.
        // Reading before waitpid means that the child cannot block on a full pipe while the parent
        // waits for it.
        for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errtext.append(buf, static_cast<size_t>(n));
        close(err[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // A signal left to its default action would kill the program and fail here. Both expected
        // outcomes are normal exits.
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 1);
        // The status is 1 either way, so standard error tells the two apart: a handled signal ends
        // the program silently, while an ignored one lets it go on to find its 4-byte input cut
        // short and report that.
        if (c.handled)
            EXPECT_EQ(errtext, "");
        else
            EXPECT_NE(errtext, "");
    }
}

}  // namespace
