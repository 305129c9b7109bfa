#include "cli/listing.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/file_records.h"
#include "cli/mode.h"
#include "cli/run_state.h"
#include "cli/shown_name.h"
#include "cli/timefmt.h"

unsigned total_files;
unsigned total_inputs;
uint64_t total_compressed;
uint64_t total_uncompressed;

static constexpr uint64_t GIGA = 1000000000;

// A size gets a 9-wide column; from 10^9 on it is printed in full, without fill.
static void print_size(uint64_t v) {
    if (v >= GIGA)
        printf("%" PRIu64 "%09" PRIu64, v / GIGA, v % GIGA);
    else
        printf("%9" PRIu64, v);
}

// Percent with one decimal, rounded from the ratio in millionths.
static void print_ratio(uint32_t ratio) {
    uint64_t d = uint64_t{ratio} + 500;
    printf("%3" PRIu64 ".%01" PRIu64 "%%", d / 10000, (d % 10000) / 1000);
}

static void print_sizes(uint64_t first, uint64_t second, uint32_t ratio) {
    print_size(first);
    putchar(' ');
    print_size(second);
    putchar(' ');
    print_ratio(ratio);
}

uint32_t size_ratio(uint64_t u, uint64_t c) {
    if (u == 0) return c != 0 ? 1000000 : 0;
    // Scale c by up to 10^6 without overflowing; what the scale loses the divisor gives up.
    uint64_t s = 1000000;
    uint64_t f = 1;
    while (s > 1 && c > UINT64_MAX / s) {
        s /= 10;
        f *= 10;
    }
    // u / f is 0 only for a compressed size beyond 10^13 against a few bytes: divide by 1 then.
    uint64_t divisor = u / f;
    if (divisor == 0) divisor = 1;
    return static_cast<uint32_t>((c * s) / divisor);
}

void print_version(unsigned v) {
    printf("%1x.%03x", (v >> 12) & 0xf, v & 0xfff);
}

void print_system_code(uint32_t flags) {
    printf("%2ld", static_cast<long>(flags >> 24));
}

void list_line(const kav_header *h, uint64_t u, uint64_t c) {
    time_t t = static_cast<time_t>(h->mtime);
    if (total_files == 0 && opt_verbose > 0) {
        if (opt_verbose == 1) {
            printf("%-11s ", "method");
            fputs("compressed  uncompr. ratio", stdout);
            fputs(" uncompressed_name\n", stdout);
        } else if (opt_verbose == 2) {
            fputs("Method         Length    Packed  Ratio ", stdout);
            fputs("    Date    Time   Name\n", stdout);
            fputs("------         ------    ------  ----- ", stdout);
            fputs("    ----    ----   ----\n", stdout);
        }
        fflush(stdout);
    }

    char date[40] = "";
    if (opt_verbose >= 3) {
        if (t != 0) format_datetime(date, sizeof date, t);
        printf("%-10s", mode_string(mode_for_listing(h->mode)));
        printf("  %-19s", date);
        printf("  %-20s", name_on(stdout, fi.name).text.data());
        if (fo.name[0] != '\0') printf(" %s", name_on(stdout, fo.name).text.data());
    } else if (opt_verbose == 2) {
        if (t != 0) {
            format_datetime(date, sizeof date, t);
            date[16] = '\0';  // year to minutes
        }
        printf("%-11s ", h->method_text);
        print_sizes(u, c, size_ratio(u, c));
        printf("  %-16s", date);
        if (fo.name[0] != '\0') printf("  %s", name_on(stdout, fo.name).text.data());
    } else {
        printf("%-11s ", h->method_text);
        print_sizes(c, u, size_ratio(u, c));
        if (fo.name[0] != '\0') printf(" %s", name_on(stdout, fo.name).text.data());
    }
    putchar('\n');
    fflush(stdout);

    total_files += 1;
    total_compressed += c;
    total_uncompressed += u;
}

