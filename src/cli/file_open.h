// Opening, closing and finishing files and the standard streams.
#pragma once

#include <ctime>

#include "cli/file_records.h"
#include "container/header.h"

[[nodiscard]] bool open_input(const char *name);
[[nodiscard]] bool open_output(header_rec *h);  // null when compressing
[[nodiscard]] bool open_stdin(file_rec *ft);
[[nodiscard]] bool open_stdout(file_rec *ft);
[[nodiscard]] bool check_stdin_terminal(file_rec *ft);
[[nodiscard]] bool check_stdout_terminal(file_rec *ft);
int close_file(file_rec *ft);
void copy_attributes();
void restore_attributes(const header_rec *h);
[[nodiscard]] time_t time_or_zero(time_t t);
