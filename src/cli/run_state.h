// The run's state. `run_settings` holds every setting the options produce: the
// option passes and the checks fill it, and from then on it is only read. The
// run record holds everything that changes while the files are processed: the
// two file records, the totals, the exit status, the line prefix, the info
// stream, and each unit's own state. One of each is made by main (and by each
// test); nothing else of the run is process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "cli/codec.h"
#include "cli/file_records.h"
#include "cli/progress.h"
#include "cli/run_inputs.h"
#include "io/file_rec.h"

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

struct run_settings {
    int cmd = CMD_NONE;
    int method = 0;  // KAV_METHOD_*, and its level byte, from the level digit
    int level = 0;
    int filter = 0;
    int checksum = -1;  // -1 not given (as 1), 0 -F, else the count of -C
    int crc32 = 0;
    int threads = 0;  // -T, 1 to 64; 0 when neither the command line nor KAVP gave it
    const char *ls_flags = "";
    int name = -1;  // -n 0, -N 1, not given -1
    int path = 0;
    int restore_mode = 1;
    int restore_time = 1;
    int verbose = 1;
    int force = 0;
    int keep = 0;
    int unlink = 0;
    int no_warn = 0;
    int ignore_warn = 0;
    int to_stdout = 0;                  // -c
    int from_stdin = 0;                 // 1: standard input is not a console; 2: a "-" argument
    const char *output_name = nullptr;  // null when not given
    const char *output_path = nullptr;  // null when not given; "" is the current directory
    char suffix[33] = "";               // "" or "." + suffix
    int file = 0;                       // one output per input
    int console = 0;

    int num_files = -1;
    int num_opt_o = 0, num_opt_p = 0, num_opt_S = 0;
    int invoked_as_un = 0;
    const char *argv0 = "";
    const char *progname = "";
    time_t start_time = 0;
    uint16_t mode_mask = 0700;
};

struct run_totals {
    unsigned files = 0;   // members listed, shown or tested
    unsigned inputs = 0;  // inputs in which a first member header was found
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
};

struct run_record {
    explicit run_record(const run_settings &s) : opt(s) {}
    run_record(const run_record &) = delete;
    run_record &operator=(const run_record &) = delete;

    const run_settings &opt;
    file_rec fi{};       // the input
    file_rec fo{};       // the output
    input_state in{};    // the command line's own of the input
    output_state out{};  // and of the output
    run_totals totals;
    int exit_code = 0;
    const char *msg_prefix = "";  // "\n" while a progress line is open
    FILE *info_stream = stderr;   // banners, screens and progress lines
    bool banner_shown = false;
    bool stdin_binmode_set = false, stdout_binmode_set = false;
    size_t stored_part_at = SIZE_MAX;  // where fo.name took a stored name (naming)
    run_inputs inputs;
    run_contexts contexts;
    kav_reader *reading = nullptr;  // the reader of the container being read
    progress_state progress{};
};
