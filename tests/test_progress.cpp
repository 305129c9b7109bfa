// The live progress display, read off a real pseudo-terminal: it appears once
// a file has taken a second, after the open progress line where that leaves
// room and on the line below where it does not, never takes more than the
// terminal's width less one column, drops whole fields to fit, follows a change
// of width, shows figures that match the bytes the run went through, and is
// wiped so that the screen ends exactly as it would without it; a pipe or a
// quiet run never gets a byte of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
// libstdc++ 12 reports a false maybe-uninitialized inside <regex> under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <vector>

#include "container_bytes.h"
#include "prng.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlock = 262144;
constexpr size_t kPauseAt = 1 << 20;  // the input stops here once, for longer than the second

// What a terminal shows after the bytes. It follows the controls the program may use —
// carriage return, new line (taken to the start of the next line, as a terminal's output
// processing gives it), erase to the end of the line (ESC [ K) and of the screen (ESC [ J),
// cursor up, forward and back (ESC [ n A, C, D) — wraps at its width, where a character in
// the last column leaves the wrap pending until the next one, and rewraps its lines when the
// width changes, as most terminals do. Any other control is noted as unknown.
struct terminal {
    struct row {
        std::vector<std::string> cells;  // "" where nothing is
        bool wrapped = false;            // the line goes on in the next row
    };
    size_t width;
    std::vector<row> rows{1};
    size_t r = 0, c = 0;
    bool pending = false;
    std::string seq, utf8;
    std::vector<std::string> unknown;

    explicit terminal(size_t w) : width(w) {}

    void down() {
        r++;
        if (rows.size() <= r) rows.resize(r + 1);
        c = 0;
    }

    void put(const std::string &cell) {
        if (pending) {
            rows[r].wrapped = true;
            down();
            pending = false;
        }
        std::vector<std::string> &cs = rows[r].cells;
        if (cs.size() <= c) cs.resize(c + 1);
        cs[c] = cell;
        if (c + 1 == width)
            pending = true;
        else
            c++;
    }

    void control(const std::string &s) {
        const char op = s.back();
        const std::string arg = s.substr(2, s.size() - 3);
        if (arg.find_first_not_of("0123456789") != std::string::npos || arg.size() > 6) {
            unknown.push_back(s.substr(1));
            return;
        }
        const size_t n = arg.empty() ? 1 : std::stoul(arg);
        if (op == 'A') {
            r = r >= n ? r - n : 0;
            pending = false;
        } else if (op == 'C') {
            c = c + n < width ? c + n : width - 1;
            pending = false;
        } else if (op == 'D') {
            c = c >= n ? c - n : 0;
            pending = false;
        } else if ((op == 'K' || op == 'J') && arg.empty()) {
            if (rows[r].cells.size() > c) rows[r].cells.resize(c);
            rows[r].wrapped = false;
            if (op == 'J') rows.resize(r + 1);
        } else {
            unknown.push_back(s.substr(1));
        }
    }

    void feed(char ch) {
        if (!seq.empty()) {
            seq += ch;
            if (seq.size() == 2 && ch != '[') {
                unknown.push_back(seq.substr(1));
                seq.clear();
            } else if (seq.size() > 2 && ch >= 0x40 && ch <= 0x7E) {
                control(seq);
                seq.clear();
            }
            return;
        }
        const auto b = static_cast<unsigned char>(ch);
        if (!utf8.empty() && (b & 0xC0) == 0x80) {
            utf8 += ch;
            return;
        }
        if (!utf8.empty()) {
            put(utf8);
            utf8.clear();
        }
        if (ch == '\033') {
            seq = ch;
        } else if (ch == '\r') {
            c = 0;
            pending = false;
        } else if (ch == '\n') {
            down();
            pending = false;
        } else if (b >= 0xC0) {
            utf8 = ch;
        } else if (b >= 0x20) {
            put(std::string(1, ch));
        } else {
            unknown.push_back(std::string(1, ch));
        }
    }

    void feed(const std::string &bytes) {
        for (char ch : bytes) feed(ch);
    }

