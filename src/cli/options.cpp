// The three option passes (pre-scan, the KAVP variable, the command line),
// the option tables, and the validation of every option argument.
#include "cli/options.h"

#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/codec.h"
#include "cli/diag.h"
#include "cli/file_records.h"
#include "cli/run_state.h"
#include "cli/screens.h"
#include "kav1x.h"

namespace {

// Codes of the options that have no short form.
enum {
    // These codes all lie above 255, so they cannot collide with an option letter and
    // build_short_options leaves them out.
    OPT_VERSION = 342,
    OPT_LS = 346,
    OPT_HELP = 360,
    OPT_INFO = 361,
    OPT_PATH = 368,
    OPT_NO_COLOR = 512,
    OPT_MONO = 513,
    OPT_COLOR = 514,
    OPT_INTRO = 515,
    OPT_FILTER = 521,
    OPT_NO_STDIN = 522,
    OPT_NO_MODE = 523,
    OPT_NO_TIME = 524,
    OPT_NO_WARN = 525,
    OPT_IGNORE_WARN = 526,
    OPT_CRC32 = 527,
};

constexpr const char *ENV_NAME = "KAVP";
// Holds letters such as V and p that have no entry in the long table; the others are added from
// the table. The two colons make the argument of -p optional.
constexpr const char *MAIN_SHORT_BASE = "123456789hH?PVp::";
// Levels and -P are the only letters the environment gets beyond those in its own long table.
constexpr const char *ENV_SHORT_BASE = "123456789P";
constexpr size_t SHORT_OPTIONS_SIZE = 128;
// One below the 512 at which the naming code refuses a built name.
constexpr size_t MAX_NAME_LEN = 511;  // -o and -p arguments
// Counted without the dot, so opt_suffix needs 33 bytes for the longest suffix: dot, 31 characters
// and terminator.
constexpr size_t MAX_SUFFIX_LEN = 31;

// Written without a dot and compared without regard to case, so Z also refuses z, and ZIP is
// refused like zip.
constexpr std::array<const char *, 22> RESERVED_SUFFIXES = {
    "ace", "arc", "arj", "bz",  "bz2", "gz",  "lha", "lzh", "jeb", "teb", "rar",
    "raw", "sz",  "tar", "taz", "tbz", "tgz", "tsz", "dym", "Z",   "zip", "zoo",
};
constexpr const char *SUFFIX_REFUSED_CHARS = "+*?=/\\ \t\n\r\a";

void opt_message(run_record &r, const char *fmt, ...) {
    std::fflush(r.info_stream);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void raise_command(run_settings &s, int cmd) {
    if (s.cmd < cmd) s.cmd = cmd;
}

// The leading decimal number of a text that starts with a digit; values too
// large for an int are held at INT_MAX so that the range checks refuse them.
int leading_number(const char *s) {
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + (*s - '0');
        // Holding the value inside the loop also keeps the multiplication from overflowing on long
        // digit strings. For 99999999999 it is pinned to INT_MAX at the tenth or eleventh digit
        // and stays there.
        if (v > INT_MAX) v = INT_MAX;
    }
    return static_cast<int>(v);
}

bool starts_with_digit(const char *s) {
    // The cast matters: passing a negative char to isdigit is undefined.
    return s != nullptr && std::isdigit(static_cast<unsigned char>(s[0]));
}

void set_output_name(run_settings &s, run_record &r, const char *name) {
    if (s.num_opt_o > 0) {
        opt_message(r, "%s: option `-o' more than once given\n", s.argv0);
        usage_error(r);
    }
    if (name == nullptr || name[0] == '\0') {
        opt_message(r, "%s: missing output name\n", s.argv0);
        usage_error(r);
    }
    if (std::strlen(name) > MAX_NAME_LEN) {
        opt_message(r, "%s: output name too long\n", s.argv0);
        usage_error(r);
    }
    ++s.num_opt_o;
    s.output_name = name;
}

void set_ls_flags(run_settings &s, run_record &r, const char *flags) {
    if (flags == nullptr || flags[0] == '\0') return;
    if (flags[std::strspn(flags, "FGQ")] != '\0') {
        opt_message(r, "%s: invalid `--ls' flags: `%s'\n", s.argv0, flags);
        usage_error(r);
    }
    s.ls_flags = flags;
}

void set_threads(run_settings &s, run_record &r, const char *arg) {
    if (!starts_with_digit(arg)) {
        opt_message(r, "%s: invalid `--threads=' args: `%s'\n", s.argv0, arg != nullptr ? arg : "");
        usage_error(r);
    }
    s.threads = leading_number(arg);
    if (s.threads < 1 || s.threads > 64) {
        opt_message(r, "%s: invalid number of threads: %d\n", s.argv0, s.threads);
        usage_error(r);
    }
}

void set_filter(run_settings &s, run_record &r, const char *arg) {
    if (!starts_with_digit(arg)) {
        opt_message(r, "%s: invalid `--filter=' args: `%s'\n", s.argv0, arg != nullptr ? arg : "");
        usage_error(r);
    }
    if (std::strcmp(arg, "0") == 0) {
        s.filter = 0;
        return;
    }
    int n = leading_number(arg);
    if (n < 1 || n > 16) {
        opt_message(r, "%s: invalid filter: %d\n", s.argv0, n);
        usage_error(r);
    }
    s.filter = n;
}

void print_version_lines(run_record &r) {
    std::fprintf(r.info_stream, "kavp %s\n", KAVP_VERSION_TEXT);
    std::fprintf(r.info_stream, "KAV library %s\n", kav_version_string());
    std::fprintf(r.info_stream, "%s\n", kavp_copyright);
}

}  // namespace

