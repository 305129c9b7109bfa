// The loop over the file arguments and the per-file flows.
#pragma once

#include "io/file_rec.h"
#include "kav1x_container.h"

struct run_record;

void process_files(run_record &r, int i, int argc, char **argv);
bool process_file(run_record &r, const char *name, bool set_attrs);
bool compress_file(run_record &r, const char *name, bool set_attrs);
bool decompress_file(run_record &r, const char *name, bool set_attrs);
// The multipart decision for the member header `h` just read from the input.
[[nodiscard]] bool check_multipart(run_record &r, const kav_header *h);
