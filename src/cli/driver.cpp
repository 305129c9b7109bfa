// Start-up helpers of the driver: the file records, the consistency checks of
// the options, the help of a bare invocation and the signal handler.
#include "cli/driver.h"

#include <cstdio>
#include <cstring>

#include "cli/diag.h"
#include "cli/run_state.h"
#include "cli/screens.h"

namespace {

// `format` has one %s, for the program path.
[[noreturn]] void refuse(run_record &r, const char *format) {
    std::fflush(r.info_stream);
    std::fprintf(stderr, format, r.opt.argv0);
    usage_error(r);
}

[[noreturn]] void refuse_both(run_record &r, char a, char b) {
    std::fflush(r.info_stream);
    std::fprintf(stderr, "%s: ", r.opt.argv0);
    std::fprintf(stderr, "cannot use both `-%c' and `-%c'\n", a, b);
    usage_error(r);
}

}  // namespace

void check_options(run_settings &s, run_record &r, int i, int argc) {
    const bool have_files = i != argc;
    if (s.keep) s.unlink = 0;
    if (s.cmd != CMD_COMPRESS && s.cmd != CMD_DECOMPRESS) s.unlink = 0;
    // File arguments win over a redirected standard input.
    if (s.from_stdin == 1 && have_files) s.from_stdin = 0;
    if (s.from_stdin) {
        s.unlink = 0;
        if (s.output_name == nullptr && s.output_path == nullptr) s.to_stdout = 1;
    }
    if (s.to_stdout) {
        if (s.output_name != nullptr) refuse_both(r, 'c', 'o');
        if (s.output_path != nullptr) refuse_both(r, 'c', 'p');
        if (s.suffix[0] != '\0') refuse_both(r, 'c', 'S');
        if (s.unlink && s.force == 0) refuse(r, "%s: both `-c' and `-U' given (use `-f' to force)\n");
    }
    if (s.output_name != nullptr) {
        if (s.output_path != nullptr) refuse_both(r, 'o', 'p');
        if (s.suffix[0] != '\0') refuse_both(r, 'o', 'S');
    }
    if (s.from_stdin) {
        if (s.cmd == CMD_COMPRESS && s.output_path != nullptr)
            refuse(r, "%s: cannot use `-p' when compressing stdin\n");
        if (have_files) refuse(r, "%s: no filename allowed when reading from stdin\n");
    } else {
        if (!have_files) refuse(r, "%s: nothing to do !\n");
        // Several inputs into one output: each member must carry its name.
        if ((s.to_stdout || s.output_name != nullptr) && argc - i != 1) s.name = 1;
    }
    s.file = (!s.to_stdout && s.output_name == nullptr) ? 1 : 0;
    s.num_files = argc - i;
}

void help_on_empty_command_line(run_record &r) {
    show_help(r);
    exit_with(r, DIAG_ERROR);
}

void handle_signal(int sig) {
    (void)sig;
    exit_on_signal();
}