// The last field is the code passed to apply_option, so names sharing a code, such as delete and
// unlink, are the same option. A code up to 255 also becomes a short option, which means a new
// entry here can add a letter to the command line. The entry with the null name ends the table.
const long_option main_long_options[] = {
    {"best", LONGOPT_NO_ARG, nullptr, '9'},
    {"decompress", LONGOPT_NO_ARG, nullptr, 'd'},
    {"fast", LONGOPT_NO_ARG, nullptr, '1'},
    {"help", LONGOPT_NO_ARG, nullptr, OPT_HELP},
    {"info", LONGOPT_NO_ARG, nullptr, OPT_INFO},
    {"license", LONGOPT_NO_ARG, nullptr, 'L'},
    {"list", LONGOPT_NO_ARG, nullptr, 'l'},
    {"ls", LONGOPT_OPTIONAL_ARG, nullptr, OPT_LS},
    {"sysinfo", LONGOPT_NO_ARG, nullptr, 'I'},
    {"test", LONGOPT_NO_ARG, nullptr, 't'},
    {"uncompress", LONGOPT_NO_ARG, nullptr, 'd'},
    {"version", LONGOPT_NO_ARG, nullptr, OPT_VERSION},
    {"checksum", LONGOPT_NO_ARG, nullptr, 'C'},
    {"crc32", LONGOPT_NO_ARG | LONGOPT_NO_ABBREV, nullptr, OPT_CRC32},
    {"delete", LONGOPT_NO_ARG, nullptr, 'U'},
    {"extract", LONGOPT_NO_ARG, nullptr, 'x'},
    {"filter", LONGOPT_REQUIRED_ARG, nullptr, OPT_FILTER},
    {"force", LONGOPT_NO_ARG, nullptr, 'f'},
    {"ignore-warn", LONGOPT_NO_ARG, nullptr, OPT_IGNORE_WARN},
    {"keep", LONGOPT_NO_ARG, nullptr, 'k'},
    {"name", LONGOPT_NO_ARG, nullptr, 'N'},
    {"no-checksum", LONGOPT_NO_ARG, nullptr, 'F'},
    {"no-mode", LONGOPT_NO_ARG, nullptr, OPT_NO_MODE},
    {"no-name", LONGOPT_NO_ARG, nullptr, 'n'},
    {"no-stdin", LONGOPT_NO_ARG, nullptr, OPT_NO_STDIN},
    {"no-time", LONGOPT_NO_ARG, nullptr, OPT_NO_TIME},
    {"no-warn", LONGOPT_NO_ARG, nullptr, OPT_NO_WARN},
    {"output", LONGOPT_REQUIRED_ARG, nullptr, 'o'},
    {"path", LONGOPT_REQUIRED_ARG, nullptr, OPT_PATH},
    {"quiet", LONGOPT_NO_ARG, nullptr, 'q'},
    {"silent", LONGOPT_NO_ARG, nullptr, 'q'},
    {"stdout", LONGOPT_NO_ARG, nullptr, 'c'},
    {"suffix", LONGOPT_REQUIRED_ARG, nullptr, 'S'},
    {"threads", LONGOPT_REQUIRED_ARG | LONGOPT_ARG_ATTACHED, nullptr, 'T'},
    {"to-stdout", LONGOPT_NO_ARG, nullptr, 'c'},
    {"unlink", LONGOPT_NO_ARG, nullptr, 'U'},
    {"verbose", LONGOPT_NO_ARG, nullptr, 'v'},
    {"no-color", LONGOPT_NO_ARG, nullptr, OPT_NO_COLOR},
    {"mono", LONGOPT_NO_ARG, nullptr, OPT_MONO},
    {"color", LONGOPT_NO_ARG, nullptr, OPT_COLOR},
    {"intro", LONGOPT_NO_ARG, nullptr, OPT_INTRO},
    {nullptr, 0, nullptr, 0},
};

