// Opening, closing and finishing files and the standard streams.
#pragma once

#include <ctime>

#include "io/file_rec.h"
#include "kav1x_container.h"
#include "util/unique_fd.h"

struct run_record;

[[nodiscard]] bool open_input(run_record &r, const char *name);
[[nodiscard]] bool open_output(run_record &r, const kav_header *h);  // null when compressing
[[nodiscard]] bool open_stdin(run_record &r, file_rec *ft);
[[nodiscard]] bool open_stdout(run_record &r, file_rec *ft);
[[nodiscard]] bool check_stdin_terminal(run_record &r, file_rec *ft);
[[nodiscard]] bool check_stdout_terminal(run_record &r, file_rec *ft);
int close_file(file_rec *ft);
// A second descriptor on the output file, kept across its close: the close
// reports the write-back errors first, then time and mode go to the very file
// written, whatever its name points at by then. None for a standard stream.
[[nodiscard]] unique_fd hold_output(const run_record &r);
void copy_attributes(run_record &r, int fd);                          // after compressing, on the held output
void restore_attributes(run_record &r, const kav_header *h, int fd);  // after decompressing a member
[[nodiscard]] time_t time_or_zero(time_t t);
