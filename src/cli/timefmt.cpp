#include "cli/timefmt.h"

#include <cstdio>
#include <ctime>

#include "cli/diag.h"

void format_datetime_tm(char *buf, size_t size, const struct tm *tm) {
    KAVP_ASSERT(size >= 20);
    snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
             tm->tm_min, tm->tm_sec);
}

void format_datetime(char *buf, size_t size, time_t t) {
    KAVP_ASSERT(size >= 20);
    struct tm tm {};
    // A time the platform cannot break down shows as no date rather than garbage.
    if (localtime_r(&t, &tm) == nullptr) {
        buf[0] = '\0';
        return;
    }
    format_datetime_tm(buf, size, &tm);
}

void format_ls_date(char *buf, size_t size, time_t t, time_t now) {
    KAVP_ASSERT(size >= 13);
    double age = difftime(now, t);
    const char *fmt = (age > 15552000.0 || age < -3600.0) ? "%b %e  %Y" : "%b %e %H:%M";
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || strftime(buf, 13, fmt, &tm) == 0) buf[0] = '\0';
}

std::array<char, 11> mode_string(unsigned mode) {
    std::array<char, 11> text{};
    text[0] = '-';
    for (int group = 0; group < 3; group++) {
        unsigned bits = (mode >> (6 - 3 * group)) & 7;
        text[1 + 3 * group] = (bits & 4) ? 'r' : '-';
        text[2 + 3 * group] = (bits & 2) ? 'w' : '-';
        text[3 + 3 * group] = (bits & 1) ? 'x' : '-';
    }
    text[10] = '\0';
    return text;
}
