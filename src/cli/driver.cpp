// Start-up helpers of the driver: the file records, the consistency checks of
// the options, the help of a bare invocation and the signal handler.
#include "cli/driver.h"

#include <cstdio>
#include <cstring>

#include "cli/diag.h"
#include "cli/file_open.h"
#include "cli/file_records.h"
#include "cli/run_state.h"
#include "cli/screens.h"

namespace {

// `format` has one %s, for the program path.
[[noreturn]] void refuse(const char *format) {
    std::fflush(info_stream);
    std::fprintf(stderr, format, argv0);
    usage_error();
}

[[noreturn]] void refuse_both(char a, char b) {
    std::fflush(info_stream);
    std::fprintf(stderr, "%s: ", argv0);
    std::fprintf(stderr, "cannot use both `-%c' and `-%c'\n", a, b);
    usage_error();
}

}  // namespace

void check_options(int i, int argc) {
    const bool have_files = i != argc;
    if (opt_keep) opt_unlink = 0;
    if (opt_cmd != CMD_COMPRESS && opt_cmd != CMD_DECOMPRESS) opt_unlink = 0;
    // File arguments win over a redirected standard input.
    if (opt_stdin == 1 && have_files) opt_stdin = 0;
    if (opt_stdin) {
        opt_unlink = 0;
        if (opt_output_name == nullptr && opt_output_path == nullptr) opt_stdout = 1;
    }
    if (opt_stdout) {
        if (opt_output_name != nullptr) refuse_both('c', 'o');
        if (opt_output_path != nullptr) refuse_both('c', 'p');
        if (opt_suffix[0] != '\0') refuse_both('c', 'S');
        if (opt_unlink && opt_force == 0) refuse("%s: both `-c' and `-U' given (use `-f' to force)\n");
    }
    if (opt_output_name != nullptr) {
        if (opt_output_path != nullptr) refuse_both('o', 'p');
        if (opt_suffix[0] != '\0') refuse_both('o', 'S');
    }
    if (opt_stdin) {
        if (opt_cmd == CMD_COMPRESS && opt_output_path != nullptr)
            refuse("%s: cannot use `-p' when compressing stdin\n");
        if (have_files) refuse("%s: no filename allowed when reading from stdin\n");
    } else {
        if (!have_files) refuse("%s: nothing to do !\n");
        // Several inputs into one output: each member must carry its name.
        if ((opt_stdout || opt_output_name != nullptr) && argc - i != 1) opt_name = 1;
    }
    opt_file = (!opt_stdout && opt_output_name == nullptr) ? 1 : 0;
}

void help_on_empty_command_line() {
    show_help();
    exit_with(DIAG_ERROR);
}

void handle_signal(int sig) {
    (void)sig;
    exit_by_signal = 1;
    exit_with(DIAG_FATAL);
}
