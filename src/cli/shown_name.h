// Names as they are shown. On a terminal every control character of a name is
// shown as '?', so that a name taken from a container cannot drive the
// terminal; pipes and files get the name unchanged.
#pragma once

#include <array>
#include <cstdio>

#include "io/file_rec.h"

struct shown_name {
    std::array<char, FILE_NAME_SIZE> text;
};

// `name` as it may be written to `stream`.
[[nodiscard]] shown_name name_on(FILE *stream, const char *name);
