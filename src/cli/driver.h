// Start-up and the end of the process.
#pragma once

struct run_settings;
struct run_record;

// The consistency checks of the options; the last step that sets `s`.
void check_options(run_settings &s, run_record &r, int i, int argc);
[[noreturn]] void help_on_empty_command_line(run_record &r);
void handle_signal(int sig);
