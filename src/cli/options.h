// The option passes: pre-scan, the KAVP variable and the command line.
#pragma once

#include "cli/longopt.h"

// The long options of the command line and of the KAVP variable, in table order.
extern const long_option main_long_options[];
extern const long_option env_long_options[];

struct run_settings;
struct run_record;

// Each pass sets `s`; `r` takes its diagnostics and screens.
void prescan_args(run_settings &s, run_record &r, int argc, char **argv);
void get_env_options(run_settings &s, run_record &r, int argc, char **argv);
[[nodiscard]] int get_options(run_settings &s, run_record &r, int argc, char **argv);
// One option's code, as the parser returned it, with its argument (null: none).
int apply_option(run_settings &s, run_record &r, int code, const char *arg);
char *build_short_options(char *buffer, const char *base, const long_option *table);
[[nodiscard]] int set_suffix(run_settings &s, run_record &r, const char *text);
void set_output_path(run_settings &s, run_record &r, const char *path);
[[noreturn]] void illegal_method_option(run_record &r, int c);
[[noreturn]] void env_option_error(run_record &r, const char *word);
