#include "cli/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/diag.h"
#include "cli/run_state.h"
#include "io/platform_io.h"

namespace {

constexpr double SHOW_AFTER = 1.0;      // seconds a member runs before it gets a display
constexpr double REDRAW_EVERY = 0.125;  // seconds between two drawings

double now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Read at every drawing: the terminal may have been resized since the last one.
size_t terminal_width() {
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Cells a text takes: one per character (UTF-8 continuation bytes take none).
size_t cells(const char *s) {
    size_t n = 0;
    for (; *s != '\0'; s++)
        if ((static_cast<unsigned char>(*s) & 0xC0) != 0x80) n++;
    return n;
}

// Sizes in binary units with one decimal, as "12.3 MiB".
void format_size(char *buf, size_t size, double v) {
    static constexpr const char *UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        u++;
    }
    if (u == 0)
        snprintf(buf, size, "%.0f %s", v, UNITS[u]);
    else
        snprintf(buf, size, "%.1f %s", v, UNITS[u]);
}

void format_time_left(char *buf, size_t size, double secs) {
    const auto s = static_cast<unsigned long long>(secs + 0.999);
    if (s >= 3600)
        snprintf(buf, size, "%llu:%02llu:%02llu left", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, size, "%llu:%02llu left", s / 60, s % 60);
}

// The fields of the display in the order they are shown; `keep` ranks how long each stays
// when the line is short of room (the highest stays longest).
struct field {
    char text[64];
    int keep;
};
struct fields {
    std::array<field, 5> f;
    size_t n;
};

fields make_fields(const progress_state &state, uint64_t plain, uint64_t packed, double secs) {
    fields fs{};
    auto add = [&fs](int keep) -> char * {
        fs.f[fs.n].keep = keep;
        return fs.f[fs.n++].text;
    };
    const uint64_t done_in = state.compressing ? plain : packed;
    const uint64_t at = state.base + done_in;
    char a[24], b[24];
    if (state.total > 0) {
        const double pct = 100.0 * static_cast<double>(at) / static_cast<double>(state.total);
        snprintf(add(4), sizeof(field::text), "%5.1f%%", pct > 100.0 ? 100.0 : pct);
        format_size(a, sizeof a, static_cast<double>(at));
        format_size(b, sizeof b, static_cast<double>(state.total));
        snprintf(add(3), sizeof(field::text), "%s of %s", a, b);
    } else {
        format_size(add(3), sizeof(field::text), static_cast<double>(at));
    }
    format_size(a, sizeof a, secs > 0 ? static_cast<double>(plain) / secs : 0.0);
    snprintf(add(2), sizeof(field::text), "%s/s", a);
    const double ratio = plain > 0 ? 100.0 * static_cast<double>(packed) / static_cast<double>(plain) : 0.0;
    snprintf(add(1), sizeof(field::text), "ratio %.0f%%", ratio);
    if (state.total > 0 && done_in > 0 && secs > 0) {
        const double rate = static_cast<double>(done_in) / secs;
        const double left = at < state.total ? static_cast<double>(state.total - at) / rate : 0.0;
        format_time_left(add(5), sizeof(field::text), left);
    }
    return fs;
}

// "[f1  f2 ...]" of the fields that fit in `room` cells, dropping whole fields from the lowest
// rank up; false when not even one fits.
bool compose(const fields &fs, size_t room, char *out, size_t size) {
    bool kept[5] = {true, true, true, true, true};
    for (;;) {
        size_t len = 1, n = 0;
        for (size_t i = 0; i < fs.n; i++)
            if (kept[i]) len += (n++ > 0 ? 2 : 0) + strlen(fs.f[i].text);
        len += 1;
        if (n == 0) return false;
        if (len <= room && len < size) {
            size_t pos = 0;
            out[pos++] = '[';
            for (size_t i = 0, k = 0; i < fs.n; i++) {
                if (!kept[i]) continue;
                if (k++ > 0) out[pos++] = ' ', out[pos++] = ' ';
                memcpy(out + pos, fs.f[i].text, strlen(fs.f[i].text));
                pos += strlen(fs.f[i].text);
            }
            out[pos++] = ']';
            out[pos] = '\0';
            return true;
        }
        // Drop the field that stays the shortest of those left.
        size_t worst = fs.n;
        for (size_t i = 0; i < fs.n; i++)
            if (kept[i] && (worst == fs.n || fs.f[i].keep < fs.f[worst].keep)) worst = i;
        kept[worst] = false;
    }
}

// Draws the display without ever filling a screen line: on the open line's last row after a
// blank where one field fits, else on the row below. The cursor goes back to the end of the
// open line each time, so the next drawing and the wipe start from there, and an erase to
// the end of the screen takes the display away wherever it lies. Where the open line ends is
// reckoned at the current width, as a terminal that rewraps its lines on a resize shows it.
void draw(progress_state &state, uint64_t plain, uint64_t packed, double t) {
    const fields fs = make_fields(state, plain, packed, t - state.start);
    const size_t width = terminal_width();
    const size_t open = state.open_cells;
    const size_t col = open == 0 ? 0 : (open - 1) % width + 1;  // where the open line leaves the cursor
    const bool wrap_pending = col == width;                     // it filled its last row
    char text[256];
    char line[512];
    int len = 0;
    const char *prior = state.shown ? state.wipe : "";
    char next_wipe[sizeof state.wipe];
    if (wrap_pending)
        snprintf(next_wipe, sizeof next_wipe, "\r\033[%zuC\033[J%s", width - 1, state.last_cell);
    else
        snprintf(next_wipe, sizeof next_wipe, "\033[J");

    const size_t room_here = open == 0 ? width - 1 : (wrap_pending || col + 2 > width - 1 ? 0 : width - 2 - col);
    if (compose(fs, room_here, text, sizeof text)) {
        if (open == 0)
            len = snprintf(line, sizeof line, "%s%s\r", prior, text);
        else
            len = snprintf(line, sizeof line, "%s %s\033[%zuD", prior, text, cells(text) + 1);
    } else if (compose(fs, width - 1, text, sizeof text)) {
        char back[32] = "";
        if (wrap_pending)
            snprintf(back, sizeof back, "\033[%zuC%s", width - 1, state.last_cell);
        else if (col > 0)
            snprintf(back, sizeof back, "\033[%zuC", col);
        len = snprintf(line, sizeof line, "%s\r\n%s\033[A\r%s", prior, text, back);
    } else {
        // Too narrow for any field: only what was shown goes.
        display_wipe();
        state.shown = false;
        state.last_draw = t;
        return;
    }
    if (len <= 0 || static_cast<size_t>(len) >= sizeof line) return;
    memcpy(state.wipe, next_wipe, sizeof state.wipe);
    display_shown(state.wipe);
    state.shown = true;
    put_stderr(line, static_cast<size_t>(len));
    state.last_draw = t;
}

}  // namespace

