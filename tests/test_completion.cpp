// Bash completion: the completion function driven as readline drives it, on
// a tree of awkward names, and a real interactive bash on a terminal typing
// a Tab, so that what reaches the program is checked as one argument each.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

// SetUp tests this same path before a test body runs, and both the scripted and the interactive
// shells are started from it, so PATH never decides which bash is used.
constexpr const char *BASH = "/bin/bash";
const std::string COMPLETION = KAVP_SOURCE_DIR "/completion/kavp.bash";

// A word quoted for bash, whatever it holds.
std::string sh_quote(const std::string &s) {
    // Nothing is special between single quotes except the quote itself, so that one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word
    // becomes '', which still counts as a word in the COMP_WORDS array.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A final newline adds no empty element: "a\nb\n" gives two lines and an empty text gives none. A
// '\r' before the newline stays in the line, so the terminal test removes it itself.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class Completion : public ::testing::Test {
  protected:
    scratch_dir dir;

    void SetUp() override {
        // Skipping or failing an ASSERT in SetUp keeps the test body from running, so the bodies
        // can rely on bash being there and on the tree below being complete.
        if (access(BASH, X_OK) != 0) GTEST_SKIP() << "bash is not installed: the completion is not tested";
        ASSERT_FALSE(dir.path.empty());
        // The names cover a blank, both kinds of quote, letters outside ASCII, a ':' that readline
        // splits words at, an upper-case extension and a leading dash that looks like an option.
        // The lists of expected candidates depend on this exact set, so a new file here changes
        // them.
        for (const char *f : {"my file.txt", "it's \"q\".txt", "ünï code.txt", "a:b.txt", "a.kav", "B.KAV", "b.txt",
                              "x.tav", "c.lz9", "-dash.txt"})
            put_file(dir / f, "");
        fs::create_directory(dir / "sub");
        put_file(dir / "sub/inner.kav", "");
        put_file(dir / "sub/inner.txt", "");
    }

    // Calls the completion function as readline would for the line typed up
    // to the cursor, split into `words` by COMP_WORDBREAKS; the candidates,
    // sorted.
    std::vector<std::string> complete(const std::string &line, const std::vector<std::string> &words) {
        // Bash fills the COMP_ variables itself when a Tab is typed; here the script sets them by
        // hand and calls _kavp directly, so no terminal is needed.
        std::string script = "source " + sh_quote(COMPLETION) + "\nCOMP_WORDS=(";
        for (const std::string &w : words) script += sh_quote(w) + " ";
        // The last word is the one being completed, so `words` must not be empty, and a line
        // ending in a blank needs an explicit "" as its last word. The test on the size of
        // COMPREPLY is needed because printf without arguments still prints one empty line, which
        // would read as a candidate.
        script +=
            ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE=" + sh_quote(line) +
            "\nCOMP_POINT=${#COMP_LINE}\n_kavp\nif ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n";
        run_opts o;
        o.program = BASH;
        o.cwd = dir.path;
        o.stdin_devnull = true;
        // A UTF-8 locale makes bash count ü as one character, so ${#COMP_LINE} is 7 for "kavp ün"
        // although the line holds 8 bytes.
        o.env_set = {{"LC_ALL", "C.UTF-8"}, {"HOME", dir.path}};
        // Without the two flags the start files of the machine could define other completions or
        // print text, and the result would depend on who runs the test.
        run_result r = run_kavp({"--norc", "--noprofile", "-c", script}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        // Anything written to stderr would land in the middle of the line a user is typing, so a
        // message counts as a failure even when the candidates are right.
        EXPECT_EQ(r.err, "");
        std::vector<std::string> got = lines_of(r.out);
        std::sort(got.begin(), got.end());
        return got;
    }
};

// The prefix repeats what was typed before an attached value: "-T" with 6 and 60 gives -T6 and
// -T60.
std::vector<std::string> numbers(const std::string &prefix, std::initializer_list<int> values) {
    std::vector<std::string> out;
    for (int v : values) out.push_back(prefix + std::to_string(v));
    return out;
}

TEST_F(Completion, OffersWholeNamesAndOptionValues) {
    const std::vector<std::string> all = {"-dash.txt",      "B.KAV",       "a.kav", "a:b.txt", "b.txt",       "c.lz9",
                                          "it's \"q\".txt", "my file.txt", "sub",   "x.tav",   "ünï code.txt"};
    // A directory readline sees whole goes without a slash: readline adds the one it shows.
    const std::vector<std::string> containers = {"B.KAV", "a.kav", "sub", "x.tav"};
    struct completion_case {
        std::string line;                // typed up to the cursor
        std::vector<std::string> words;  // as readline splits it (COMP_WORDS)
        std::vector<std::string> offered;
    };
    const std::vector<completion_case> cases = {
        // Names with blanks, quotes and other letters: one candidate each.
        {"kavp my", {"kavp", "my"}, {"my file.txt"}},
        {"kavp 'my f", {"kavp", "'my f"}, {"my file.txt"}},
        {"kavp my\\ f", {"kavp", "my\\ f"}, {"my file.txt"}},
        {"kavp \"it", {"kavp", "\"it"}, {"it's \"q\".txt"}},
        {"kavp it\\'s\\ \\\"", {"kavp", "it\\'s\\ \\\""}, {"it's \"q\".txt"}},
        {"kavp ün", {"kavp", "ün"}, {"ünï code.txt"}},
        // Readline replaces only what follows a ':' or '='.
        {"kavp a:", {"kavp", "a", ":"}, {"b.txt"}},
        {"kavp a:b", {"kavp", "a", ":", "b"}, {"b.txt"}},
        {"kavp --output=", {"kavp", "--output", "="}, all},
        {"kavp --output=my", {"kavp", "--output", "=", "my"}, {"my file.txt"}},
        {"kavp --outp=my", {"kavp", "--outp", "=", "my"}, {"my file.txt"}},
        {"kavp --output my", {"kavp", "--output", "my"}, {"my file.txt"}},
        {"kavp --output='my f", {"kavp", "--output", "=", "'my f"}, {"my file.txt"}},
        {"kavp --path=", {"kavp", "--path", "="}, {"sub"}},
        {"kavp --path s", {"kavp", "--path", "s"}, {"sub"}},
        {"kavp --filter=",
         {"kavp", "--filter", "="},
         numbers("", {1, 10, 11, 12, 13, 14, 15, 16, 2, 3, 4, 5, 6, 7, 8, 9})},
        {"kavp --filter=1", {"kavp", "--filter", "=", "1"}, numbers("", {1, 10, 11, 12, 13, 14, 15, 16})},
        {"kavp --ls=", {"kavp", "--ls", "="}, {"F", "FG", "FGQ", "FQ", "G", "GQ", "Q"}},
        {"kavp --ls=Q", {"kavp", "--ls", "=", "Q"}, {"Q", "QF", "QFG", "QG"}},
        {"kavp --ls=X", {"kavp", "--ls", "=", "X"}, {}},
        {"kavp --ls=FF", {"kavp", "--ls", "=", "FF"}, {}},
        {"kavp --threads=6", {"kavp", "--threads", "=", "6"}, numbers("", {6, 60, 61, 62, 63, 64})},
        {"kavp --suffix=", {"kavp", "--suffix", "="}, {}},
        // Values attached to short options.
        {"kavp -omy", {"kavp", "-omy"}, {"-omy file.txt"}},
        {"kavp -9vomy", {"kavp", "-9vomy"}, {"-9vomy file.txt"}},
        {"kavp -o my", {"kavp", "-o", "my"}, {"my file.txt"}},
        {"kavp -ps", {"kavp", "-ps"}, {"-psub/"}},
        {"kavp -T6", {"kavp", "-T6"}, numbers("-T", {6, 60, 61, 62, 63, 64})},
        {"kavp -S.l", {"kavp", "-S.l"}, {}},
        {"kavp -S .l", {"kavp", "-S", ".l"}, {}},
        // Option names.
        {"kavp --thr", {"kavp", "--thr"}, {"--threads="}},
        {"kavp --ou", {"kavp", "--ou"}, {"--output="}},
        {"kavp --ve", {"kavp", "--ve"}, {"--verbose", "--version"}},
        {"kavp --no-c", {"kavp", "--no-c"}, {"--no-checksum", "--no-color"}},
        {"unkavp --no-c", {"unkavp", "--no-c"}, {"--no-checksum", "--no-color"}},
        // Containers for the commands that read them, anything otherwise.
        {"kavp -d ", {"kavp", "-d", ""}, containers},
        {"kavp -t -v ", {"kavp", "-t", "-v", ""}, containers},
        {"kavp --list ", {"kavp", "--list", ""}, containers},
        {"kavp --lis ", {"kavp", "--lis", ""}, containers},
        {"kavp -dc a", {"kavp", "-dc", "a"}, {"a.kav"}},
        {"unkavp ", {"unkavp", ""}, containers},
        {"./build/unkavp ", {"./build/unkavp", ""}, containers},
        {"kavp -S lz9 -d ", {"kavp", "-S", "lz9", "-d", ""}, {"B.KAV", "a.kav", "c.lz9", "sub", "x.tav"}},
        {"kavp -x sub/", {"kavp", "-x", "sub/"}, {"sub/inner.kav"}},
        {"kavp ", {"kavp", ""}, all},
        {"kavp -9 -o ", {"kavp", "-9", "-o", ""}, all},
        {"kavp -d -o ", {"kavp", "-d", "-o", ""}, all},
        {"kavp -- -", {"kavp", "--", "-"}, {"-dash.txt"}},
        {"kavp > my", {"kavp", ">", "my"}, {"my file.txt"}},
    };
    for (const completion_case &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> expected = c.offered;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(complete(c.line, c.words), expected);
    }
}

TEST_F(Completion, IsRegisteredForBothNames) {
    run_opts o;
    o.program = BASH;
    o.stdin_devnull = true;
    // complete -p prints a registration as the command that would create it, in the order of the
    // names given, and fails for a name that has none. No file is completed here, so the working
    // directory is left alone.
    run_result r =
        run_kavp({"--norc", "--noprofile", "-c", "source " + sh_quote(COMPLETION) + "; complete -p kavp unkavp"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "complete -F _kavp kavp\ncomplete -F _kavp unkavp\n");
}

// Every long option of the program is offered, those with a value as
// --name= (an optional value: both forms), and nothing else.
TEST_F(Completion, OffersEveryLongOptionOfTheProgram) {
    std::set<std::string> expected;
    for (const long_option *o = main_long_options; o->name != nullptr; o++) {
        // has_arg is masked before it is compared, so other bits set in it do not disturb the
        // choice between the three kinds of argument.
        const int arg = o->has_arg & LONGOPT_ARG_MASK;
        const std::string name = std::string("--") + o->name;
        // The two conditions overlap on purpose: an optional value passes both and adds two
        // entries, a required one adds just the form with '=', and an option without a value just
        // the bare name.
        if (arg != LONGOPT_REQUIRED_ARG) expected.insert(name);
        if (arg != LONGOPT_NO_ARG) expected.insert(name + "=");
    }
    std::vector<std::string> offered = complete("kavp --", {"kavp", "--"});
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), expected);
}

