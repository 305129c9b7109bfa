// Output names, suffix kinds and the file-name helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "cli/file_open.h"
#include "cli/file_records.h"
#include "cli/naming.h"
#include "cli/run_state.h"
#include "kav1x_container.h"
#include "test_run.h"
#include "util/fname.h"

namespace {

struct OutputNaming : ::testing::Test {
    std::unique_ptr<test_run> t = std::make_unique<test_run>();
    // A fresh run, its file records reset for the settings the test has made.
    void fresh_run() { t = std::make_unique<test_run>(); }
    void fresh_records() { init_file_records(t->r); }
};

// ---------------------------------------------------------------- helpers

struct tail_case {
    const char *name;
    size_t offset;
};

// The tail starts after the last slash or backslash, or after a drive prefix when no separator
// follows: "c:x" gives 2 and "c:\x\y" gives 5. A name ending in a separator has an empty tail, so
// "dir/" gives 4, its full length.
TEST(FileNameHelpers, TailSkipsDriveAndLastSeparator) {
    const tail_case cases[] = {
        {"a.txt", 0}, {"dir/a.txt", 4}, {"a/b\\c", 4}, {"c:x", 2}, {"c:\\x\\y", 5}, {"dir/", 4}, {"", 0}, {"/", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fn_tail_offset(c.name), c.offset) << c.name;
        // Both sides are pointers, so this compares addresses: fn_tail must return a position
        // inside its argument, not a copy.
        EXPECT_EQ(fn_tail(c.name), c.name + c.offset) << c.name;
    }
    EXPECT_TRUE(fn_is_sep('/'));
    EXPECT_TRUE(fn_is_sep('\\'));
    // The colon is no separator, even though fn_tail_offset skips a drive prefix that ends in one.
    EXPECT_FALSE(fn_is_sep(':'));
}

struct dir_sep_case {
    const char *in;
    // True when the result should end in a separator, false when it should have none.
    bool add;
    const char *out;
};

// A run of trailing separators is reduced to one "/" or to nothing, so "dir//\" becomes "dir/" or
// "dir". Where a change would alter the meaning, the name is spared: "" and "c:" gain no
// separator, which would turn them into a root, and the roots "\" and "c:\" keep theirs.
TEST(FileNameHelpers, SetDirSep) {
    const dir_sep_case cases[] = {
        {"dir", true, "dir/"},   {"dir/", true, "dir/"}, {"dir\\", true, "dir/"}, {"dir//\\", true, "dir/"},
        {"dir//", false, "dir"}, {"a/b", true, "a/b/"},  {"///", true, "/"},      {"\\", true, "\\"},
        {"", true, ""},          {"c:", true, "c:"},     {"c:\\", true, "c:\\"},  {"c:dir\\\\", true, "c:dir/"},
        {"out//", true, "out/"},
    };
    for (const auto &c : cases) {
        // The edit happens in place and can lengthen the name by one character, as from "dir" to
        // "dir/", so the buffer needs spare room.
        char buf[64];
        strcpy(buf, c.in);
        fn_set_dir_sep(buf, c.add);
        EXPECT_STREQ(buf, c.out) << "'" << c.in << "' add=" << c.add;
    }
}

// fn_name_cmp orders names without regard to letter case and puts a prefix before the longer name.
// fn_same must not be replaced by it, because two files may differ in case alone.
TEST(FileNameHelpers, CaseBlindCompareButExactSameness) {
    EXPECT_EQ(fn_name_cmp("abc", "ABC"), 0);
    EXPECT_LT(fn_name_cmp("ABC", "abd"), 0);
    EXPECT_GT(fn_name_cmp("abd", "ABC"), 0);
    EXPECT_LT(fn_name_cmp("ab", "abc"), 0);
    // Letter case names different files on this system.
    EXPECT_FALSE(fn_same("a.txt", "A.TXT"));
    EXPECT_TRUE(fn_same("a.txt", "a.txt"));
    // An array and not a pointer to a literal, because fn_lower writes into its argument. It
    // lowers the directory part too.
    char name[] = "Dir/A.TXT";
    fn_lower(name);
    EXPECT_STREQ(name, "dir/a.txt");
}

struct kind_case {
    const char *name;
    // The suffix given with -S, or an empty string when there is none.
    const char *user_suffix;
    int kind;
};

TEST(FileNameHelpers, SuffixKinds) {
    const kind_case cases[] = {
        {"a.kav", "", SUFFIX_KAV},      {"A.KAV", "", SUFFIX_KAV},      {"b.kavp", "", SUFFIX_KAVP},
        {"c.jeb", "", SUFFIX_JEB},      {"x.tar", "", SUFFIX_TAR},      {"x.TeB", "", SUFFIX_TEB},
        {"t.tav", "", SUFFIX_TAV},      {".kav", "", SUFFIX_NONE},      {".kavp", "", SUFFIX_NONE},
        {"a.txt", "", SUFFIX_NONE},     {"akav", "", SUFFIX_NONE},      {"c:.kav", "", SUFFIX_NONE},
        {"u.lz9", ".lz9", SUFFIX_USER}, {"U.LZ9", ".lz9", SUFFIX_USER}, {".lz9", ".lz9", SUFFIX_NONE},
        {"c.kav", ".lz9", SUFFIX_KAV},  {"a.txt", ".lz9", SUFFIX_NONE}, {"x.tar", ".lz9", SUFFIX_TAR},
    };
    for (const auto &c : cases) {
        run_settings s;
        strcpy(s.suffix, c.user_suffix);
        EXPECT_EQ(fn_suffix_kind(s, c.name), c.kind) << c.name << " with -S '" << c.user_suffix << "'";
    }
}

struct clean_case {
    const char *in;
    bool stored;  // a stored name, which readers refuse with "." or ".."; else a path to store
    // The destination size includes the terminator: "abc" fits into 4 bytes but not into 3.
    size_t size;
    // When not negative, this is the number of separators left in the result, so "a/b/c" gives 2.
    // The failures are -1 for a result that does not fit, -2 for a refused ".." and -3 for a
    // refused ".".
    int result;
    const char *out;  // checked when result >= 0
};

TEST(FileNameHelpers, CleanPathAndStoredName) {
    const clean_case cases[] = {
        {"/a//b\\c", false, 256, 2, "a/b/c"},
        {"a/./b/../c", false, 256, 1, "a/c"},
        {"c:\\x", false, 256, 0, "x"},
        {"a/../../b", false, 256, 0, "b"},
        {".", false, 256, 0, ""},
        {"/", false, 256, 0, ""},
        {"../../x", false, 256, 0, "x"},
        {"a/b/..", false, 256, 0, "a"},
        {"a/../b", true, 256, -1, ""},
        {"a/./b", true, 256, -1, ""},
        {"./a", true, 256, -1, ""},
        {"..", true, 256, -1, ""},
        {"d/a.txt", true, 256, 1, "d/a.txt"},
        {"/d//a.txt", true, 256, 1, "d/a.txt"},
        {"abc", false, 4, 0, "abc"},
        {"abc", false, 3, -1, ""},
        {"ab/c", false, 4, -1, ""},
        {"ab/c/..", false, 4, 0, "ab"},  // every write stays inside the 4 bytes
        {"abc", true, 3, -1, ""},
    };
    for (const auto &c : cases) {
        char buf[256];
        memset(buf, 'X', sizeof buf);
        int r = c.stored ? kav_clean_name(c.in, buf, c.size) : kav_clean_path(c.in, buf, c.size);
        EXPECT_EQ(r, c.result) << c.in << (c.stored ? " stored" : " path") << " size " << c.size;
        EXPECT_STREQ(buf, c.out) << c.in;
        if (c.size < sizeof buf) {
            EXPECT_EQ(buf[c.size], 'X') << c.in << ": write beyond the destination";
        }
    }
}

struct sanitize_case {
    const char *in;
    const char *out;
};

TEST(FileNameHelpers, SanitizeReplacesReservedCharacters) {
    const sanitize_case cases[] = {
        {"what?.txt", "what_.txt"}, {"a|b<c>d\"e:f?g*h", "a_b_c_d_e_f_g_h"},
        {"c:a?b", "c:a_b"},         {"dir:x/y", "dir_x/y"},
        {"plain.txt", "plain.txt"}, {"con", "con"},
        {"nul.txt", "nul.txt"},     {"dir/", "dir/"},
    };
    for (const auto &c : cases) {
        char r[SANITIZED_SIZE];
        ASSERT_TRUE(fn_sanitize_name(c.in, r)) << c.in;
        EXPECT_STREQ(r, c.out) << c.in;
    }
}

// No name is a device by its spelling here, and the test is not fooled by
// what happens to lie in the current directory.
TEST(FileNameHelpers, SanitizeIgnoresDevicesInCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/dev"), 0);
    char r1[SANITIZED_SIZE], r2[SANITIZED_SIZE];
    std::string s1 = fn_sanitize_name("out/null", r1) ? r1 : "(none)";
    std::string s2 = fn_sanitize_name("tty", r2) ? r2 : "(none)";
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(s1, "out/null");
    EXPECT_EQ(s2, "tty");
}

// ---------------------------------------------------------------- refusing compressed inputs

struct refuse_case {
    const char *name;
    const char *user_suffix;
    int force;
    bool to_stdout;
    bool ok;
    const char *err;
};

TEST_F(OutputNaming, CheckInputSuffix) {
    const refuse_case cases[] = {
        {"b.kav", "", 0, false, false, "kavp: b.kav: warning: already has .kav suffix -- unchanged\n"},
        {"b.KAVP", "", 0, false, false, "kavp: b.KAVP: warning: already has .kavp suffix -- unchanged\n"},
        {"c.jeb", "", 0, false, false, "kavp: c.jeb: warning: already has .jeb suffix -- unchanged\n"},
        {"t.tav", "", 0, false, false, "kavp: t.tav: warning: already has .tav suffix -- unchanged\n"},
        {"b.lz9", ".lz9", 0, false, false, "kavp: b.lz9: warning: already has user suffix -- unchanged\n"},
        {"c.kav", ".lz9", 0, false, false, "kavp: c.kav: warning: already has .kav suffix -- unchanged\n"},
        {"b.kav", "", 1, false, false, "kavp: b.kav: warning: already has .kav suffix -- unchanged\n"},
        {"b.kav", "", 2, false, true, ""},
        {"b.kav", "", 0, true, true, ""},
        {".kav", "", 0, false, true, ""},
        {"x.tar", "", 0, false, true, ""},
        {"x.teb", "", 0, false, true, ""},
        {"a.txt", "", 0, false, true, ""},
    };
    for (const auto &c : cases) {
        fresh_run();
        strcpy(t->s.suffix, c.user_suffix);
        t->s.force = c.force;
        t->s.to_stdout = c.to_stdout;
        strcpy(t->r.fi.name, c.name);
        ::testing::internal::CaptureStderr();
        bool ok = check_input_suffix(t->r, t->r.fi.name);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(t->r.exit_code, c.ok ? 0 : 2) << c.name;
    }
}

// ---------------------------------------------------------------- building output names

struct name_case {
    const char *label;
    int cmd;
    const char *input;     // the input record's name
    const char *stored;    // stored name in the member header ("" none)
    const char *out_path;  // -p (null: not given)
    const char *suffix;    // -S as stored ("" none)
    const char *out_name;  // -o (null: not given)
    int force;
    int name;  // t->s.name
    int path;  // t->s.path
    int in_stdin;
    bool ok;
    const char *expect;  // t->r.fo.name afterwards
    const char *err;     // everything written to standard error
};

constexpr int C = CMD_COMPRESS, D = CMD_DECOMPRESS, T = CMD_TEST, L = CMD_LIST;

// When compressing, the suffix is added to the whole name, except that a .tar name is first cut at
// the first dot of its last component: "d.1/x.y.TAR" becomes "d.1/x.tav", and the dot in the
// directory does not count. When decompressing, a stored name is preferred unless -n is given;
// otherwise the input's suffix is removed, with .tav turning into .tar and an unknown one gaining
// .raw. The directory comes from -p if given, else from the input. A name given with -o is taken
// untouched.
const name_case name_cases[] = {
    // compressing
    {"plain", C, "a.txt", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "a.txt.kav", ""},
    {"case kept", C, "Dir/A.TXT", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "Dir/A.TXT.kav", ""},
    {"-p dir", C, "Dir/a.txt", "", "out", "", nullptr, 0, -1, 0, 0, true, "out/a.txt.kav", ""},
    {"-p dir//", C, "Dir/a.txt", "", "out//", "", nullptr, 0, -1, 0, 0, true, "out/a.txt.kav", ""},
    {"-p dir backslash", C, "Dir/a.txt", "", "out\\", "", nullptr, 0, -1, 0, 0, true, "out/a.txt.kav", ""},
    {"empty -p", C, "Dir/a.txt", "", "", "", nullptr, 0, -1, 0, 0, true, "a.txt.kav", ""},
    {"-S", C, "a.txt", "", nullptr, ".lz9", nullptr, 0, -1, 0, 0, true, "a.txt.lz9", ""},
    {"tar", C, "x.tar", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "x.tav", ""},
    {"tar two dots", C, "x.y.tar", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "x.tav", ""},
    {"tar in dir", C, "d.1/x.y.TAR", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "d.1/x.tav", ""},
    {"tar -S", C, "x.tar", "", nullptr, ".lz9", nullptr, 0, -1, 0, 0, true, "x.lz9", ""},
    {"teb", C, "x.teb", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "x.teb.kav", ""},
    {"forced kav", C, "b.kav", "", nullptr, "", nullptr, 2, -1, 0, 0, true, "b.kav.kav", ""},
    {"dot kav", C, ".kav", "", nullptr, "", nullptr, 0, -1, 0, 0, true, ".kav.kav", ""},
    {"drive-like prefix", C, "c:a.txt", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "c:a.txt.kav", ""},
    {"question mark", C, "what?.txt", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "what_.txt.kav",
     "kavp: what?.txt.kav: warning: renaming output file to match OS conventions\n"},
    {"device name", C, "con", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "con.kav", ""},
    {"-o kept as given", C, "a.txt", "", nullptr, "", "Out?.KAV", 0, -1, 0, 0, true, "Out?.KAV", ""},

    // decompressing, stored name used
    {"stored name", D, "x/any.kav", "a.txt", nullptr, "", nullptr, 0, -1, 0, 0, true, "x/a.txt", ""},
    {"stored path -P", D, "x/any.kav", "d/a.txt", nullptr, "", nullptr, 0, 1, 1, 0, true, "x/d/a.txt", ""},
    {"stored path, no -P", D, "x/any.kav", "d/a.txt", nullptr, "", nullptr, 0, -1, 0, 0, true, "x/a.txt", ""},
    {"stored name -p", D, "in/x.kav", "a.txt", "out", "", nullptr, 0, -1, 0, 0, true, "out/a.txt", ""},
    {"stored name -N", D, "x.kav", "B.txt", nullptr, "", nullptr, 0, 1, 0, 0, true, "B.txt", ""},
    {"stored device name", D, "x.kav", "nul", nullptr, "", nullptr, 0, -1, 0, 0, true, "nul", ""},
    {"stored name renamed", D, "x.kav", "a*b", nullptr, "", nullptr, 0, -1, 0, 0, true, "a_b",
     "kavp: a*b: warning: renaming output file to match OS conventions\n"},

    // decompressing by suffix (-n)
    {"-n kav", D, "x/a.txt.kav", "a.txt", nullptr, "", nullptr, 0, 0, 0, 0, true, "x/a.txt", ""},
    {"-n KAV", D, "B.KAV", "a.txt", nullptr, "", nullptr, 0, 0, 0, 0, true, "B", ""},
    {"-n kavp", D, "b.kavp", "", nullptr, "", nullptr, 0, 0, 0, 0, true, "b", ""},
    {"no stored name", D, "b.kav", "", nullptr, "", nullptr, 0, -1, 0, 0, true, "b", ""},
    {"-n jeb", D, "c.jeb", "", nullptr, "", nullptr, 0, 0, 0, 0, true, "c", ""},
    {"-n tav", D, "t.tav", "", nullptr, "", nullptr, 0, 0, 0, 0, true, "t.tar", ""},
    {"-n -S", D, "u.lz9", "", nullptr, ".lz9", nullptr, 0, 0, 0, 0, true, "u", ""},
    {"-n -p", D, "in/a.txt.kav", "", "out", "", nullptr, 0, 0, 0, 0, true, "out/a.txt", ""},
    {"unknown suffix", D, "v.bin", "", nullptr, "", nullptr, 0, 0, 0, 0, false, "v.bin.raw",
     "kavp: v.bin: unknown suffix -- ignored\n"},
    {"unknown suffix -ff", D, "v.bin", "", nullptr, "", nullptr, 2, 0, 0, 0, true, "v.bin.raw", ""},
    {"unknown suffix test", T, "v.bin", "", nullptr, "", nullptr, 0, 0, 0, 0, true, "v.bin.raw", ""},
    {"unknown suffix list", L, "v.bin", "", nullptr, "", nullptr, 0, 0, 0, 0, true, "v.bin.raw", ""},

    // standard input
    {"stdin, stored", D, "<stdin>", "a.txt", "out", "", nullptr, 0, -1, 0, 1, true, "out/a.txt", ""},
    {"stdin, none", D, "<stdin>", "", "out", "", nullptr, 0, -1, 0, 1, false, "<unknown>",
     "kavp: <stdin>: can't determine name of output file (try option `-N')\n"},
    {"stdin, none, -N", D, "<stdin>", "", "out", "", nullptr, 0, 1, 0, 1, false, "<unknown>",
     "kavp: <stdin>: can't determine name of output file (use option `-o')\n"},
    {"stdin, none, -ff", D, "<stdin>", "", "out", "", nullptr, 2, -1, 0, 1, true, "out/kavp.raw",
     "kavp: <stdin>: warning: can't determine name of output file -- using default\n"},
    {"stdin, none, test", T, "<stdin>", "", "", "", nullptr, 0, -1, 0, 1, true, "kavp.raw",
     "kavp: <stdin>: warning: can't determine name of output file -- using default\n"},

    // stored names that did not go through cleaning stay inside the output directory
    {"hostile dotdot", D, "x/any.kav", "../evil", nullptr, "", nullptr, 0, 1, 1, 0, false, "<unknown>",
     "kavp: x/any.kav: can't determine name of output file (use option `-o')\n"},
    {"hostile dotdot tail", D, "x/any.kav", "a/..", nullptr, "", nullptr, 0, -1, 0, 0, false, "<unknown>",
     "kavp: x/any.kav: can't determine name of output file (try option `-N')\n"},
    {"hostile absolute", D, "x/any.kav", "/etc/evil", nullptr, "", nullptr, 0, 1, 1, 0, true, "x/etc/evil", ""},
    {"hostile drive", D, "x/any.kav", "c:\\win\\evil", nullptr, "", nullptr, 0, 1, 1, 0, true, "x/win/evil", ""},
    {"hostile dot", D, "x/any.kav", "./evil", "out", "", nullptr, 0, 1, 1, 0, false, "<unknown>",
     "kavp: x/any.kav: can't determine name of output file (use option `-o')\n"},
    {"hostile separator only", D, "x/any.kav", "//", nullptr, "", nullptr, 2, 1, 1, 0, true, "x/kavp.raw",
     "kavp: x/any.kav: warning: can't determine name of output file -- using default\n"},
};

TEST_F(OutputNaming, MakeOutputNameTable) {
    for (const auto &c : name_cases) {
        fresh_run();
        t->s.cmd = c.cmd;
        t->s.output_path = c.out_path;
        t->s.output_name = c.out_name;
        strcpy(t->s.suffix, c.suffix);
        t->s.force = c.force;
        t->s.name = c.name;
        t->s.path = c.path;
        t->s.from_stdin = c.in_stdin;
        t->s.file = 1;
        fresh_records();
        strcpy(t->r.fi.name, c.input);
        kav_header h{};
        strcpy(h.name, c.stored);
        ::testing::internal::CaptureStderr();
        bool ok = make_output_name(t->r, c.cmd == C ? nullptr : &h);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.label;
        EXPECT_STREQ(t->r.fo.name, c.expect) << c.label;
        EXPECT_EQ(err, c.err) << c.label;
    }
}

TEST_F(OutputNaming, UnknownSuffixReportedOncePerInput) {
    t->s.cmd = CMD_DECOMPRESS;
    t->s.name = 0;
    t->s.file = 1;
    strcpy(t->r.fi.name, "v.bin");
    kav_header h{};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(make_output_name(t->r, &h));
    EXPECT_FALSE(make_output_name(t->r, &h));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kavp: v.bin: unknown suffix -- ignored\n");
}

TEST_F(OutputNaming, LengthLimits) {
    t->s.cmd = CMD_COMPRESS;
    t->s.file = 1;
    // 507 characters plus ".kav" is the longest name that may be built.
    std::string ok_name(507, 'a');
    strcpy(t->r.fi.name, ok_name.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(make_output_name(t->r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(strlen(t->r.fo.name), 511u);

    std::string long_name(508, 'a');
    strcpy(t->r.fi.name, long_name.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(make_output_name(t->r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kavp: " + long_name + ".kav: name too long (use option `-o')\n");

    // The directory and the input's last component already reach the limit.
    std::string dir(500, 'd');
    t->s.output_path = dir.c_str();
    strcpy(t->r.fi.name, "in/abcdefghijk");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(make_output_name(t->r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kavp: " + dir + "/abcdefghijk: name too long (use option `-o')\n");
}

}  // namespace
