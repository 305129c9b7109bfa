// The option passes: pre-scan, the KAVP variable and the command line.
#pragma once

#include "cli/longopt.h"

// The long options of the command line and of the KAVP variable, in table order.
extern const long_option main_long_options[];
extern const long_option env_long_options[];

void prescan_args(int argc, char **argv);
void get_env_options(int argc, char **argv);
[[nodiscard]] int get_options(int argc, char **argv);
int apply_option(int code);
char *build_short_options(char *buffer, const char *base, const long_option *table);
[[nodiscard]] int set_suffix(const char *text);
void set_output_path(const char *path);
[[noreturn]] void illegal_method_option(int c);
[[noreturn]] void env_option_error(const char *word);
