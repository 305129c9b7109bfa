// Process-wide run state: every setting the options produce, the command,
// and the few values the whole program shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

enum {
    CMD_NONE = 0,
    CMD_COMPRESS = 1,
    CMD_DECOMPRESS = 2,
    CMD_TEST = 3,
    CMD_LIST = 4,
    CMD_LS = 5,
    CMD_INFO = 6,
    CMD_SYSINFO = 7,
    CMD_LICENSE = 8,
    CMD_HELP = 9,
    CMD_INTRO = 10,
    CMD_VERSION = 11,
};

// The library version the program is built against (checked at start-up).
inline constexpr int KAVP_LIB_VERSION = 0x2020;

extern int opt_cmd;
extern int opt_method;
extern int opt_level;
extern int opt_filter;
extern int opt_checksum;
extern int opt_decompress_safe;
extern int opt_crc32;
extern int opt_threads;  // -T, 1 to 64; 0 when neither the command line nor KAVP gave it
extern const char *opt_ls_flags;
extern int opt_name;
extern int opt_path;
extern int opt_restore_mode;
extern int opt_restore_time;
extern int opt_verbose;
extern int opt_force;
extern int opt_keep;
extern int opt_unlink;
extern int opt_no_warn;
extern int opt_ignore_warn;
extern int opt_stdout;
extern int opt_stdin;
extern const char *opt_output_name;  // null when not given
extern const char *opt_output_path;  // null when not given; "" is the current directory
extern char opt_suffix[33];          // "" or "." + suffix
extern int opt_file;
extern int opt_console;

extern int num_files;
extern int num_opt_o, num_opt_p, num_opt_S;
extern int invoked_as_un;

extern const char *argv0;
extern const char *progname;
extern FILE *info_stream;
extern const char *msg_prefix;
extern int exit_code;
extern time_t start_time;
extern uint16_t mode_mask;

// Puts every setting above back to its initial value (used at start and by tests).
void reset_run_state();