void progress_begin(run_record &r, const file_rec *fip, bool compressing, const char *open_line, uint64_t base) {
    progress_state &state = r.progress;
    state.active = false;
    // Only for a person watching a terminal, and never over data shown on that terminal.
    if (r.opt.verbose == 0 || !is_terminal(STDERR_FILENO)) return;
    if (r.opt.to_stdout && is_terminal(STDOUT_FILENO) && r.opt.cmd != CMD_TEST) return;
    state.compressing = compressing;
    state.start = now();
    state.last_draw = 0;
    const bool regular = fip->fd >= 0 && S_ISREG(fip->st.st_mode) && fip->st.st_size > 0;
    state.total = regular ? static_cast<uint64_t>(fip->st.st_size) : 0;
    state.base = compressing ? 0 : base;
    state.shown = false;
    const size_t n = strlen(open_line);
    state.open_cells = cells(open_line);
    size_t last = n;
    while (last > 0 && (static_cast<unsigned char>(open_line[last - 1]) & 0xC0) == 0x80) last--;
    if (last > 0) last--;
    const size_t tail = n - last < sizeof state.last_cell ? n - last : 0;
    memcpy(state.last_cell, open_line + last, tail);
    state.last_cell[tail] = '\0';
    state.active = true;
}

void progress_note(run_record &r, uint64_t plain, uint64_t packed) {
    progress_state &state = r.progress;
    if (!state.active) return;
    double t = now();
    if (t - state.start < SHOW_AFTER || t - state.last_draw < REDRAW_EVERY) return;
    if (r.info_stream != nullptr) fflush(r.info_stream);
    state.shown = state.shown && display_showing();
    draw(state, plain, packed, t);
}

void progress_clear() {
    display_wipe();
}

void progress_end(run_record &r) {
    display_wipe();
    r.progress.shown = false;
    r.progress.active = false;
}
