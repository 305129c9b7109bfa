// The program: the start-up sequence, the command's screen or defaults, the
// checks, and the hand-over of the file arguments to the file loop.
#include <strings.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "cli/codec.h"
#include "cli/diag.h"
#include "cli/driver.h"
#include "cli/file_flow.h"
#include "cli/file_open.h"
#include "cli/file_records.h"
#include "cli/options.h"
#include "cli/run_state.h"
#include "cli/screens.h"
#include "io/platform_io.h"
#include "kav1x.h"
#include "util/fname.h"

namespace {

// A signal that was ignored when the program started stays ignored.
void install_handler(int sig) {
    struct sigaction old {};
    // The null action only queries the current handling, so a failed query also leaves the signal
    // as it was.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void check_library(run_record &r) {
    if (kav_init(KAVP_LIB_VERSION, 2, 4, 4, 4, 4, 4, 4, 4, 24) == 0) return;
    show_banner(r);
    std::fflush(r.info_stream);
    std::fprintf(stderr, "kav_init() failed - check your KAV installation !\n");
    if (kav_version() != static_cast<unsigned>(KAVP_LIB_VERSION))
        std::fprintf(stderr, "library version conflict (%x, %x) - check your KAV installation !\n",
                     static_cast<unsigned>(KAVP_LIB_VERSION), kav_version());
    exit_with(r, DIAG_ERROR);
}

void resolve_command(run_settings &s, run_record &r) {
    switch (s.cmd) {
        case CMD_NONE:
            if (s.invoked_as_un) {
                s.cmd = CMD_DECOMPRESS;
            } else {
                if (set_method(s, 0, 3) != 0) illegal_method_option(r, '3');
                s.cmd = CMD_COMPRESS;
            }
            break;
        case CMD_TEST:
            // Testing always verifies checksums, with the checking decoder.
            s.checksum = 1;
            break;
        case CMD_SYSINFO:
            show_sysinfo(r);
            exit_with(r, DIAG_NONE);
        case CMD_LICENSE:
            show_license(r);
            exit_with(r, DIAG_NONE);
        case CMD_HELP:
            show_help(r);
            exit_with(r, DIAG_NONE);
        case CMD_VERSION:
            show_version(r);
            exit_with(r, DIAG_NONE);
        case CMD_INTRO:
            s.console = 4;
            show_help(r);
            exit_with(r, DIAG_NONE);
        default:
            break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The run's settings, set by the option passes and checks and only read after them, and
    // its record.
    run_settings s;
    run_record r{s};
    char default_argv0[] = "kavp";
    char *fallback_argv[] = {default_argv0, nullptr};
    s.start_time = time_or_zero(std::time(nullptr));

    if (argc < 1 || argv[0] == nullptr) {
        argc = 1;
        argv = fallback_argv;
    } else if (argv[0][0] == '\0') {
        argv[0] = default_argv0;
    }
    s.argv0 = argv[0];
    s.progname = fn_tail(s.argv0);
    if (strcasecmp(s.progname, "kavp.exe") == 0 || strcasecmp(s.progname, "kavp.ttp") == 0) s.progname = "kavp";
    if (strncasecmp(s.progname, "un", 2) == 0) s.invoked_as_un = 1;

    set_info_stream(r, stderr);
    s.from_stdin = is_terminal(STDIN_FILENO) ? 0 : 1;
    // Interrupt and termination; this platform has no separate break signal.
    install_handler(SIGINT);
    install_handler(SIGTERM);
    s.mode_mask &= 0777;
    check_library(r);
    init_file_records(r);

    prescan_args(s, r, argc, argv);
    get_env_options(s, r, argc, argv);
    int i = get_options(s, r, argc, argv);

    set_info_stream(r, nullptr);
    resolve_command(s, r);
    if (s.cmd != CMD_COMPRESS) {
        s.method = 0;
        s.level = 0;
        s.filter = 0;
    }
    if (s.from_stdin == 0 && s.to_stdout == 0 && s.verbose > 0 && argc == 1) help_on_empty_command_line(r);

    set_info_stream(r, stderr);
    check_options(s, r, i, argc);

    if (!codec_enter(r)) diag_out_of_memory(r);
    process_files(r, i, argc, argv);
    codec_leave(r);
    exit_program(r);
}
