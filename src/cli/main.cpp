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

char default_argv0[] = "kavp";
char *fallback_argv[] = {default_argv0, nullptr};

// A signal that was ignored when the program started stays ignored.
void install_handler(int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void check_library() {
    if (kav_init(KAVP_LIB_VERSION, 2, 4, 4, 4, 4, 4, 4, 4, 24) == 0) return;
    show_banner();
    std::fflush(info_stream);
    std::fprintf(stderr, "kav_init() failed - check your KAV installation !\n");
    if (kav_version() != static_cast<unsigned>(KAVP_LIB_VERSION))
        std::fprintf(stderr, "library version conflict (%x, %x) - check your KAV installation !\n",
                     static_cast<unsigned>(KAVP_LIB_VERSION), kav_version());
    exit_with(DIAG_ERROR);
}

void resolve_command() {
    switch (opt_cmd) {
        case CMD_NONE:
            if (invoked_as_un) {
                opt_cmd = CMD_DECOMPRESS;
            } else {
                if (set_method(0, 3) != 0) illegal_method_option('3');
                opt_cmd = CMD_COMPRESS;
            }
            break;
        case CMD_TEST:
            // Testing always verifies checksums with the safe decompressor.
            opt_checksum = 1;
            opt_decompress_safe = 1;
            break;
        case CMD_SYSINFO:
            show_sysinfo();
            exit_with(DIAG_NONE);
        case CMD_LICENSE:
            show_license();
            exit_with(DIAG_NONE);
        case CMD_HELP:
            show_help();
            exit_with(DIAG_NONE);
        case CMD_VERSION:
            show_version();
            exit_with(DIAG_NONE);
        case CMD_INTRO:
            opt_console = 4;
            show_help();
            exit_with(DIAG_NONE);
        default:
            break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    start_time = time_or_zero(std::time(nullptr));

    if (argc < 1 || argv[0] == nullptr) {
        argc = 1;
        argv = fallback_argv;
    } else if (argv[0][0] == '\0') {
        argv[0] = default_argv0;
    }
    argv0 = argv[0];
    progname = fn_tail(argv0);
    if (strcasecmp(progname, "kavp.exe") == 0 || strcasecmp(progname, "kavp.ttp") == 0) progname = "kavp";
    if (strncasecmp(progname, "un", 2) == 0) invoked_as_un = 1;

    set_info_stream(stderr);
    opt_stdin = is_terminal(STDIN_FILENO) ? 0 : 1;
    // Interrupt and termination; this platform has no separate break signal.
    install_handler(SIGINT);
    install_handler(SIGTERM);
    mode_mask &= 0777;
    check_library();
    init_file_records();

    prescan_args(argc, argv);
    get_env_options(argc, argv);
    int i = get_options(argc, argv);

    set_info_stream(nullptr);
    resolve_command();
    if (opt_cmd != CMD_COMPRESS) {
        opt_method = 0;
        opt_level = 0;
        opt_filter = 0;
    }
    if (opt_stdin == 0 && opt_stdout == 0 && opt_verbose > 0 && argc == 1) help_on_empty_command_line();

    set_info_stream(stderr);
    check_options(i, argc);
    num_files = argc - i;

    if (!codec_enter()) diag_out_of_memory();
    process_files(i, argc, argv);
    codec_leave();
    exit_program();
}
