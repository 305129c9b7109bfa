// Names shown on a terminal: every control (C0, DEL, C1) and every byte that is
// not part of strict UTF-8 becomes '?', one for each such byte or control;
// valid characters pass unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/shown_name.h"

namespace {

struct shown_case {
    const char *label;
    std::string raw, shown;
};

TEST(NameOnTerminal, Table) {
    const shown_case cases[] = {
        {"plain", "a.txt", "a.txt"},
        {"C0 and DEL",
         "a\x1b[2J\x07\x7f"
         "b",
         "a?[2J??b"},
        {"two-byte letter", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three- and four-byte characters", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"U+00A0, the first after C1", "\xc2\xa0", "\xc2\xa0"},
        {"CSI as one byte",
         "x\x9b"
         "31m",
         "x?31m"},
        {"OSC and ST as single bytes",
         "\x9d"
         "0;t\x9c",
         "?0;t?"},
        {"CSI as UTF-8 U+009B",
         "x\xc2\x9b"
         "31m",
         "x?31m"},
        {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", "??"},
        {"overlong CSI",
         "\xc0\x9b"
         "1m",
         "??1m"},
        {"overlong slash in three bytes", "\xe0\x80\xaf", "???"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"F5 and FF never begin a character", "\xf5\xff", "??"},
        {"cut short before the end", "\xe2\x82", "??"},
        {"cut short by an ASCII byte",
         "\xe2\x82"
         "a",
         "??a"},
        {"lone continuation bytes", "\x80\xbf", "??"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(std::string(name_on_terminal(c.raw.c_str()).text.data()), c.shown);
    }
}

TEST(NameOnTerminal, PipesAndFilesGetTheBytesUnchanged) {
    const std::string raw =
        "x\x1b\x9b\xc2\x9b\xc0\x9b"
        "caf\xc3\xa9";
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(name_on(f, raw.c_str()).text.data()), raw);
    fclose(f);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *w = fdopen(p[1], "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(name_on(w, raw.c_str()).text.data()), raw);
    fclose(w);
    close(p[0]);
}

}  // namespace
