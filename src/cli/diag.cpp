/*
 * Prints messages about files and turns their kinds into the exit code of the process. Most
 * messages pass through report, which clears the progress display, flushes info_stream so the two
 * outputs keep their order, writes to stderr and folds the kind into exit_code. Read and write
 * failures and lack of memory print their own line and leave through exit_with. A message that
 * starts with msg_prefix first breaks a line left open, as told by set_line_open.
 */
#include "cli/diag.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/progress.h"
#include "cli/run_state.h"
#include "cli/screens.h"
#include "cli/shown_name.h"
#include "io/file_rec.h"
#include "io/platform_io.h"

// Set once the process has begun to end; a second exit (a signal during the
// final flush, a diagnostic raised while exiting) then ends at once.
static volatile sig_atomic_t exiting = 0;
volatile sig_atomic_t exit_by_signal = 0;

static const char *name_or_unknown(const char *name) {
    return (name == nullptr || name[0] == '\0') ? "<unknown>" : name;
}

static const char *record_name(const file_rec *ft) {
    return name_or_unknown(ft != nullptr ? ft->name : nullptr);
}

// An error outranks a warning whatever their order: a warning followed by an error ends with 1,
// and so does an error followed by a warning, because a warning only replaces EXIT_OK. A negative
// kind counts as an error.
bool set_exit_status(int kind) {
    if (kind < 0) kind = DIAG_ERROR;
    KAVP_ASSERT(kind <= DIAG_FATAL);
    switch (kind) {
        case DIAG_ERROR:
        case DIAG_FATAL:
            exit_code = EXIT_ERROR;
            break;
        case DIAG_WARNING:
            if (exit_code == EXIT_OK && !opt_ignore_warn) exit_code = EXIT_WARN;
            break;
        default:
            break;
    }
    return kind == DIAG_FATAL;
}

void exit_program() {
    progress_clear();
    if (exiting) _exit(exit_code);
    exiting = 1;
    if (info_stream != nullptr) fflush(info_stream);
    fflush(stderr);
    // From a signal handler the process ends without running the destructors and exit
    // handlers of the run: they are not safe there, and other threads may still use them.
    if (exit_by_signal) _exit(exit_code);
    exit(exit_code);
}

void exit_with(int kind) {
    set_exit_status(kind);
    exit_program();
}

static void report(const char *name, const char *prefix, const char *msg, int kind, int errnum) {
    progress_clear();
    if (info_stream != nullptr) fflush(info_stream);
    // Hiding a warning does not hide its effect: under opt_no_warn nothing is printed, yet
    // set_exit_status below still turns EXIT_OK into EXIT_WARN. Only opt_ignore_warn suppresses
    // both.
    bool show = kind != DIAG_WARNING || (!opt_no_warn && !opt_ignore_warn && opt_verbose != 0);
    if (show) {
        fprintf(stderr, "%s%s: %s: ", prefix, progname, name_on(stderr, name).text.data());
        if (kind == DIAG_WARNING) fputs("warning: ", stderr);
        // With errnum 0 there is no system reason to print, so msg must then be a real string;
        // otherwise it may be null or empty.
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
    if (set_exit_status(kind)) exit_program();
}

void diag_print(const file_rec *ft, const char *prefix, const char *msg, int kind, int errnum) {
    report(record_name(ft), prefix, msg, kind, errnum);
}

void diag_error_named(const char *name, const char *msg) {
    report(name_or_unknown(name), msg_prefix, msg, DIAG_ERROR, 0);
}

void diag_error(const file_rec *ft, const char *msg) {
    diag_print(ft, msg_prefix, msg, DIAG_ERROR, 0);
}
void diag_warning(const file_rec *ft, const char *msg) {
    diag_print(ft, msg_prefix, msg, DIAG_WARNING, 0);
}
void diag_fatal(const file_rec *ft, const char *msg) {
    diag_print(ft, msg_prefix, msg, DIAG_FATAL, 0);
    // report already ends the process for DIAG_FATAL, but diag_print is declared as returning, so
    // this call keeps the noreturn promise.
    exit_program();
}
void diag_error_sys(const file_rec *ft, const char *msg) {
    // errno is read here, as an argument, before report clears the progress display and flushes,
    // which could change it.
    diag_print(ft, msg_prefix, msg, DIAG_ERROR, errno);
}
void diag_warning_sys(const file_rec *ft, const char *msg) {
    diag_print(ft, msg_prefix, msg, DIAG_WARNING, errno);
}
void diag_fatal_sys(const file_rec *ft, const char *msg) {
    diag_print(ft, msg_prefix, msg, DIAG_FATAL, errno);
    exit_program();
}

// Read and write failures put the reason before the file name.
[[noreturn]] static void io_error(const file_rec *ft, const char *fallback) {
    // Saved before the calls below can overwrite it. A value of 0 selects the fallback text, as
    // when a read simply comes up short without a system error.
    int e = errno;
    progress_clear();
    if (info_stream != nullptr) fflush(info_stream);
    fprintf(stderr, "%s%s: %s: %s\n", msg_prefix, progname, e != 0 ? strerror(e) : fallback,
            name_on(stderr, record_name(ft)).text.data());
    exit_with(DIAG_FATAL);
}

void diag_read_error(const file_rec *ft) {
    io_error(ft, "unexpected end of file");
}
void diag_write_error(const file_rec *ft) {
    io_error(ft, "write error");
}

void diag_out_of_memory() {
    progress_clear();
    show_banner();
    if (info_stream != nullptr) fflush(info_stream);
    fprintf(stderr, "%s: out of memory\n", argv0);
    exit_with(DIAG_ERROR);
}

void usage_error() {
    show_usage();
    exit_with(DIAG_ERROR);
}

void set_line_open(bool open) {
    msg_prefix = open ? "\n" : "";
}

void set_info_stream(FILE *stream) {
    if (stream != nullptr)
        info_stream = stream;
    else
        info_stream = is_terminal(STDOUT_FILENO) ? stdout : stderr;
}
