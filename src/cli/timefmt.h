// Text forms of times and permissions for listings and screens.
#pragma once

#include <cstddef>
#include <ctime>

void format_datetime_tm(char *buf, size_t size, const struct tm *tm);
void format_datetime(char *buf, size_t size, time_t t);
void format_ls_date(char *buf, size_t size, time_t t);
[[nodiscard]] const char *mode_string(unsigned mode);