    // The width changes: each line is wrapped again, the cursor keeps its place in its line.
    void resize(size_t w) {
        std::vector<std::vector<std::string>> lines(1);
        size_t line = 0, at = 0;
        for (size_t i = 0; i < rows.size(); i++) {
            if (i == r) line = lines.size() - 1, at = lines.back().size() + (pending ? width : c);
            for (const std::string &cell : rows[i].cells) lines.back().push_back(cell);
            if (rows[i].wrapped)
                lines.back().resize((lines.back().size() + width - 1) / width * width);
            else if (i + 1 < rows.size())
                lines.emplace_back();
        }
        width = w;
        rows.clear();
        pending = false;
        for (size_t k = 0; k < lines.size(); k++) {
            const std::vector<std::string> &cs = lines[k];
            const size_t first = rows.size();
            for (size_t from = 0; from == 0 || from < cs.size(); from += w) {
                row nr;
                nr.cells.assign(cs.begin() + static_cast<long>(from),
                                cs.begin() + static_cast<long>(std::min(cs.size(), from + w)));
                nr.wrapped = from + w < cs.size();
                rows.push_back(nr);
            }
            if (k == line) {
                if (at > 0 && at % w == 0 && at >= cs.size()) {
                    r = first + at / w - 1, c = w - 1, pending = true;
                } else {
                    r = first + at / w, c = at % w;
                }
                if (rows.size() <= r) rows.resize(r + 1);
            }
        }
    }

    [[nodiscard]] std::string text() const {
        std::string out;
        for (size_t k = 0; k < rows.size(); k++) {
            std::string line;
            for (const std::string &cell : rows[k].cells) line += cell.empty() ? " " : cell;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + (k + 1 < rows.size() ? "\n" : "");
        }
        return out;
    }
};

// Sizes as the display writes them: binary units, one decimal above bytes.
std::string size_text(double v) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (v >= 1024.0 && u < 4) v /= 1024.0, u++;
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

// One drawing of the display, as read off the stream.
struct display {
    std::string text;  // "[...]"
    size_t width;      // the terminal's width when it was drawn
    size_t column;     // where it starts
    size_t row;        // the screen row it starts on
    bool after_open;   // on the row of the open line, after a blank
    std::optional<std::string> pct{}, done{}, total{}, speed{}, ratio{}, left{};
    std::vector<std::string> order{};  // the fields as shown
};

// A stream as a terminal of `width` columns takes it: every drawing of the display, and the
// screen left at the end. The width becomes `new_width` where the stream first erases the
// screen after the first drawing (the next drawing or the wipe, made after the test changed
// the width while the program was held). Fails on a field that is not whole.
struct followed {
    std::vector<display> ds;
    std::string screen;
};

followed follow(const std::string &err, size_t width, size_t new_width = 0) {
    static const std::regex drawing("\\[[^\\[\\]\r\n\x1b]*\\]");
    std::vector<display> out;
    terminal t(width);
    size_t fed = 0;
    auto feed_to = [&](size_t end) {
        for (; fed < end; fed++) {
            if (new_width > 0 && !out.empty() && err.compare(fed, 3, "\033[J") == 0) {
                t.resize(new_width);
                new_width = 0;
            }
            t.feed(err[fed]);
        }
    };
    for (auto it = std::sregex_iterator(err.begin(), err.end(), drawing); it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        if (text.find_first_of("%B") == std::string::npos && text.find(" left") == std::string::npos) continue;
        const auto at = static_cast<size_t>(it->position());
        feed_to(at);
        display d{text, t.width, t.pending ? t.width : t.c, t.r, at > 0 && err[at - 1] == ' '};
        static const std::regex pct(R"( *(\d+\.\d)%)"),
            done_of(R"((\d+(?:\.\d)? [KMGT]?i?B) of (\d+(?:\.\d)? [KMGT]?i?B))"), done(R"((\d+(?:\.\d)? [KMGT]?i?B))"),
            speed(R"((\d+(?:\.\d)? [KMGT]?i?B)/s)"), ratio(R"(ratio (\d+)%)"), left(R"((\d+:\d\d(?::\d\d)?) left)");
        const std::string inside = text.substr(1, text.size() - 2);
        size_t from = 0;
        while (from <= inside.size()) {
            size_t to = inside.find("  ", from);
            if (to == 0 && from == 0) to = inside.find("  ", inside.find_first_not_of(' '));
            std::string f = inside.substr(from, to == std::string::npos ? std::string::npos : to - from);
            std::smatch m;
            if (std::regex_match(f, m, pct))
                d.pct = m[1], d.order.push_back("pct");
            else if (std::regex_match(f, m, done_of))
                d.done = m[1], d.total = m[2], d.order.push_back("done");
            else if (std::regex_match(f, m, speed))
                d.speed = m[1], d.order.push_back("speed");
            else if (std::regex_match(f, m, ratio))
                d.ratio = m[1], d.order.push_back("ratio");
            else if (std::regex_match(f, m, left))
                d.left = m[1], d.order.push_back("left");
            else if (std::regex_match(f, m, done))
                d.done = m[1], d.order.push_back("done");
            else
                ADD_FAILURE() << "not a whole field: `" << f << "' in " << text;
            if (to == std::string::npos) break;
            from = to + 2;
        }
        out.push_back(d);
    }
    feed_to(err.size());
    EXPECT_TRUE(t.unknown.empty()) << t.unknown.front();
    return {out, t.text()};
}