void ls_line(const kav_header *h, uint64_t u) {
    const char *name = fo.name[0] != '\0' ? fo.name : "<unknown>";
    time_t t = static_cast<time_t>(h->mtime);
    if (t == 0) t = time(nullptr);
    bool no_group = strchr(opt_ls_flags, 'G') != nullptr;
    bool quote = strchr(opt_ls_flags, 'Q') != nullptr;
    bool classify = strchr(opt_ls_flags, 'F') != nullptr;

    printf("%-10s   1", mode_string(mode_for_listing(h->mode)));
    // Owner and group as the full unsigned ids: ids such as 65534 are common here.
    if (opt_stdin)
        printf(" %-8s", "user");
    else
        printf(" %-8" PRIu64, static_cast<uint64_t>(fi.st.st_uid));
    if (!no_group) {
        if (opt_stdin)
            printf(" %-8s", "group");
        else
            printf(" %-8" PRIu64, static_cast<uint64_t>(fi.st.st_gid));
    }
    static constexpr uint64_t HUNDRED_MILLION = 100000000;
    if (u < HUNDRED_MILLION)
        printf(" %8" PRIu64, u);
    else
        printf(" %" PRIu64 "%08" PRIu64, u / HUNDRED_MILLION, u % HUNDRED_MILLION);
    char date[40];
    format_ls_date(date, sizeof date, t);
    printf(" %-12s", date);
    printf(quote ? " \"%s\"" : " %s", name_on(stdout, name).text.data());
    if (classify && (h->mode & 0111) != 0) putchar('*');
    putchar('\n');
    fflush(stdout);
}

void info_line(const kav_header *h, uint64_t u, uint64_t c) {
    // The verbose table line, with the heading held back by a raised count.
    int saved_verbose = opt_verbose;
    opt_verbose = 2;
    total_files += 1;
    list_line(h, u, c);
    total_files -= 1;
    opt_verbose = saved_verbose;

    fputs("   ", stdout);
    print_version(h->writer_version);
    putchar(' ');
    print_version(h->library_version);
    putchar(' ');
    print_version(h->needed_version);
    printf("  Fl: 0x%08" PRIx32, h->flags);
    printf("  Mo: 0%011" PRIo32, h->mode);
    printf("  Me: %d/%d", h->method, h->level);
    fputs("  OS: ", stdout);
    print_system_code(h->flags);
    if (h->filter != 0) printf("  Fi: %3ld", static_cast<long>(h->filter));
    putchar('\n');
}

void info_refused_header(const kav_header *h) {
    // The method of a refused header is named a second time here, as it always was: a level 0
    // that the header check already turned into the default 9 then counts as stored, and a
    // writer that stores levels gets it in the name.
    kav_header shown = *h;
    if ((h->notes & KAV_NOTE_DEFAULT_LEVEL) && h->method == KAV_METHOD_999 && h->writer_version >= 0x0950 &&
        h->library_version >= 0x1020)
        snprintf(shown.method_text, sizeof shown.method_text, "KAV1X-999/%c", static_cast<char>('0' + h->level));
    info_line(&shown, 0, 0);
}

void count_tested(const kav_header *, uint64_t u, uint64_t c) {
    total_files += 1;
    total_compressed += c;
    total_uncompressed += u;
}

void list_totals() {
    if (total_files < 2 || (opt_verbose != 1 && opt_verbose != 2)) return;
    uint32_t ratio = size_ratio(total_uncompressed, total_compressed);
    if (opt_verbose == 1) {
        printf("%-11s ", "");
        print_sizes(total_compressed, total_uncompressed, ratio);
        printf(" (totals -- %u files)\n", total_files);
    } else {
        fputs("              -------   -------  ----- ", stdout);
        fputs("                   ----\n", stdout);
        printf("%-11s ", "");
        print_sizes(total_uncompressed, total_compressed, ratio);
        printf("  %-16s", "");
        printf("  %u files\n", total_files);
    }
    fflush(stdout);
}

void test_totals() {
    if (opt_verbose < 2 || (total_inputs < 2 && total_files < 2)) return;
    if (info_stream != nullptr) fflush(info_stream);
    fprintf(stderr, "%u file%s successfully tested", total_inputs, total_inputs == 1 ? " was" : "s were");
    if (total_files != total_inputs) fprintf(stderr, " [containing %u files]", total_files);
    fputs("\n", stderr);
    fflush(stderr);
}
