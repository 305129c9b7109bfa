#include "cli/run_state.h"

int opt_cmd;
int opt_method;
int opt_level;
int opt_filter;
int opt_checksum;
int opt_decompress_safe;
int opt_crc32;
int opt_threads;
const char *opt_ls_flags;
int opt_name;
int opt_path;
int opt_restore_mode;
int opt_restore_time;
int opt_verbose;
int opt_force;
int opt_keep;
int opt_unlink;
int opt_no_warn;
int opt_ignore_warn;
int opt_stdout;
int opt_stdin;
const char *opt_output_name;
const char *opt_output_path;
char opt_suffix[33];
int opt_file;
int opt_console;

int num_files;
int num_opt_o, num_opt_p, num_opt_S;
int invoked_as_un;

const char *argv0;
const char *progname;
FILE *info_stream;
const char *msg_prefix;
int exit_code;
time_t start_time;
uint16_t mode_mask;

void reset_run_state() {
    opt_cmd = CMD_NONE;
    opt_method = 0;
    opt_level = 0;
    opt_filter = 0;
    opt_checksum = -1;
    opt_decompress_safe = 1;
    opt_crc32 = 0;
    opt_threads = 0;  // not given: the run takes as many workers as pay off
    opt_ls_flags = "";
    opt_name = -1;
    opt_path = 0;
    opt_restore_mode = 1;
    opt_restore_time = 1;
    opt_verbose = 1;
    opt_force = 0;
    opt_keep = 0;
    opt_unlink = 0;
    opt_no_warn = 0;
    opt_ignore_warn = 0;
    opt_stdout = 0;
    opt_stdin = 0;
    opt_output_name = nullptr;
    opt_output_path = nullptr;
    opt_suffix[0] = '\0';
    opt_file = 0;
    opt_console = 0;
    num_files = -1;
    num_opt_o = num_opt_p = num_opt_S = 0;
    invoked_as_un = 0;
    argv0 = "";
    progname = "";
    info_stream = stderr;
    msg_prefix = "";
    exit_code = 0;
    start_time = 0;
    mode_mask = 0700;
}

// The initial values hold before main runs, as for any process-wide setting.
[[maybe_unused]] static const bool run_state_ready = (reset_run_state(), true);