std::vector<display> displays(const std::string &err, size_t width, size_t new_width = 0) {
    return follow(err, width, new_width).ds;
}

std::string screen(const std::string &bytes, size_t width = 80) {
    return follow(bytes, width).screen;
}

// The rules of the layout every drawing follows: it never reaches the last column, its
// fields come in their order, and a field goes only after those that go before it: the
// ratio, the speed, the done of total, the percentage, and last the time left (an input of
// unknown size has only the first three).
void expect_layout(const std::vector<display> &ds) {
    static const std::vector<std::string> order = {"pct", "done", "speed", "ratio", "left"};
    for (const display &d : ds) {
        SCOPED_TRACE(d.text + " at column " + std::to_string(d.column) + " of " + std::to_string(d.width));
        EXPECT_LE(d.column + d.text.size(), d.width - 1);
        std::vector<std::string> sorted = d.order;
        std::sort(sorted.begin(), sorted.end(), [](const std::string &x, const std::string &y) {
            return std::find(order.begin(), order.end(), x) < std::find(order.begin(), order.end(), y);
        });
        EXPECT_EQ(sorted, d.order) << "out of order";
        const bool known = d.pct || d.total || d.left;
        const std::vector<std::string> drops = known ? std::vector<std::string>{"ratio", "speed", "done", "pct", "left"}
                                                     : std::vector<std::string>{"ratio", "speed", "done"};
        bool shown_before = false;
        for (const std::string &f : drops) {
            const bool shown = std::find(d.order.begin(), d.order.end(), f) != d.order.end();
            EXPECT_TRUE(shown || !shown_before) << f << " went before a field that goes earlier";
            shown_before = shown_before || shown;
        }
    }
}

class Progress : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string data;

    void SetUp() override {
        prng r{77};
        while (data.size() < (6u << 20)) data += "line " + std::to_string(r.next() % 100000) + " of the input\n";
        put_file(dir / "f", data);
        ASSERT_EQ(run_kavp({"-c", "f"}, {.cwd = dir.path}).status, 0);
        ASSERT_EQ(run_kavp({"f"}, {.cwd = dir.path}).status, 0);
        fs::rename(dir / "f", dir / "orig");
    }

    // A run whose input stops for `pause_ms` once after its first megabyte (`pause_at`),
    // standard error on a terminal of `cols` columns or on a pipe.
    run_result slow_run(const std::vector<std::string> &args, const std::string &input, int pause_ms, bool tty,
                        size_t cols = 80, size_t pause_at = kPauseAt, run_opts o = {}) {
        o.stderr_tty = tty;
        o.cwd = dir.path;
        o.tty_cols = static_cast<int>(cols);
        o.env_set.insert(o.env_set.end(), {{"LD_PRELOAD", KAVP_SHIM_EIO},
                                           {"KAVP_SHIM_AFTER", std::to_string(pause_at)},
                                           {"KAVP_SHIM_MODE", "pause"},
                                           {"KAVP_SHIM_PAUSE_MS", std::to_string(pause_ms)}});
        o.env_set.push_back(input == "-" ? std::pair<std::string, std::string>{"KAVP_SHIM_FD", "0"}
                                         : std::pair<std::string, std::string>{"KAVP_SHIM_PATH", input});
        // A sanitized program insists on its runtime coming first; the shim is plain C.
        o.env_set.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
        if (o.input.empty()) o.stdin_devnull = true;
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
        const std::vector<display> ds = displays(r.err, 80);
        ASSERT_FALSE(ds.empty()) << r.err;
        expect_layout(ds);
        // On 80 columns after a short open line every field shows; after a longer one the
        // ratio and the speed go first.
        for (const display &d : ds) {
            EXPECT_TRUE(d.pct && d.done && d.total && d.left) << d.text;
            EXPECT_TRUE(d.after_open || c.screen.empty()) << d.text;
            if (c.screen.size() < 20) {
                EXPECT_TRUE(d.speed && d.ratio) << d.text;
            }
        }
        EXPECT_EQ(screen(r.err), c.screen) << r.err;
    }
    EXPECT_TRUE(read_whole(dir / "out") == read_whole(dir / "orig"));
    run_result back = run_kavp({"-d", "-c", "x.kav"}, {.cwd = dir.path});
    EXPECT_TRUE(back.out == read_whole(dir / "orig"));
}

