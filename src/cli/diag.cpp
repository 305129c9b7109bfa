#include "cli/diag.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/run_state.h"
#include "cli/screens.h"
#include "cli/shown_name.h"
#include "io/file_rec.h"
#include "io/platform_io.h"

namespace {

// What the signal handler reaches, and nothing else of the run: whether the process has
// begun to end (a second exit, from a signal during the final flush or a diagnostic raised
// while exiting, then ends at once), the info stream to flush, and the progress display's
// wipe, made ready before the display shows.
volatile sig_atomic_t exiting = 0;
FILE *volatile exit_stream = stderr;
char wipe_text[64];
volatile sig_atomic_t wipe_shown = 0;

const char *name_or_unknown(const char *name) {
    return (name == nullptr || name[0] == '\0') ? "<unknown>" : name;
}

const char *record_name(const file_rec *ft) {
    return name_or_unknown(ft != nullptr ? ft->name : nullptr);
}

void flush_info(run_record &r) {
    if (r.info_stream != nullptr) fflush(r.info_stream);
}

void report(run_record &r, const char *name, const char *prefix, const char *msg, int kind, int errnum) {
    display_wipe();
    flush_info(r);
    bool show = kind != DIAG_WARNING || (!r.opt.no_warn && !r.opt.ignore_warn && r.opt.verbose != 0);
    if (show) {
        fprintf(stderr, "%s%s: %s: ", prefix, r.opt.progname, name_on(stderr, name).text.data());
        if (kind == DIAG_WARNING) fputs("warning: ", stderr);
        if (errnum != 0) {
            if (msg != nullptr && msg[0] != '\0')
                fprintf(stderr, "%s: %s\n", msg, strerror(errnum));
            else
                fprintf(stderr, "%s\n", strerror(errnum));
        } else {
            fprintf(stderr, "%s\n", msg);
        }
        fflush(stderr);
    }
    if (set_exit_status(r, kind)) exit_program(r);
}

// Read and write failures put the reason before the file name.
[[noreturn]] void io_error(run_record &r, const file_rec *ft, const char *fallback) {
    int e = errno;
    display_wipe();
    flush_info(r);
    fprintf(stderr, "%s%s: %s: %s\n", r.msg_prefix, r.opt.progname, e != 0 ? strerror(e) : fallback,
            name_on(stderr, record_name(ft)).text.data());
    exit_with(r, DIAG_FATAL);
}

}  // namespace

void put_stderr(const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(STDERR_FILENO, p, n);
        if (k <= 0) return;
        p += k;
        n -= static_cast<size_t>(k);
    }
}

bool set_exit_status(run_record &r, int kind) {
    if (kind < 0) kind = DIAG_ERROR;
    KAVP_ASSERT(kind <= DIAG_FATAL);
    switch (kind) {
        case DIAG_ERROR:
        case DIAG_FATAL:
            r.exit_code = EXIT_ERROR;
            break;
        case DIAG_WARNING:
            if (r.exit_code == EXIT_OK && !r.opt.ignore_warn) r.exit_code = EXIT_WARN;
            break;
        default:
            break;
    }
    return kind == DIAG_FATAL;
}

void exit_program(run_record &r) {
    display_wipe();
    if (exiting) _exit(r.exit_code);
    exiting = 1;
    flush_info(r);
    fflush(stderr);
    exit(r.exit_code);
}

void exit_on_signal() {
    // A signal always ends the run with status 1. The process ends without running the
    // destructors and exit handlers of the run: they are not safe here, and other threads
    // may still use them.
    display_wipe();
    if (exiting) _exit(EXIT_ERROR);
    exiting = 1;
    if (exit_stream != nullptr) fflush(exit_stream);
    fflush(stderr);
    _exit(EXIT_ERROR);
}

void exit_with(run_record &r, int kind) {
    set_exit_status(r, kind);
    exit_program(r);
}

void diag_print(run_record &r, const file_rec *ft, const char *prefix, const char *msg, int kind, int errnum) {
    report(r, record_name(ft), prefix, msg, kind, errnum);
}

void diag_error_named(run_record &r, const char *name, const char *msg) {
    report(r, name_or_unknown(name), r.msg_prefix, msg, DIAG_ERROR, 0);
}

void diag_error(run_record &r, const file_rec *ft, const char *msg) {
    diag_print(r, ft, r.msg_prefix, msg, DIAG_ERROR, 0);
}
void diag_warning(run_record &r, const file_rec *ft, const char *msg) {
    diag_print(r, ft, r.msg_prefix, msg, DIAG_WARNING, 0);
}
void diag_fatal(run_record &r, const file_rec *ft, const char *msg) {
    diag_print(r, ft, r.msg_prefix, msg, DIAG_FATAL, 0);
    exit_program(r);
}
void diag_error_sys(run_record &r, const file_rec *ft, const char *msg) {
    diag_print(r, ft, r.msg_prefix, msg, DIAG_ERROR, errno);
}
void diag_warning_sys(run_record &r, const file_rec *ft, const char *msg) {
    diag_print(r, ft, r.msg_prefix, msg, DIAG_WARNING, errno);
}
void diag_fatal_sys(run_record &r, const file_rec *ft, const char *msg) {
    diag_print(r, ft, r.msg_prefix, msg, DIAG_FATAL, errno);
    exit_program(r);
}

void diag_read_error(run_record &r, const file_rec *ft) {
    io_error(r, ft, "unexpected end of file");
}
void diag_write_error(run_record &r, const file_rec *ft) {
    io_error(r, ft, "write error");
}

void diag_out_of_memory(run_record &r) {
    display_wipe();
    show_banner(r);
    flush_info(r);
    fprintf(stderr, "%s: out of memory\n", r.opt.argv0);
    exit_with(r, DIAG_ERROR);
}

void usage_error(run_record &r) {
    show_usage(r);
    exit_with(r, DIAG_ERROR);
}

void set_line_open(run_record &r, bool open) {
    r.msg_prefix = open ? "\n" : "";
}

void set_info_stream(run_record &r, FILE *stream) {
    if (stream != nullptr)
        r.info_stream = stream;
    else
        r.info_stream = is_terminal(STDOUT_FILENO) ? stdout : stderr;
    exit_stream = r.info_stream;
}

void display_shown(const char *wipe) {
    // The wipe that matches what is about to show is in place before it shows.
    wipe_shown = 0;
    snprintf(wipe_text, sizeof wipe_text, "%s", wipe);
    wipe_shown = 1;
}

bool display_showing() {
    return wipe_shown != 0;
}

void display_wipe() {
    if (wipe_shown == 0) return;
    put_stderr(wipe_text, strlen(wipe_text));
    wipe_shown = 0;
}
