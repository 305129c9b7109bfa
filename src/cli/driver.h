// Start-up and the end of the process.
#pragma once

void check_options(int i, int argc);
[[noreturn]] void help_on_empty_command_line();
void handle_signal(int sig);