// Narrow terminals, long open lines: whole fields go, the display moves below an open line
// that leaves no room for one, and never reaches the last column, whatever the width.
TEST_F(Progress, FitsAnyWidthAfterAnyOpenLine) {
    const std::string name66(66, 'n');  // with ".kav", 70 characters
    const std::string name70(70, 'm');
    put_file(dir / (name66 + ".kav"), read_whole(dir / "f.kav"));
    put_file(dir / name70, data);
    struct {
        size_t cols;
        std::vector<std::string> args;
        std::string input;
        bool after_open;                // drawn on the open line's row, else on the row below
        std::vector<std::string> only;  // the fields that fit, where the width decides them
    } cases[] = {
        // 13 cells of open line: on 40 columns room for the percentage and the time left.
        {40, {"-t", "f.kav"}, "f.kav", true, {"pct", "left"}},
        // Exactly one cell more than the two fields take, and exactly one less; on the row
        // below, one less than the two take from the first column.
        {34, {"-t", "f.kav"}, "f.kav", true, {"pct", "left"}},
        {33, {"-t", "f.kav"}, "f.kav", true, {"left"}},
        {19, {"-t", "f.kav"}, "f.kav", false, {"left"}},
        {20, {"-t", "f.kav"}, "f.kav", false, {"pct", "left"}},
        // -v and a 70-character name: the open line wraps; its last row leaves room.
        {40, {"-v", "-f", name70}, name70, true, {"pct", "left"}},
        // An open line that ends two cells short of the width leaves no room; one that
        // ends exactly at it leaves the next character to a new row.
        {40, {"-t", name66 + ".kav"}, name66 + ".kav", false, {"pct", "done", "left"}},
        {39, {"-t", name66 + ".kav"}, name66 + ".kav", false, {"pct", "left"}},
        // No open line: the display alone, from the first column, and there too one cell
        // more than the two fields take, and exactly as many (the last column stays free).
        {40, {"-f", "-o", "y.kav", "orig"}, "orig", false, {"pct", "done", "left"}},
        {20, {"-f", "-o", "y.kav", "orig"}, "orig", false, {"pct", "left"}},
        {19, {"-f", "-o", "y.kav", "orig"}, "orig", false, {"left"}},
    };
    for (const auto &c : cases) {
        std::string what = std::to_string(c.cols) + " columns: ";
        for (const auto &a : c.args) what += a.substr(0, 12) + " ";
        SCOPED_TRACE(what);
        run_result r = slow_run(c.args, c.input, 1500, true, c.cols);
        ASSERT_EQ(r.status, 0) << r.err;
        const followed f = follow(r.err, c.cols);
        ASSERT_FALSE(f.ds.empty()) << r.err;
        expect_layout(f.ds);
        for (const display &d : f.ds) {
            SCOPED_TRACE(d.text);
            EXPECT_EQ(d.after_open, c.after_open);
            if (!c.after_open) {
                EXPECT_EQ(d.column, 0u);
            }
            EXPECT_EQ(d.order, c.only);
        }
        // The same run without a display leaves the same screen.
        run_result plain = run_kavp(
            c.args, {.stdin_devnull = true, .stderr_tty = true, .cwd = dir.path, .tty_cols = static_cast<int>(c.cols)});
        ASSERT_EQ(plain.status, 0);
        EXPECT_EQ(f.screen, screen(plain.err, c.cols)) << r.err;
        fs::remove(dir / (name70 + ".kav"));
    }
}

