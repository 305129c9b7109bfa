// What a newcomer reads carries no placeholder: the screens the program
// prints, the README, the man page and the completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "run_kavp.h"
#include "scratch_files.h"

namespace {

// A placeholder is a text looked for without regard to case; a word stands
// alone (no letter, digit or '_' on either side).
struct placeholder {
    const char *what;
    std::string_view text;
    bool word;
};

constexpr std::array<placeholder, 17> PLACEHOLDERS = {{
    {"a reserved example domain", "example.org", true},
    {"a reserved example domain", "example.com", true},
    {"a reserved example domain", "example.net", true},
    {"a reserved top-level domain", ".invalid", true},
    {"a reserved top-level domain", ".localhost", true},
    {"an unfinished-work mark", "todo", true},
    {"an unfinished-work mark", "fixme", true},
    {"an unfinished-work mark", "xxx", true},
    {"an unfinished-work mark", "tbd", true},
    {"filler text", "lorem ipsum", false},
    {"a name to fill in", "your name", true},
    {"a name to fill in", "your_name", true},
    {"a name to fill in", "your-name", true},
    {"a name to fill in", "your email", true},
    {"an address to fill in", "you@", false},
    {"an address to fill in", "user@host", false},
    {"an address to fill in", "name@domain", false},
}};

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Where `p` stands in `text`, or npos.
size_t find_placeholder(const std::string &text, const placeholder &p) {
    std::string lower(text.size(), '\0');
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    for (size_t at = lower.find(p.text); at != std::string::npos; at = lower.find(p.text, at + 1)) {
        const size_t end = at + p.text.size();
        const bool alone = (at == 0 || !word_char(lower[at - 1]) || !word_char(p.text.front())) &&
                           (end == lower.size() || !word_char(lower[end]));
        if (!p.word || alone) return at;
    }
    return std::string::npos;
}

void expect_no_placeholder(const std::string &source, const std::string &text) {
    ASSERT_FALSE(text.empty()) << source << " is empty";
    for (const placeholder &p : PLACEHOLDERS) {
        const size_t at = find_placeholder(text, p);
        EXPECT_EQ(at, std::string::npos) << source << " carries " << p.what << ": "
                                         << (at != std::string::npos ? text.substr(at, p.text.size()) : "");
    }
}

// The search itself, on texts with and without placeholders.
TEST(Placeholders, SearchFindsWordsOnly) {
    struct search_case {
        const char *text;
        std::string_view needle;
        bool word;
        bool found;
    };
    const search_case cases[] = {
        {"at https://kavp.example.org/", "example.org", true, true},
        {"see EXAMPLE.ORG.", "example.org", true, true},
        {"counterexample.org", "example.org", true, false},
        {"TODO: finish", "todo", true, true},
        {"mktemp kavp.XXXXXX", "xxx", true, false},
        {"todos", "todo", true, false},
        {"host.invalid/x", ".invalid", true, true},
        {"mail you@somewhere", "you@", false, true},
    };
    for (const search_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_placeholder(c.text, {"", c.needle, c.word}) != std::string::npos, c.found);
    }
}

TEST(Placeholders, NoneInTheScreens) {
    // The screens go to the info stream (standard error here); --help and
    // --version to standard output; a usage error ends with the usage line.
    const std::vector<std::vector<std::string>> screens = {{"-h"},     {"-L"},        {"-V"}, {"-I"},
                                                           {"--help"}, {"--version"}, {"-S"}};
    for (const auto &args : screens) {
        SCOPED_TRACE(args[0]);
        run_result r = run_kavp(args, {.stdin_devnull = true});
        EXPECT_NO_FATAL_FAILURE(expect_no_placeholder("kavp " + args[0], r.out + r.err));
    }
}

TEST(Placeholders, NoneInTheDocuments) {
    for (const char *doc : {"README.md", "docs/kavp.1", "completion/kavp.bash"}) {
        SCOPED_TRACE(doc);
        expect_no_placeholder(doc, read_whole(std::string(KAVP_SOURCE_DIR) + "/" + doc));
    }
}

}  // namespace
