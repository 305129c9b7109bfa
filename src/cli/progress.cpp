#include "cli/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/run_state.h"
#include "io/platform_io.h"

namespace {

constexpr double SHOW_AFTER = 1.0;      // seconds a member runs before it gets a display
constexpr double REDRAW_EVERY = 0.125;  // seconds between two drawings

struct progress_state {
    bool active;  // a member is running and the display may show
    bool compressing;
    double start, last_draw;
    uint64_t total;  // bytes of the input file, 0 when unknown
    uint64_t base;   // bytes of the input before this member
    char open_line[1200];
};

progress_state state;
// What wipes the display, kept ready for a signal that ends the run while it shows.
char wipe[1300];
volatile sig_atomic_t display_shown = 0;

double now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void put_all(const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(STDERR_FILENO, p, n);
        if (k <= 0) return;
        p += k;
        n -= static_cast<size_t>(k);
    }
}

size_t terminal_width() {
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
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

void draw(uint64_t plain, uint64_t packed, double t) {
    const double secs = t - state.start;
    const uint64_t done_in = state.compressing ? plain : packed;
    char done[32], total[32], speed[32], text[160];
    format_size(done, sizeof done, static_cast<double>(done_in));
    format_size(speed, sizeof speed, secs > 0 ? static_cast<double>(plain) / secs : 0.0);
    const double ratio = plain > 0 ? 100.0 * static_cast<double>(packed) / static_cast<double>(plain) : 0.0;
    if (state.total > 0) {
        const uint64_t at = state.base + done_in;
        format_size(total, sizeof total, static_cast<double>(state.total));
        double pct = 100.0 * static_cast<double>(at) / static_cast<double>(state.total);
        snprintf(text, sizeof text, "[%5.1f%%  %s of %s  ratio %.0f%%  %s/s]", pct > 100.0 ? 100.0 : pct, done, total,
                 ratio, speed);
    } else {
        snprintf(text, sizeof text, "[%s  ratio %.0f%%  %s/s]", done, ratio, speed);
    }

    // One screen line only: a line that wrapped could not be drawn over again.
    const size_t width = terminal_width();
    const size_t open = strlen(state.open_line);
    const size_t sep = open > 0 ? 1 : 0;
    if (open + sep + 8 >= width) return;
    size_t room = width - 1 - open - sep;
    size_t n = strlen(text);
    if (n > room) n = room;

    char line[1500];
    int len =
        snprintf(line, sizeof line, "\r%s%s%.*s\033[K", state.open_line, sep ? " " : "", static_cast<int>(n), text);
    if (len <= 0) return;
    put_all(line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1);
    state.last_draw = t;
    // From now on the display is on the screen: a signal must be able to wipe it.
    display_shown = 1;
}

}  // namespace

void progress_begin(const file_rec *fip, bool compressing, const char *open_line) {
    state.active = false;
    // Only for a person watching a terminal, and never over data shown on that terminal.
    if (opt_verbose == 0 || !is_terminal(STDERR_FILENO)) return;
    if (opt_stdout && is_terminal(STDOUT_FILENO) && opt_cmd != CMD_TEST) return;
    state.compressing = compressing;
    state.start = now();
    state.last_draw = 0;
    const bool regular = fip->fd >= 0 && S_ISREG(fip->st.st_mode) && fip->st.st_size > 0;
    state.total = regular ? static_cast<uint64_t>(fip->st.st_size) : 0;
    state.base = compressing ? 0 : fip->bytes_read;
    display_shown = 0;
    // A line too long for these buffers is too long for one screen line anyway.
    if (strlen(open_line) >= sizeof state.open_line) return;
    snprintf(state.open_line, sizeof state.open_line, "%s", open_line);
    snprintf(wipe, sizeof wipe, "\r%s\033[K", state.open_line);
    state.active = true;
}

void progress_note(uint64_t plain, uint64_t packed) {
    if (!state.active) return;
    double t = now();
    if (t - state.start < SHOW_AFTER || t - state.last_draw < REDRAW_EVERY) return;
    if (info_stream != nullptr) fflush(info_stream);
    draw(plain, packed, t);
}

void progress_clear() {
    if (display_shown == 0) return;
    put_all(wipe, strlen(wipe));
    display_shown = 0;
}

void progress_end() {
    progress_clear();
    state.active = false;
}