// The terminal is made narrower, or wider, while the display shows: the next drawing is laid
// out for the new width and nothing of the old one stays.
TEST_F(Progress, FollowsAChangeOfWidth) {
    const std::string name66(66, 'n');
    put_file(dir / (name66 + ".kav"), read_whole(dir / "f.kav"));
    struct {
        size_t from, to;
        std::vector<std::string> args;
        std::string input;
        std::string open;  // the open line
    } cases[] = {
        {80, 40, {"-t", "f.kav"}, "f.kav", "testing f.kav"},
        {80, 30, {"-T1", "-t", "f.kav"}, "f.kav", "testing f.kav"},
        {40, 100, {"-t", name66 + ".kav"}, name66 + ".kav", "testing " + name66 + ".kav"},
    };
    // The record after the one the pause falls in: there the input is held, so that exactly one
    // drawing, made for that one block, comes before the width changes.
    namespace cb = container_bytes;
    const cb::member m = cb::parse(read_whole(dir / "f.kav"));
    ASSERT_TRUE(m.ok);
    size_t hold_at = m.sum_at + 4;
    for (const cb::block &b : m.blocks) {
        hold_at += 8 + 4 * static_cast<size_t>(b.sums) + b.c;
        if (hold_at > kPauseAt) break;
    }
    ASSERT_LT(hold_at, m.end - 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + " columns, " + c.args.back());
        // The input is held right after the first drawing until the width has changed.
        const std::string go = dir / "go", note = dir / "held";
        fs::remove(go);
        fs::remove(note);
        run_opts o;
        o.env_set = {{"KAVP_SHIM_GO", go},
                     {"KAVP_SHIM_GO_AT", std::to_string(hold_at)},
                     {"KAVP_SHIM_GO_MS", "300"},
                     {"KAVP_SHIM_NOTE", note}};
        bool resized = false;
        o.watch = [&](const run_view &v) {
            if (resized || !fs::exists(note) || displays(v.err, c.from).empty()) return;
            resized = set_tty_cols(v.err_tty, static_cast<int>(c.to));
            put_file(go, "");
        };
        run_result r = slow_run(c.args, c.input, 1500, true, c.from, kPauseAt, o);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(resized);
        const followed f = follow(r.err, c.from, c.to);
        ASSERT_GE(f.ds.size(), 2u) << r.err;
        EXPECT_EQ(f.ds.front().width, c.from);
        EXPECT_EQ(f.ds[1].width, c.to) << "more than one drawing before the change";
        EXPECT_EQ(f.ds.back().width, c.to);
        expect_layout(f.ds);
        // What stays is the screen of the plain run with the same change of width.
        terminal t(c.from);
        t.feed(c.open);
        t.resize(c.to);
        t.feed(" OK\n");
        EXPECT_EQ(f.screen, t.text()) << r.err;
    }
}