// What the environment may set: no command, output, suffix, filter, forcing or stdout.
const long_option env_long_options[] = {
    {"best", LONGOPT_NO_ARG, nullptr, '9'},
    {"checksum", LONGOPT_NO_ARG, nullptr, 'C'},
    {"crc32", LONGOPT_NO_ARG | LONGOPT_NO_ABBREV, nullptr, OPT_CRC32},
    {"delete", LONGOPT_NO_ARG, nullptr, 'U'},
    {"fast", LONGOPT_NO_ARG, nullptr, '1'},
    {"ignore-warn", LONGOPT_NO_ARG, nullptr, OPT_IGNORE_WARN},
    {"keep", LONGOPT_NO_ARG, nullptr, 'k'},
    {"name", LONGOPT_NO_ARG, nullptr, 'N'},
    {"no-checksum", LONGOPT_NO_ARG, nullptr, 'F'},
    {"no-mode", LONGOPT_NO_ARG, nullptr, OPT_NO_MODE},
    {"no-name", LONGOPT_NO_ARG, nullptr, 'n'},
    {"no-time", LONGOPT_NO_ARG, nullptr, OPT_NO_TIME},
    {"no-stdin", LONGOPT_NO_ARG, nullptr, OPT_NO_STDIN},
    {"no-warn", LONGOPT_NO_ARG, nullptr, OPT_NO_WARN},
    {"quiet", LONGOPT_NO_ARG, nullptr, 'q'},
    {"silent", LONGOPT_NO_ARG, nullptr, 'q'},
    {"threads", LONGOPT_REQUIRED_ARG | LONGOPT_ARG_ATTACHED, nullptr, 'T'},
    {"unlink", LONGOPT_NO_ARG, nullptr, 'U'},
    {"verbose", LONGOPT_NO_ARG, nullptr, 'v'},
    {"no-color", LONGOPT_NO_ARG, nullptr, OPT_NO_COLOR},
    {"mono", LONGOPT_NO_ARG, nullptr, OPT_MONO},
    {"color", LONGOPT_NO_ARG, nullptr, OPT_COLOR},
    {nullptr, 0, nullptr, 0},
};

// Builds the short option string from the base letters plus each table code that fits in a byte,
// adding colons for entries that take an argument. The buffer must hold SHORT_OPTIONS_SIZE bytes,
// and the same pointer is returned.
char *build_short_options(char *buffer, const char *base, const long_option *table) {
    size_t n = 0;
    auto append = [&](char c) {
        // Keeps the last byte for the terminator, so at most 127 characters are stored and further
        // ones are dropped.
        if (n + 1 < SHORT_OPTIONS_SIZE) buffer[n++] = c;
        buffer[n] = '\0';
    };
    buffer[0] = '\0';
    for (const char *p = base; *p != '\0'; ++p)
        if (*p != ' ') append(*p);
    for (const long_option *o = table; o->name != nullptr; ++o) {
        // A letter already present is skipped, so the base string wins over the table, and a
        // second name for the same code adds nothing.
        if (o->val < 1 || o->val > 255 || std::strchr(buffer, o->val) != nullptr) continue;
        append(static_cast<char>(o->val));
        if (o->has_arg > 0) append(':');
        if (o->has_arg >= 2) append(':');
    }
    return buffer;
}

void prescan_args(run_settings &s, run_record &r, int argc, char **argv) {
    // --version wins over --help wherever the two stand.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) apply_option(s, r, OPT_VERSION, nullptr);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) apply_option(s, r, OPT_HELP, nullptr);
}

void env_option_error(run_record &r, const char *word) {
    std::fflush(r.info_stream);
    if (word != nullptr)
        std::fprintf(stderr, "%s: invalid string `%s' in environment variable `%s'\n", r.opt.argv0, word, ENV_NAME);
    else
        std::fprintf(stderr, "%s: illegal option in environment variable `%s'\n", r.opt.argv0, ENV_NAME);
    exit_with(r, DIAG_ERROR);
}