// Every long option the man page documents is offered, and nothing else.
TEST_F(Completion, OffersTheLongOptionsOfTheManPage) {
    std::set<std::string> documented;
    const std::string page = read_whole(KAVP_SOURCE_DIR "/docs/kavp.1");
    // Bold names in tagged paragraphs: \fB\-\-name, each '-' in it written \-.
    const std::string bold = "\\fB\\-\\-";
    // True while the line in hand directly follows a .TP line, which is where man markup puts the
    // tag. Bold option names in running text are therefore not collected.
    bool tagged = false;
    for (const std::string &line : lines_of(page)) {
        // On other lines the search starts at npos and the loop is never entered. On a tag line
        // such as \fB\-k\fR, \fB\-\-keep\fR the short option is passed over, because `bold` asks
        // for two dashes, and --keep is found.
        for (size_t at = tagged ? line.find(bold) : std::string::npos; at != std::string::npos;
             at = line.find(bold, at + 1)) {
            std::string name = "--";
            for (size_t i = at + bold.size(); i < line.size(); i++) {
                // An escaped dash takes two characters of the page but gives one in the name,
                // hence the extra i++: no\-color is read as no-color. At the end of a line
                // compare() sees a shorter piece and reports a difference, so nothing is read
                // beyond it.
                if (line.compare(i, 2, "\\-") == 0) {
                    name += '-';
                    i++;
                } else if (std::islower(static_cast<unsigned char>(line[i])) ||
                           std::isdigit(static_cast<unsigned char>(line[i]))) {
                    name += line[i];
                } else {
                    break;
                }
            }
            documented.insert(name);
        }
        // Set after the line has been searched, so that it applies to the next line alone.
        tagged = line == ".TP";
    }
    // A page that could not be read, or whose markup no longer fits the search, stops here with a
    // clear count instead of a long difference between two sets.
    ASSERT_GE(documented.size(), 35u);
    std::set<std::string> offered;
    for (std::string o : complete("kavp --", {"kavp", "--"})) {
        // An option with an optional value is offered both as --name and as --name=. Without its
        // '=' the second falls together with the first in the set, as the page names the option
        // once.
        if (!o.empty() && o.back() == '=') o.pop_back();
        offered.insert(o);
    }
    EXPECT_EQ(offered, documented);
}

