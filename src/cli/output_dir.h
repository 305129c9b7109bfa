// The directory an output is created in, reached without following a symbolic
// link in the part of the output name that a stored name supplied.
#pragma once

#include <fcntl.h>

#include <cstddef>

#include "util/unique_fd.h"

enum { OUTPUT_DIR_OK = 0, OUTPUT_DIR_FAILED = 1, OUTPUT_DIR_THROUGH_LINK = 2 };

struct output_dir {
    unique_fd held;              // the directory opened; none for the current directory
    int fd = AT_FDCWD;           // the directory the *at calls work in
    const char *leaf = nullptr;  // the name's last component, within the name
};

// Opens the directory part of `name`. The directories wholly before offset
// `stored_at` come from the command line and are taken as the system finds
// them (created first when `create` is set, as the whole path always was);
// from the component holding `stored_at` on, each directory is opened on its
// own, never through a symbolic link, and made first when `create` is set.
// OUTPUT_DIR_FAILED leaves errno set.
[[nodiscard]] int open_output_dir(const char *name, size_t stored_at, bool create, output_dir *d);