void get_env_options(run_settings &s, run_record &r, int argc, char **argv) {
    (void)argc;
    const char *value = std::getenv(ENV_NAME);
    if (value == nullptr || value[0] == '\0') return;
    // Out of memory while reading the variable: it is ignored without a message.
    char *copy = static_cast<char *>(std::malloc(std::strlen(value) + 1));
    if (copy == nullptr) return;
    std::strcpy(copy, value);

    int words = 0;
    for (char *p = copy; *p != '\0';) {
        p += std::strspn(p, " \t");
        if (*p == '\0') break;
        ++words;
        p += std::strcspn(p, " \t");
    }
    if (words == 0) {
        std::free(copy);
        return;
    }
    char **vec = static_cast<char **>(std::malloc((static_cast<size_t>(words) + 2) * sizeof(char *)));
    if (vec == nullptr) {
        std::free(copy);
        return;
    }
    int n = 0;
    vec[n++] = argv[0];
    for (char *p = copy; *p != '\0';) {
        p += std::strspn(p, " \t");
        if (*p == '\0') break;
        vec[n++] = p;
        p += std::strcspn(p, " \t");
        if (*p != '\0') *p++ = '\0';
    }
    vec[n] = nullptr;

    for (int k = 1; k < n; ++k)
        if (vec[k][0] != '-' || vec[k][1] == '\0' || std::strcmp(vec[k], "--") == 0) env_option_error(r, vec[k]);

    char shortopts[SHORT_OPTIONS_SIZE];
    build_short_options(shortopts, ENV_SHORT_BASE, env_long_options);
    longopt_state_rec st{};
    st.opterr = 1;
    int c;
    while ((c = longopt_parse(&st, n, vec, shortopts, env_long_options, nullptr)) >= 0)
        if (apply_option(s, r, c, st.optarg) != 0) env_option_error(r, nullptr);
    if (st.optind < n) env_option_error(r, vec[st.optind]);

    std::free(vec);
    std::free(copy);
    // --checksum from the environment changes nothing; --no-checksum stays.
    if (s.checksum != 0) s.checksum = -1;
}

int get_options(run_settings &s, run_record &r, int argc, char **argv) {
    char shortopts[SHORT_OPTIONS_SIZE];
    build_short_options(shortopts, MAIN_SHORT_BASE, main_long_options);
    longopt_state_rec st{};
    st.opterr = 1;
    int c;
    while ((c = longopt_parse(&st, argc, argv, shortopts, main_long_options, nullptr)) >= 0)
        if (apply_option(s, r, c, st.optarg) != 0) usage_error(r);

    int i = st.optind;
    for (int k = i; k < argc; ++k)
        if (std::strcmp(argv[k], "-") == 0) s.from_stdin = 2;
    while (i < argc && std::strcmp(argv[i], "-") == 0) ++i;
    return i;
}

int set_suffix(run_settings &s, run_record &r, const char *text) {
    if (s.num_opt_S > 0) {
        opt_message(r, "%s: option `-S' more than once given\n", s.argv0);
        usage_error(r);
    }
    if (text == nullptr) return 0;
    const char *name = text;
    while (*name == '.') ++name;
    if (name[0] == '\0' || name[0] == '-' || std::strchr(name, '.') != nullptr) return 0;
    if (name[std::strcspn(name, SUFFIX_REFUSED_CHARS)] != '\0') return 0;
    for (const char *reserved : RESERVED_SUFFIXES)
        if (strcasecmp(name, reserved) == 0) return 0;
    const size_t len = std::strlen(name);
    if (len > MAX_SUFFIX_LEN) {
        opt_message(r, "%s: suffix `%s' is too long\n", s.argv0, name);
        usage_error(r);
    }
    s.suffix[0] = '.';
    std::memcpy(s.suffix + 1, name, len + 1);
    ++s.num_opt_S;
    return 1;
}

void set_output_path(run_settings &s, run_record &r, const char *path) {
    if (s.num_opt_p > 0) {
        opt_message(r, "%s: option `-p' more than once given\n", s.argv0);
        usage_error(r);
    }
    if (path == nullptr || path[0] == '-') {
        opt_message(r, "%s: missing path\n", s.argv0);
        usage_error(r);
    }
    if (std::strlen(path) > MAX_NAME_LEN) {
        opt_message(r, "%s: path too long\n", s.argv0);
        usage_error(r);
    }
    if (path[0] != '\0') {
        // Reported about the path itself, shown through the input record's name.
        struct stat st {};
        if (stat(path, &st) != 0) {
            const int err = errno;
            std::snprintf(r.fi.name, sizeof r.fi.name, "%s", path);
            errno = err;
            diag_fatal_sys(r, &r.fi, "invalid path");
        }
        if (!S_ISDIR(st.st_mode)) {
            std::snprintf(r.fi.name, sizeof r.fi.name, "%s", path);
            diag_fatal(r, &r.fi, "invalid path - must be a directory");
        }
    }
    ++s.num_opt_p;
    s.output_path = path;
}

