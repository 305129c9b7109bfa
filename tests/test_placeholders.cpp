// What a newcomer reads carries no placeholder: the screens the program
// prints, the README, the man page and the completion.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "run_kavp.h"
#include "scratch_files.h"

namespace {

struct placeholder {
    const char *what;
    std::regex pattern;
};

const std::vector<placeholder> &placeholders() {
    static const std::vector<placeholder> list = {
        {"a reserved example domain", std::regex(R"(\bexample\.(org|com|net)\b)", std::regex::icase)},
        {"a reserved top-level domain", std::regex(R"([a-z0-9-]\.(invalid|localhost)\b)", std::regex::icase)},
        {"an unfinished-work mark", std::regex(R"(\b(TODO|FIXME|XXX|TBD)\b)")},
        {"filler text", std::regex(R"(\blorem ipsum\b)", std::regex::icase)},
        {"a name to fill in", std::regex(R"(\byour[ _-]?(name|email|company)\b)", std::regex::icase)},
        {"an address to fill in", std::regex(R"(\b(you|user|name)@(host|domain|example)\b)", std::regex::icase)},
    };
    return list;
}

void expect_no_placeholder(const std::string &source, const std::string &text) {
    ASSERT_FALSE(text.empty()) << source << " is empty";
    for (const placeholder &p : placeholders()) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, p.pattern)) << source << " carries " << p.what << ": " << m.str();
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
