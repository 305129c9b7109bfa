// The banner, the usage line and the screens the program prints about
// itself. Everything goes to the run's info stream.
#include "cli/screens.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/run_state.h"
#include "cli/timefmt.h"
#include "kav1x.h"

// Build settings shown on the screens.
namespace {
constexpr const char *PRODUCT_LONG_NAME = "Kavp Fast File Compressor";
constexpr const char *AUTHOR = "The kavp developers";
constexpr const char *RELEASE_DATE = "Dec 22 2026";
constexpr const char *BUILD_DATE = __DATE__;
constexpr const char *BUILD_TIME = __TIME__;

// 18 lines, four paragraphs; every non-empty line indented by three blanks.
constexpr const char *LICENSE_TEXT =
    "   kavp -- Kavp Fast File Compressor\n"
    "   Copyright (C) 2026 The kavp developers\n"
    "   All rights not granted below are reserved by the authors.\n"
    "\n"
    "   Permission is hereby granted, free of charge, to anyone obtaining a\n"
    "   copy of this program and its documentation, to use, copy, change,\n"
    "   merge, publish and distribute it, and to sell copies of it, on the\n"
    "   condition that the copyright notice above and this permission notice\n"
    "   are kept in all copies or substantial parts of the program.\n"
    "\n"
    "   The program is provided as it is, without warranty of any kind,\n"
    "   express or implied, including fitness for a particular purpose.\n"
    "   In no event shall the authors be liable for any claim, damages or\n"
    "   other liability arising from the program or its use.\n"
    "\n"
    "   The kavp developers\n"
    "   Reports and questions are welcome through the issue tracker of\n"
    "   the project's source repository.\n";

constexpr const char *ENV_NAME = "KAVP";
}  // namespace

const char kavp_copyright[] = "Copyright (C) 2026 The kavp developers";

void show_banner(run_record &r) {
    if (r.banner_shown) return;
    r.banner_shown = true;
    std::fprintf(r.info_stream, "%26s%s\n%3s%s%47s\nkavp v%-11s  %s  %20s\n\n", "", PRODUCT_LONG_NAME, "",
                 kavp_copyright, "", KAVP_VERSION_TEXT, AUTHOR, RELEASE_DATE);
}

void show_usage(run_record &r) {
    std::fprintf(r.info_stream, "Usage: %s [-dxlthIVL%s] [-qvcfFnNPkUp] [-o file] [-S suffix] [%sfile..]\n",
                 r.opt.progname, "19", "");
}

void show_help(run_record &r) {
    show_banner(r);
    show_usage(r);
    std::fputs("\n", r.info_stream);
    std::fputs("Commands:\n", r.info_stream);
    std::fputs(
        "  -1     compress faster                   -9    compress better\n"
        "  -d     decompress                        -x    extract (same as -dPp)\n"
        "  -l     list compressed file              -I    display system information\n"
        "  -t     test compressed file              -V    display version number\n"
        "  -h     give this help                    -L    display software license\n",
        r.info_stream);
    std::fputs("Options:\n", r.info_stream);
    std::fprintf(r.info_stream,
                 "  -q     be quiet                          -v       be verbose\n"
                 "  -c     write on standard output          -oFILE   write output to `FILE'\n"
                 "  -p     write output to current dir       -pDIR    write to path `DIR'\n"
                 "  -f     force overwrite of output files\n"
                 "  -n     do not restore the original file name%s\n"
                 "  -N     restore the original file name%s\n"
                 "  -P     restore or save the original path and file name\n"
                 "  -S.suf use suffix .suf on compressed files\n"
                 "  -U     delete input files after successful operation (like gzip and bzip2)\n"
                 "  file.. files to (de)compress. If none given, try standard input.\n",
                 "", " (default)");
}

void show_license(run_record &r) {
    show_banner(r);
    std::fputs(LICENSE_TEXT, r.info_stream);
}

void show_version(run_record &r) {
    show_banner(r);
    std::fprintf(r.info_stream, "kavp version: v%s, %s\nkavp build date: %s %s\n", KAVP_VERSION_TEXT, RELEASE_DATE,
                 BUILD_DATE, BUILD_TIME);

    // A library may carry a version block in its about text, between '$' marks.
    char about[2048];
    std::snprintf(about, sizeof about, "%s", kav_about_string());
    char *start = std::strstr(about, "KAV version");
    if (start == nullptr) return;
    char *dollar = std::strchr(start, '$');
    if (dollar == nullptr) return;
    char *end = dollar;
    while (end > start && (end[-1] == '\n' || end[-1] == '\r')) --end;
    std::fprintf(r.info_stream, "\n%.*s\n", static_cast<int>(end - start), start);
    char *next = std::strchr(dollar + 1, '$');
    if (next != nullptr) std::fprintf(r.info_stream, "\n%.*s\n", static_cast<int>(next + 1 - dollar), dollar);
}

void show_sysinfo(run_record &r) {
    show_banner(r);
    const time_t now = std::time(nullptr);
    struct tm local {};
    struct tm utc {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    char buf[40];
    format_datetime_tm(buf, sizeof buf, &local);
    std::fprintf(r.info_stream, "Local time is:  %s\n", buf);
    format_datetime_tm(buf, sizeof buf, &utc);
    std::fprintf(r.info_stream, "GMT time is:    %s\n\n", buf);

    const char *value = std::getenv(ENV_NAME);
    if (value != nullptr && value[0] != '\0')
        std::fprintf(r.info_stream, "Contents of environment variable %s: `%s'\n\n", ENV_NAME, value);
    else
        std::fprintf(r.info_stream, "Environment variable `%s' is not set.\n\n", ENV_NAME);
}
