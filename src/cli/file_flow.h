// The loop over the file arguments and the per-file flows.
#pragma once

#include "io/file_rec.h"
#include "kav1x_container.h"

void process_files(int i, int argc, char **argv);
bool process_file(const char *name, bool set_attrs);
bool compress_file(const char *name, bool set_attrs);
bool decompress_file(const char *name, bool set_attrs);
[[nodiscard]] bool check_multipart(file_rec *ft, const kav_header *h);