// ---------------------------------------------------------------------------
// A real interactive bash on a terminal: the keys typed, then what the shell
// passed to a function standing in for the program, one <argument> each.

std::string type_into_bash(const std::string &cwd, const std::string &rcfile, const std::string &keys) {
    // The terminal is wide so that the short lines typed here are not wrapped by readline, which
    // would break up the output that is searched later.
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 200;
    int master = -1;
    // The child gets the other end of the terminal as stdin, stdout and stderr, and as its
    // controlling terminal; an interactive bash needs that to edit lines and react to a Tab.
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        // The child is a copy of the test program, so it leaves through _exit on failure: a normal
        // return would go on running tests in a second process.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        const std::string home = "HOME=" + cwd;
        // This replaces the whole environment. INPUTRC keeps personal key bindings away, HISTFILE
        // the user's history, and the dumb terminal type most control sequences.
        const char *env[] = {
            "TERM=dumb",  "LC_ALL=C.UTF-8", "INPUTRC=/dev/null", "HISTFILE=/dev/null", "PATH=/usr/bin:/bin",
            home.c_str(), nullptr};
        execle(BASH, BASH, "--noprofile", "--rcfile", rcfile.c_str(), "-i", nullptr, env);
        _exit(127);
    }
    // The first newline runs the completed command, and exit then ends the shell, which is what
    // ends the read loop below. The keys go out at once and wait in the terminal until bash reads
    // them.
    const std::string input = keys + "\nexit\n";
    if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "write failed";
    std::string out;
    // One deadline for the whole session: the time left is worked out again before every poll, so
    // a shell that keeps printing cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{master, POLLIN, 0};
        // The shell is killed before leaving the loop, otherwise waitpid below could wait forever.
        // The added text shows up in the failure message of the test.
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            kill(pid, SIGKILL);
            out += "\n(timed out)";
            break;
        }
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the shell has gone
        out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST_F(Completion, InteractiveShellPassesOneArgumentPerName) {
    fs::create_directory(dir / "out dir");
    const std::string rc = dir / "rc.bash";
    put_file(rc, "PS1='$ '\nbind 'set enable-bracketed-paste off' 2>/dev/null\nsource " + sh_quote(COMPLETION) +
                     "\nshow() { printf '@@'; printf '<%s>' \"$@\"; printf '\\n'; }\n"
                     "kavp() { show \"$@\"; }\nunkavp() { show \"$@\"; }\n");
    struct typed_case {
        std::string keys;
        std::string args;
    };
    const typed_case cases[] = {
        {"kavp my\t", "<my file.txt>"},
        {"kavp 'my f\t", "<my file.txt>"},
        {"kavp it\t", "<it's \"q\".txt>"},
        {"kavp ün\t", "<ünï code.txt>"},
        {"kavp a:\t", "<a:b.txt>"},
        {"kavp --output=my\t", "<--output=my file.txt>"},
        {"kavp --ou\tmy\t", "<--output=my file.txt>"},
        {"kavp --path=s\t", "<--path=sub/>"},
        {"kavp --thr\t4", "<--threads=4>"},
        {"kavp -omy\t", "<-omy file.txt>"},
        {"kavp -ps\t", "<-psub/>"},
        {"unkavp -x su\ti\t", "<-x><sub/inner.kav>"},
        // A directory is offered with one slash, its name quoted or not.
        {"kavp ou\t", "<out dir/>"},
        {"kavp -p ou\t", "<-p><out dir/>"},
        {"kavp --path=ou\t", "<--path=out dir/>"},
        {"kavp -pou\t", "<-pout dir/>"},
        {"kavp 'ou\t", "<out dir/>"},
        {"kavp \"ou\t", "<out dir/>"},
        {"kavp -p'ou\t", "<-pout dir/>"},
        {"kavp --path='ou\t", "<--path=out dir/>"},
        {"kavp su\t", "<sub/>"},
        {"kavp ~/s\t", "<" + dir.path + "/sub/>"},
    };
    for (const typed_case &c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string out = type_into_bash(dir.path, rc, c.keys);
        std::vector<std::string> shown;
        for (std::string line : lines_of(out)) {
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            if (line.rfind("@@", 0) == 0) shown.push_back(line.substr(2));
        }
        EXPECT_EQ(shown, std::vector<std::string>{c.args}) << out;
    }
}

}  // namespace
