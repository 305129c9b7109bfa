// Names as they are shown. A name may come from anyone (a file another user
// made, the header of a container from elsewhere), so on a terminal nothing in
// it may reach the terminal as a control: every C0 and C1 control character and
// every byte that is not part of strict UTF-8 is shown as '?', while valid
// characters such as "é" stay as they are, whatever the locale. Pipes and files
// get the name unchanged.
#pragma once

#include <array>
#include <cstdio>

#include "io/file_rec.h"

struct shown_name {
    std::array<char, FILE_NAME_SIZE> text;
};

// `name` as it may be written to `stream`.
[[nodiscard]] shown_name name_on(FILE *stream, const char *name);
// `name` as it may be written to a terminal; never longer than `name`.
[[nodiscard]] shown_name name_on_terminal(const char *name);
