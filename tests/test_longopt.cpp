// The long-option parser on its own: matching, arguments, permutation and
// the state it leaves behind.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cli/longopt.h"

namespace {

constexpr const char *MAIN_SHORT = "123456789hH?PVp::dLlItCUxfkNFno:qcS:T::v";

// The entries of the command-line table that the cases below exercise, with
// their argument kinds and codes.
const long_option fixture_table[] = {
    {"best", 0, nullptr, '9'},
    {"decompress", 0, nullptr, 'd'},
    {"fast", 0, nullptr, '1'},
    {"help", 0, nullptr, 360},
    {"license", 0, nullptr, 'L'},
    {"list", 0, nullptr, 'l'},
    {"ls", 2, nullptr, 346},
    {"uncompress", 0, nullptr, 'd'},
    {"version", 0, nullptr, 342},
    {"checksum", 0, nullptr, 'C'},
    {"crc32", LONGOPT_NO_ABBREV, nullptr, 527},
    {"no-checksum", 0, nullptr, 'F'},
    {"output", 1, nullptr, 'o'},
    {"path", 1, nullptr, 368},
    {"threads", 1 | LONGOPT_ARG_ATTACHED, nullptr, 'T'},
    {"unlink", 0, nullptr, 'U'},
    {"verbose", 0, nullptr, 'v'},
    {"no-color", 0, nullptr, 512},
    {nullptr, 0, nullptr, 0},
};

struct parse_run {
    std::vector<std::string> steps;  // each result, with "=arg" when optarg was set
    int optind;
    std::string argv;  // the vector afterwards, joined by blanks
    std::string err;
};

std::string step_text(int r, const char *optarg) {
    std::string s;
    if (r > 32 && r < 127)
        s = std::string(1, static_cast<char>(r));
    else
        s.append("#").append(std::to_string(r));
    if (optarg != nullptr) s.append("=").append(optarg);
    return s;
}

// Parses `args` (argv[0] is "prog") until the parser reports the end.
parse_run parse(std::vector<std::string> args, const char *shortopts = MAIN_SHORT,
                const long_option *table = fixture_table) {
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    parse_run run;
    longopt_state_rec longopt_state{};  // a new parse
    longopt_state.opterr = 1;
    testing::internal::CaptureStderr();
    for (int guard = 0; guard < 100; ++guard) {
        int r = longopt_parse(&longopt_state, argc, argv.data(), shortopts, table, nullptr);
        run.steps.push_back(step_text(r, longopt_state.optarg));
        if (r < 0) break;
    }
    run.err = testing::internal::GetCapturedStderr();
    run.optind = longopt_state.optind;
    for (int i = 0; i < argc; ++i) {
        if (i) run.argv.push_back(' ');
        run.argv.append(argv[static_cast<size_t>(i)]);
    }
    return run;
}

struct parse_case {
    std::vector<std::string> args;
    std::vector<std::string> steps;
    int optind;
    std::string argv;  // empty: the vector is unchanged
    std::string err;
};

void check_cases(const std::vector<parse_case> &cases, const char *shortopts = MAIN_SHORT,
                 const long_option *table = fixture_table) {
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args) label.append("[").append(a).append("]");
        SCOPED_TRACE(label);
        parse_run run = parse(c.args, shortopts, table);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(run.optind, c.optind);
        std::string expected_argv = "prog";
        if (c.argv.empty())
            for (const auto &a : c.args) expected_argv.append(" ").append(a);
        else
            expected_argv = c.argv;
        EXPECT_EQ(run.argv, expected_argv);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(LongoptLong, MatchingAndAbbreviation) {
    check_cases({
        // A name that forbids abbreviation makes every shorter prefix unknown,
        // even one that other entries share (not "ambiguous").
        {{"--crc"}, {"#0", "#-1"}, 2, "", "prog: unrecognized option `--crc'\n"},
        {{"--c"}, {"#0", "#-1"}, 2, "", "prog: unrecognized option `--c'\n"},
        {{"--crc32"}, {"#527", "#-1"}, 2, "", ""},
        {{"--crc32=1"}, {"#0", "#-1"}, 2, "", "prog: option `--crc32' doesn't allow an argument\n"},
        {{"--ch"}, {"C", "#-1"}, 2, "", ""},
        {{"--ve"}, {"#0", "#-1"}, 2, "", "prog: option `--ve' is ambiguous\n"},
        {{"--vers"}, {"#342", "#-1"}, 2, "", ""},
        {{"--un"}, {"#0", "#-1"}, 2, "", "prog: option `--un' is ambiguous\n"},
        {{"--no-c"}, {"#0", "#-1"}, 2, "", "prog: option `--no-c' is ambiguous\n"},
        {{"--bogus=1"}, {"#0", "#-1"}, 2, "", "prog: unrecognized option `--bogus=1'\n"},
        {{"--bogus#1"}, {"#0", "#-1"}, 2, "", "prog: unrecognized option `--bogus#1'\n"},
        // An empty name matches every entry; the no-abbreviation entry wins the diagnosis.
        {{"--=x"}, {"#0", "#-1"}, 2, "", "prog: unrecognized option `--=x'\n"},
        // The error consumes the element only; the parse goes on.
        {{"--ve", "-q"}, {"#0", "q", "#-1"}, 3, "", "prog: option `--ve' is ambiguous\n"},
    });
}

TEST(LongoptLong, Arguments) {
    check_cases({
        {{"--threads", "4"}, {"#0", "#-1"}, 2, "", "prog: option `--threads=' requires an argument\n"},
        {{"--threads=4"}, {"T=4", "#-1"}, 2, "", ""},
        {{"--threads#4"}, {"T=4", "#-1"}, 2, "", ""},
        {{"--threads="}, {"#0", "#-1"}, 2, "", "prog: option `--threads=' requires an argument\n"},
        {{"--output", "file"}, {"o=file", "#-1"}, 3, "", ""},
        {{"--output=file"}, {"o=file", "#-1"}, 2, "", ""},
        {{"--output=", "file"}, {"o=file", "#-1"}, 3, "", ""},
        {{"--output#a=b"}, {"o=a=b", "#-1"}, 2, "", ""},
        {{"--out", "-q"}, {"o=-q", "#-1"}, 3, "", ""},  // the next element, whatever it looks like
        {{"--output"}, {"#0", "#-1"}, 2, "", "prog: option `--output' requires an argument\n"},
        {{"--path="}, {"#0", "#-1"}, 2, "", "prog: option `--path' requires an argument\n"},
        {{"--ls"}, {"#346", "#-1"}, 2, "", ""},
        {{"--ls="}, {"#346", "#-1"}, 2, "", ""},
        {{"--ls=FG"}, {"#346=FG", "#-1"}, 2, "", ""},
        {{"--ls", "FG"}, {"#346", "#-1"}, 2, "", ""},  // an optional argument is never the next element
        {{"--fast=1"}, {"#0", "#-1"}, 2, "", "prog: option `--fast' doesn't allow an argument\n"},
        {{"--fast="}, {"#0", "#-1"}, 2, "", "prog: option `--fast' doesn't allow an argument\n"},
        {{"--fa#"}, {"#0", "#-1"}, 2, "", "prog: option `--fast' doesn't allow an argument\n"},
    });
}

TEST(LongoptShort, ClustersAndArguments) {
    check_cases({
        {{"-p"}, {"p", "#-1"}, 2, "", ""},
        {{"-pdir"}, {"p=dir", "#-1"}, 2, "", ""},
        {{"-p", "dir"}, {"p", "#-1"}, 2, "", ""},
        {{"-o"}, {"#0", "#-1"}, 2, "", "prog: option requires an argument -- o\n"},
        {{"-ofile"}, {"o=file", "#-1"}, 2, "", ""},
        {{"-o", "file"}, {"o=file", "#-1"}, 3, "", ""},
        {{"-o", "-q"}, {"o=-q", "#-1"}, 3, "", ""},
        {{"-qofile"}, {"q", "o=file", "#-1"}, 2, "", ""},
        {{"-qo", "file"}, {"q", "o=file", "#-1"}, 3, "", ""},
        {{"-T"}, {"T", "#-1"}, 2, "", ""},
        {{"-T4"}, {"T=4", "#-1"}, 2, "", ""},
        {{"-i"}, {"#0", "#-1"}, 2, "", "prog: illegal option -- i\n"},
        {{"-:"}, {"#0", "#-1"}, 2, "", "prog: illegal option -- :\n"},
        {{"-qv"}, {"q", "v", "#-1"}, 2, "", ""},
        {{"-?"}, {"?", "#-1"}, 2, "", ""},
        // After an unknown letter the rest of the cluster is still parsed.
        {{"-iq"}, {"#0", "q", "#-1"}, 2, "", "prog: illegal option -- i\n"},
        {{"-qi"}, {"q", "#0", "#-1"}, 2, "", "prog: illegal option -- i\n"},
    });
}

TEST(LongoptPermutation, NonOptionsGatherAtTheEnd) {
    check_cases({
        {{"a", "-d", "b"}, {"d", "#-1"}, 2, "prog -d a b", ""},
        {{"x", "-q", "y", "-v", "z"}, {"q", "v", "#-1"}, 3, "prog -q -v x y z", ""},
        // Blocks of unequal length, and an option whose argument moves with it.
        {{"a", "b", "-q", "-v", "c", "-o", "x", "d"}, {"q", "v", "o=x", "#-1"}, 5, "prog -q -v -o x a b c d", ""},
        {{"a", "b", "c", "-qv"}, {"q", "v", "#-1"}, 2, "prog -qv a b c", ""},
        // "-" is a non-option.
        {{"-", "-q"}, {"q", "#-1"}, 2, "prog -q -", ""},
        {{"a", "b"}, {"#-1"}, 1, "", ""},
        {{}, {"#-1"}, 1, "", ""},
    });
}

TEST(LongoptPermutation, DoubleDashEndsOptions) {
    check_cases({
        {{"--", "-d"}, {"#-1"}, 2, "", ""},
        {{"--"}, {"#-1"}, 2, "", ""},
        {{"-q", "--", "-d", "x"}, {"q", "#-1"}, 3, "", ""},
        // The "--" moves in front of the non-options skipped before it.
        {{"a", "--", "-d"}, {"#-1"}, 2, "prog -- a -d", ""},
        {{"a", "-q", "b", "--", "-v"}, {"q", "#-1"}, 3, "prog -q -- a b -v", ""},
    });
}

TEST(LongoptOrdering, PrefixCharacters) {
    // '+': stop at the first non-option, leaving the vector alone.
    check_cases({{{"-q", "a", "-v"}, {"q", "#-1"}, 2, "", ""}}, "+qv");
    // '-': non-options come back as 1, in order.
    check_cases({{{"-q", "a", "-v", "--", "b"}, {"q", "#1=a", "v", "#-1"}, 5, "", ""}}, "-qv");
    // ':': a missing argument is reported as ':' (short and long).
    check_cases({{{"-o"}, {":", "#-1"}, 2, "", "prog: option requires an argument -- o\n"}}, ":o:");
    check_cases({{{"--output"}, {":", "#-1"}, 2, "", "prog: option `--output' requires an argument\n"},
                 {{"--threads"}, {":", "#-1"}, 2, "", "prog: option `--threads=' requires an argument\n"}},
                ":o:");
    // The prefix characters are not options themselves.
    check_cases({{{"-+"}, {"#0", "#-1"}, 2, "", "prog: illegal option -- +\n"}}, "+q");
}

TEST(LongoptState, OptoptLongindFlagAndOpterr) {
    int flag_target = 0;
    const long_option table[] = {
        {"abc", 0, nullptr, 'a'},
        {"ab", 0, nullptr, 'b'},  // exact match after a candidate: exact wins
        {"set", 0, &flag_target, 77},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::string> args = {"prog", "--ab", "--se", "-z", "--abc=1", "--nope"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    longopt_state_rec longopt_state{};
    longopt_state.opterr = 0;  // silent, same results
    int longind = 123;

    testing::internal::CaptureStderr();
    EXPECT_EQ(longopt_parse(&longopt_state, argc, argv.data(), "q", table, &longind), 'b');
    EXPECT_EQ(longind, 1);
    EXPECT_EQ(longopt_parse(&longopt_state, argc, argv.data(), "q", table, &longind), 0);
    EXPECT_EQ(longind, 2);
    EXPECT_EQ(flag_target, 77);
    EXPECT_EQ(longopt_parse(&longopt_state, argc, argv.data(), "q", table, &longind), 0);
    EXPECT_EQ(longind, -1);
    EXPECT_EQ(longopt_state.optopt, 'z');
    EXPECT_EQ(longopt_parse(&longopt_state, argc, argv.data(), "q", table, &longind), 0);
    EXPECT_EQ(longind, -1);  // an error stores no index
    EXPECT_EQ(longopt_parse(&longopt_state, argc, argv.data(), "q", table, &longind), 0);
    EXPECT_EQ(longopt_parse(&longopt_state, argc, argv.data(), "q", table, &longind), -1);
    EXPECT_EQ(longopt_state.optind, argc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LongoptState, NewParseAfterResettingOptind) {
    // A new vector after an unfinished cluster of the previous one.
    std::vector<std::string> first = {"prog", "-qv"};
    std::vector<char *> argv1 = {first[0].data(), first[1].data(), nullptr};
    longopt_state_rec longopt_state{};
    longopt_state.opterr = 1;
    EXPECT_EQ(longopt_parse(&longopt_state, 2, argv1.data(), "qvd", nullptr, nullptr), 'q');

    std::vector<std::string> second = {"prog", "x", "-d"};
    std::vector<char *> argv2 = {second[0].data(), second[1].data(), second[2].data(), nullptr};
    longopt_state.optind = 0;
    EXPECT_EQ(longopt_parse(&longopt_state, 3, argv2.data(), "qvd", nullptr, nullptr), 'd');
    EXPECT_EQ(longopt_parse(&longopt_state, 3, argv2.data(), "qvd", nullptr, nullptr), -1);
    EXPECT_EQ(longopt_state.optind, 2);
    EXPECT_STREQ(argv2[1], "-d");
}

TEST(LongoptState, WithoutTableDoubleDashWordsAreShortOptions) {
    // Without a long table "--x" is the cluster "-x" after a first dash.
    check_cases({{{"--q"}, {"#0", "q", "#-1"}, 2, "", "prog: illegal option -- -\n"}}, "q", nullptr);
}

}  // namespace
