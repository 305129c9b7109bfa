// Text forms of times and permissions for listings and screens.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>

void format_datetime_tm(char *buf, size_t size, const struct tm *tm);
void format_datetime(char *buf, size_t size, time_t t);
// Dated against `now` (the start of the run), so every line of one listing agrees.
void format_ls_date(char *buf, size_t size, time_t t, time_t now);
// The permission text of a mode, as "-rw-r--r--".
[[nodiscard]] std::array<char, 11> mode_string(unsigned mode);
