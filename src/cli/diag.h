// Diagnostics and the exit status: every message about a file, every fatal
// stop and the process exit pass through here. They take the run record, whose
// exit status, line prefix and info stream they keep; only what a signal's
// exit needs (the stream to flush, the progress display to wipe) is kept here
// for the handler as well.
#pragma once

#include <cstdio>

#include "util/check.h"

struct file_rec;
struct run_record;

enum { DIAG_NONE = 0, DIAG_ERROR = 1, DIAG_WARNING = 2, DIAG_FATAL = 3 };
enum { EXIT_OK = 0, EXIT_ERROR = 1, EXIT_WARN = 2 };

void diag_print(run_record &r, const file_rec *ft, const char *prefix, const char *msg, int kind, int errnum);
void diag_error(run_record &r, const file_rec *ft, const char *msg);
// An error about a file that has no record of its own (another input of the run).
void diag_error_named(run_record &r, const char *name, const char *msg);
void diag_warning(run_record &r, const file_rec *ft, const char *msg);
[[noreturn]] void diag_fatal(run_record &r, const file_rec *ft, const char *msg);
void diag_error_sys(run_record &r, const file_rec *ft, const char *msg);
void diag_warning_sys(run_record &r, const file_rec *ft, const char *msg);
[[noreturn]] void diag_fatal_sys(run_record &r, const file_rec *ft, const char *msg);
[[noreturn]] void diag_read_error(run_record &r, const file_rec *ft);
[[noreturn]] void diag_write_error(run_record &r, const file_rec *ft);
[[noreturn]] void diag_out_of_memory(run_record &r);
[[noreturn]] void usage_error(run_record &r);

// Folds a kind into the exit status; true for DIAG_FATAL.
bool set_exit_status(run_record &r, int kind);
[[noreturn]] void exit_with(run_record &r, int kind);
[[noreturn]] void exit_program(run_record &r);
// The exit of the signal handler: the streams flushed, status 1 (at once during an exit).
[[noreturn]] void exit_on_signal();
void set_line_open(run_record &r, bool open);

// Sets the info stream to `stream`, or with null to stdout when that is a console, else stderr.
void set_info_stream(run_record &r, FILE *stream);

// Writes p to standard error with write(2) alone, so that a signal handler may call it;
// a failed write drops the rest.
void put_stderr(const char *p, size_t n);
// The progress display on the terminal, which any exit takes away: `wipe` is what erases it
// (kept ready for a signal), shown from now on.
void display_shown(const char *wipe);
// Erases the display now, if it shows.
void display_wipe();
// Whether the display shows (no diagnostic or exit has taken it away since).
[[nodiscard]] bool display_showing();