// The figures are those of the bytes the run has been through: the percentage and the done
// of a known total count the input up to the blocks written so far (across earlier members
// of the same file), the ratio is that of those blocks, and an input of unknown size shows
// only what it can know.
TEST_F(Progress, FiguresMatchTheBytesGoneThrough) {
    namespace cb = container_bytes;
    // A two-member file whose second member is the long one, after 2 MiB of a first that
    // stores its blocks as they are: counted from the start of the second member alone, no
    // figure would come near.
    std::string noise(2u << 20, '\0');
    prng r{5};
    for (char &ch : noise) ch = static_cast<char>(r.next());
    put_file(dir / "small", noise);
    ASSERT_EQ(run_kavp({"small"}, {.cwd = dir.path}).status, 0);
    const std::string fk = read_whole(dir / "f.kav");
    put_file(dir / "two.kav", read_whole(dir / "small.kav") + fk);
    const size_t first_end = cb::parse(read_whole(dir / "two.kav")).end;

    struct {
        std::vector<std::string> args;
        std::string input;   // the file the shim holds, "-" for standard input
        std::string stdin_;  // fed through a pipe
        bool compressing;
        std::string container;  // whose block records give the counts
        size_t member_at;       // where its member starts in the input
        int status;
    } cases[] = {
        {{"-f", "-o", "x.kav", "orig"}, "orig", "", true, "x.kav", 0, 0},
        {{"-t", "f.kav"}, "f.kav", "", false, "f.kav", 0, 0},
        {{"-d", "-c", "two.kav"}, "two.kav", "", false, "two.kav", first_end, 2},  // two members: a warning
        {{"-c"}, "-", data, true, "", 0, 0},
        {{"-d", "-c"}, "-", fk, false, "f.kav", 0, 0},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what + (c.input == "-" ? "from a pipe" : ""));
        run_opts o;
        o.input = c.stdin_;
        run_result r = slow_run(c.args, c.input, 1500, true, 200, c.member_at + kPauseAt, o);
        ASSERT_EQ(r.status, c.status) << r.err;
        const std::vector<display> ds = displays(r.err, 200);
        ASSERT_FALSE(ds.empty()) << r.err;
        expect_layout(ds);

        const std::string file = c.container.empty() ? r.out : read_whole(dir / c.container);
        const cb::member m = cb::parse(file, c.member_at);
        ASSERT_TRUE(m.ok);
        const uint64_t total = c.input == "-" ? 0 : fs::file_size(dir / c.input);
        const uint64_t base = c.compressing ? 0 : m.sum_at + 4;
        for (const display &d : ds) {
            SCOPED_TRACE(d.text);
            // Some number of whole blocks k has been written: every figure is that of one k.
            bool matched = false;
            uint64_t plain = 0, packed = 0;
            for (const cb::block &b : m.blocks) {
                plain += b.u;
                packed += b.c;
                const uint64_t at = base + (c.compressing ? plain : packed);
                char pct[16], ratio[16];
                snprintf(pct, sizeof pct, "%.1f", 100.0 * static_cast<double>(at) / static_cast<double>(total));
                snprintf(ratio, sizeof ratio, "%.0f", 100.0 * static_cast<double>(packed) / static_cast<double>(plain));
                const bool same = total > 0
                                      ? d.pct == pct && d.done == size_text(static_cast<double>(at)) &&
                                            d.total == size_text(static_cast<double>(total))
                                      : !d.pct && !d.total && !d.left && d.done == size_text(static_cast<double>(at));
                if (same && d.ratio == ratio) matched = true;
            }
            EXPECT_TRUE(matched) << "no count of blocks gives these figures";
            EXPECT_TRUE(d.speed.has_value());
        }
    }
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
// it was printed: the display never runs into it, on its own row or on the row below.
TEST_F(Progress, ADiagnosticWipesTheDisplayFirst) {
    std::string damaged = read_whole(dir / "f.kav");
    damaged[damaged.size() - 2000] ^= 0x55;
    put_file(dir / "bad.kav", damaged);
    for (const char *threads : {"-T1", "-T4"}) {
        for (size_t cols : {80, 20}) {
            SCOPED_TRACE(std::string(threads) + " on " + std::to_string(cols) + " columns");
            run_result r = slow_run({threads, "-t", "bad.kav"}, "bad.kav", 1500, true, cols);
            EXPECT_EQ(r.status, 1);
            const std::vector<display> ds = displays(r.err, cols);
            ASSERT_FALSE(ds.empty()) << r.err;
            EXPECT_EQ(ds.front().after_open, cols == 80);
            const std::string s = screen(r.err, cols);
            EXPECT_TRUE(s == screen("testing bad.kav\nkavp: bad.kav: Checksum error\n FAILED\n", cols) ||
                        s == screen("testing bad.kav\nkavp: bad.kav: Compressed data violation\n FAILED\n", cols))
                << s;
        }
    }
}

}  // namespace
