// Diagnostics and the exit status: every message about a file, every fatal
// stop and the process exit pass through here.
#pragma once

#include <csignal>
#include <cstdio>

#include "util/check.h"

struct file_rec;

enum { DIAG_NONE = 0, DIAG_ERROR = 1, DIAG_WARNING = 2, DIAG_FATAL = 3 };
enum { EXIT_OK = 0, EXIT_ERROR = 1, EXIT_WARN = 2 };

void diag_print(const file_rec *ft, const char *prefix, const char *msg, int kind, int errnum);
void diag_error(const file_rec *ft, const char *msg);
// An error about a file that has no record of its own (another input of the run).
void diag_error_named(const char *name, const char *msg);
void diag_warning(const file_rec *ft, const char *msg);
[[noreturn]] void diag_fatal(const file_rec *ft, const char *msg);
void diag_error_sys(const file_rec *ft, const char *msg);
void diag_warning_sys(const file_rec *ft, const char *msg);
[[noreturn]] void diag_fatal_sys(const file_rec *ft, const char *msg);
[[noreturn]] void diag_read_error(const file_rec *ft);
[[noreturn]] void diag_write_error(const file_rec *ft);
[[noreturn]] void diag_out_of_memory();
[[noreturn]] void usage_error();

// Folds a kind into exit_code; true for DIAG_FATAL.
bool set_exit_status(int kind);
[[noreturn]] void exit_with(int kind);
[[noreturn]] void exit_program();
// Set by the signal handler before it ends the run through exit_with.
extern volatile sig_atomic_t exit_by_signal;
void set_line_open(bool open);

// Sets info_stream to `stream`, or with null to stdout when that is a console, else stderr.
void set_info_stream(FILE *stream);