void illegal_method_option(run_record &r, int c) {
    std::fflush(r.info_stream);
    std::fprintf(stderr, "%s: illegal method option -- %c\n", r.opt.argv0, c);
    usage_error(r);
}

int apply_option(run_settings &s, run_record &r, int code, const char *arg) {
    switch (code) {
        case 0:
            return -1;
        case ':':
            return -2;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (set_method(s, 0, code - '0') != 0) illegal_method_option(r, code);
            // Under an "un" name a level does not choose compression.
            if (!s.invoked_as_un) raise_command(s, CMD_COMPRESS);
            break;
        case 'd':
            raise_command(s, CMD_DECOMPRESS);
            break;
        case 'x':
            raise_command(s, CMD_DECOMPRESS);
            s.name = 1;
            s.path = 1;
            s.restore_mode = 1;
            s.restore_time = 1;
            // The current directory, without counting as -p: an explicit -p may still follow.
            if (s.output_name == nullptr && s.output_path == nullptr) s.output_path = "";
            s.unlink = 0;
            break;
        case 't':
            raise_command(s, CMD_TEST);
            break;
        case 'l':
            raise_command(s, CMD_LIST);
            break;
        case OPT_LS:
            raise_command(s, CMD_LS);
            set_ls_flags(s, r, arg);
            break;
        case OPT_INFO:
            raise_command(s, CMD_INFO);
            break;
        case 'I':
            raise_command(s, CMD_SYSINFO);
            break;
        case 'L':
            raise_command(s, CMD_LICENSE);
            break;
        case 'h':
        case 'H':
        case '?':
            raise_command(s, CMD_HELP);
            break;
        case OPT_INTRO:
            raise_command(s, CMD_INTRO);
            break;
        case 'V':
            raise_command(s, CMD_VERSION);
            break;
        case OPT_VERSION:
            set_info_stream(r, stdout);
            s.console = 1;
            print_version_lines(r);
            exit_with(r, DIAG_NONE);
        case OPT_HELP:
            set_info_stream(r, stdout);
            s.console = 1;
            show_help(r);
            exit_with(r, DIAG_NONE);
        case 'c':
            s.to_stdout = 1;
            break;
        case 'o':
            set_output_name(s, r, arg);
            break;
        case 'p':
            // -p alone is the current directory.
            set_output_path(s, r, arg != nullptr ? arg : "");
            break;
        case OPT_PATH:
            set_output_path(s, r, arg != nullptr && arg[0] != '\0' ? arg : nullptr);
            break;
        case 'S':
            if (!set_suffix(s, r, arg)) {
                opt_message(r, "%s: invalid suffix `%s'\n", s.argv0, arg != nullptr ? arg : "");
                usage_error(r);
            }
            break;
        case 'f':
            ++s.force;
            break;
        case 'k':
            s.keep = 1;
            break;
        case 'U':
            s.unlink = 1;
            break;
        case 'n':
            s.name = 0;
            s.path = 0;
            break;
        case 'N':
            s.name = 1;
            break;
        case 'P':
            s.path = 1;
            s.name = 1;
            break;
        case 'q':
            s.verbose = 0;
            break;
        case 'v':
            s.verbose = s.verbose < 2 ? 2 : s.verbose + 1;
            break;
        case 'C':
            s.checksum = s.checksum <= 0 ? 1 : s.checksum + 1;
            break;
        case 'F':
            s.checksum = 0;
            break;
        case OPT_CRC32:
            s.crc32 = 1;
            break;
        case 'T':
            set_threads(s, r, arg);
            break;
        case OPT_FILTER:
            set_filter(s, r, arg);
            break;
        case OPT_NO_STDIN:
            s.from_stdin = 0;
            break;
        case OPT_NO_MODE:
            s.restore_mode = 0;
            break;
        case OPT_NO_TIME:
            s.restore_time = 0;
            break;
        case OPT_NO_WARN:
            s.no_warn = 1;
            break;
        case OPT_IGNORE_WARN:
            s.ignore_warn = 1;
            break;
        case OPT_NO_COLOR:
            s.console = 1;
            break;
        case OPT_MONO:
            s.console = 2;
            break;
        case OPT_COLOR:
            s.console = 3;
            break;
        default:
            opt_message(r, "%s: internal error in getopt (%d)\n", s.argv0, code);
            return -3;
    }
    return 0;
}
