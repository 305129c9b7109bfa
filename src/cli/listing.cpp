#include "cli/listing.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/mode.h"
#include "cli/run_state.h"
#include "cli/shown_name.h"
#include "cli/timefmt.h"

static constexpr uint64_t GIGA = 1000000000;

// A size gets a 9-wide column; from 10^9 on it is printed in full, without fill.
static void print_size(uint64_t v) {
    // The low part is zero-padded to nine digits so that inner zeros survive: 1000000005 prints as
    // "1" followed by "000000005".
    if (v >= GIGA)
        printf("%" PRIu64 "%09" PRIu64, v / GIGA, v % GIGA);
    else
        printf("%9" PRIu64, v);
}

// Percent with one decimal, rounded from the ratio in millionths.
static void print_ratio(uint32_t ratio) {
    // Adding 500 rounds to the nearest tenth: 456789 becomes 457289, giving 45 and 7, so "45.7%".
    // The sum is taken in 64 bits, so a ratio near the 32-bit limit can't wrap.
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

// Returns c / u in millionths, so 500000 means 50%. An empty original counts as 100% when anything
// was stored for it, else as 0, which also keeps zero out of the division.
uint32_t size_ratio(uint64_t u, uint64_t c) {
    if (u == 0) return c != 0 ? 1000000 : 0;
    // Scale c by up to 10^6 without overflowing; what the scale loses the divisor gives up.
    uint64_t s = 1000000;
    uint64_t f = 1;
    // s * f stays 10^6 throughout. For c = 10^14 and u = 2 * 10^14 one step gives s = 10^5 and f =
    // 10; then 10^19 / (2 * 10^13) is 500000, the exact 50%.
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
    // The top digit and the three lower ones are hexadecimal: 0x1020 prints as "1.020".
    printf("%1x.%03x", (v >> 12) & 0xf, v & 0xfff);
}

void print_system_code(uint32_t flags) {
    // The code is the top byte of the flags word, so 0x03000000 prints as " 3".
    printf("%2ld", static_cast<long>(flags >> 24));
}

namespace {

// The table line in the layout of verbosity `verbose`.
void table_line(run_record &r, int verbose, const kav_header *h, uint64_t u, uint64_t c) {
    time_t t = static_cast<time_t>(h->mtime);
    if (r.totals.files == 0 && verbose > 0) {
        if (verbose == 1) {
            printf("%-11s ", "method");
            fputs("compressed  uncompr. ratio", stdout);
            fputs(" uncompressed_name\n", stdout);
        } else if (verbose == 2) {
            fputs("Method         Length    Packed  Ratio ", stdout);
            fputs("    Date    Time   Name\n", stdout);
            fputs("------         ------    ------  ----- ", stdout);
            fputs("    ----    ----   ----\n", stdout);
        }
        fflush(stdout);
    }

    char date[40] = "";
    if (verbose >= 3) {
        if (t != 0) format_datetime(date, sizeof date, t);
        printf("%-10s", mode_string(mode_for_listing(r.opt.mode_mask, h->mode)).data());
        printf("  %-19s", date);
        printf("  %-20s", name_on(stdout, r.fi.name).text.data());
        if (r.fo.name[0] != '\0') printf(" %s", name_on(stdout, r.fo.name).text.data());
    } else if (verbose == 2) {
        if (t != 0) {
            format_datetime(date, sizeof date, t);
            date[16] = '\0';  // year to minutes
        }
        printf("%-11s ", h->method_text);
        print_sizes(u, c, size_ratio(u, c));
        printf("  %-16s", date);
        if (r.fo.name[0] != '\0') printf("  %s", name_on(stdout, r.fo.name).text.data());
    } else {
        printf("%-11s ", h->method_text);
        print_sizes(c, u, size_ratio(u, c));
        if (r.fo.name[0] != '\0') printf(" %s", name_on(stdout, r.fo.name).text.data());
    }
    putchar('\n');
    fflush(stdout);

    r.totals.files += 1;
    r.totals.compressed += c;
    r.totals.uncompressed += u;
}

}  // namespace

void list_line(run_record &r, const kav_header *h, uint64_t u, uint64_t c) {
    table_line(r, r.opt.verbose, h, u, c);
}

void ls_line(run_record &r, const kav_header *h, uint64_t u) {
    const char *name = r.fo.name[0] != '\0' ? r.fo.name : "<unknown>";
    time_t t = static_cast<time_t>(h->mtime);
    if (t == 0) t = time(nullptr);
    bool no_group = strchr(r.opt.ls_flags, 'G') != nullptr;
    bool quote = strchr(r.opt.ls_flags, 'Q') != nullptr;
    bool classify = strchr(r.opt.ls_flags, 'F') != nullptr;

    printf("%-10s   1", mode_string(mode_for_listing(r.opt.mode_mask, h->mode)).data());
    // Owner and group as the full unsigned ids: ids such as 65534 are common here.
    if (r.opt.from_stdin)
        printf(" %-8s", "user");
    else
        printf(" %-8" PRIu64, static_cast<uint64_t>(r.fi.st.st_uid));
    if (!no_group) {
        if (r.opt.from_stdin)
            printf(" %-8s", "group");
        else
            printf(" %-8" PRIu64, static_cast<uint64_t>(r.fi.st.st_gid));
    }
    static constexpr uint64_t HUNDRED_MILLION = 100000000;
    if (u < HUNDRED_MILLION)
        printf(" %8" PRIu64, u);
    else
        printf(" %" PRIu64 "%08" PRIu64, u / HUNDRED_MILLION, u % HUNDRED_MILLION);
    char date[40];
    format_ls_date(date, sizeof date, t, r.opt.start_time);
    printf(" %-12s", date);
    printf(quote ? " \"%s\"" : " %s", name_on(stdout, name).text.data());
    if (classify && (h->mode & 0111) != 0) putchar('*');
    putchar('\n');
    fflush(stdout);
}

void info_line(run_record &r, const kav_header *h, uint64_t u, uint64_t c) {
    // The verbose table line, with the heading held back by a raised count.
    r.totals.files += 1;
    table_line(r, 2, h, u, c);
    r.totals.files -= 1;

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

void info_refused_header(run_record &r, const kav_header *h) {
    // The method of a refused header is named a second time here, as it always was: a level 0
    // that the header check already turned into the default 9 then counts as stored, and a
    // writer that stores levels gets it in the name.
    kav_header shown = *h;
    if ((h->notes & KAV_NOTE_DEFAULT_LEVEL) && h->method == KAV_METHOD_999 && h->writer_version >= 0x0950 &&
        h->library_version >= 0x1020)
        snprintf(shown.method_text, sizeof shown.method_text, "KAV1X-999/%c", static_cast<char>('0' + h->level));
    info_line(r, &shown, 0, 0);
}

void count_tested(run_record &r, const kav_header *, uint64_t u, uint64_t c) {
    r.totals.files += 1;
    r.totals.compressed += c;
    r.totals.uncompressed += u;
}

void list_totals(run_record &r) {
    if (r.totals.files < 2 || (r.opt.verbose != 1 && r.opt.verbose != 2)) return;
    uint32_t ratio = size_ratio(r.totals.uncompressed, r.totals.compressed);
    if (r.opt.verbose == 1) {
        printf("%-11s ", "");
        print_sizes(r.totals.compressed, r.totals.uncompressed, ratio);
        printf(" (totals -- %u files)\n", r.totals.files);
    } else {
        fputs("              -------   -------  ----- ", stdout);
        fputs("                   ----\n", stdout);
        printf("%-11s ", "");
        print_sizes(r.totals.uncompressed, r.totals.compressed, ratio);
        printf("  %-16s", "");
        printf("  %u files\n", r.totals.files);
    }
    fflush(stdout);
}

void test_totals(run_record &r) {
    if (r.opt.verbose < 2 || (r.totals.inputs < 2 && r.totals.files < 2)) return;
    if (r.info_stream != nullptr) fflush(r.info_stream);
    fprintf(stderr, "%u file%s successfully tested", r.totals.inputs, r.totals.inputs == 1 ? " was" : "s were");
    if (r.totals.files != r.totals.inputs) fprintf(stderr, " [containing %u files]", r.totals.files);
    fputs("\n", stderr);
    fflush(stderr);
}
