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
constexpr const char *MAIN_SHORT_BASE = "123456789hH?PVp::";
constexpr const char *ENV_SHORT_BASE = "123456789P";
constexpr size_t SHORT_OPTIONS_SIZE = 128;
constexpr size_t MAX_NAME_LEN = 511;  // -o and -p arguments
constexpr size_t MAX_SUFFIX_LEN = 31;

constexpr std::array<const char *, 22> RESERVED_SUFFIXES = {
    "ace", "arc", "arj", "bz",  "bz2", "gz",  "lha", "lzh", "jeb", "teb", "rar",
    "raw", "sz",  "tar", "taz", "tbz", "tgz", "tsz", "dym", "Z",   "zip", "zoo",
};
constexpr const char *SUFFIX_REFUSED_CHARS = "+*?=/\\ \t\n\r\a";

void opt_message(const char *fmt, ...) {
    std::fflush(info_stream);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void raise_command(int cmd) {
    if (opt_cmd < cmd) opt_cmd = cmd;
}

// The leading decimal number of a text that starts with a digit; values too
// large for an int are held at INT_MAX so that the range checks refuse them.
int leading_number(const char *s) {
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) v = INT_MAX;
    }
    return static_cast<int>(v);
}

bool starts_with_digit(const char *s) {
    return s != nullptr && std::isdigit(static_cast<unsigned char>(s[0]));
}

void set_output_name(const char *name) {
    if (num_opt_o > 0) {
        opt_message("%s: option `-o' more than once given\n", argv0);
        usage_error();
    }
    if (name == nullptr || name[0] == '\0') {
        opt_message("%s: missing output name\n", argv0);
        usage_error();
    }
    if (std::strlen(name) > MAX_NAME_LEN) {
        opt_message("%s: output name too long\n", argv0);
        usage_error();
    }
    ++num_opt_o;
    opt_output_name = name;
}

void set_ls_flags(const char *flags) {
    if (flags == nullptr || flags[0] == '\0') return;
    if (flags[std::strspn(flags, "FGQ")] != '\0') {
        opt_message("%s: invalid `--ls' flags: `%s'\n", argv0, flags);
        usage_error();
    }
    opt_ls_flags = flags;
}

void set_threads(const char *arg) {
    if (!starts_with_digit(arg)) {
        opt_message("%s: invalid `--threads=' args: `%s'\n", argv0, arg != nullptr ? arg : "");
        usage_error();
    }
    opt_threads = leading_number(arg);
    if (opt_threads < 1 || opt_threads > 64) {
        opt_message("%s: invalid number of threads: %d\n", argv0, opt_threads);
        usage_error();
    }
}

void set_filter(const char *arg) {
    if (!starts_with_digit(arg)) {
        opt_message("%s: invalid `--filter=' args: `%s'\n", argv0, arg != nullptr ? arg : "");
        usage_error();
    }
    if (std::strcmp(arg, "0") == 0) {
        opt_filter = 0;
        return;
    }
    int n = leading_number(arg);
    if (n < 1 || n > 16) {
        opt_message("%s: invalid filter: %d\n", argv0, n);
        usage_error();
    }
    opt_filter = n;
}

void print_version_lines() {
    std::fprintf(info_stream, "kavp %s\n", KAVP_VERSION_TEXT);
    std::fprintf(info_stream, "KAV library %s\n", kav_version_string());
    std::fprintf(info_stream, "%s\n", kavp_copyright);
}

}  // namespace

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

char *build_short_options(char *buffer, const char *base, const long_option *table) {
    size_t n = 0;
    auto append = [&](char c) {
        if (n + 1 < SHORT_OPTIONS_SIZE) buffer[n++] = c;
        buffer[n] = '\0';
    };
    buffer[0] = '\0';
    for (const char *p = base; *p != '\0'; ++p)
        if (*p != ' ') append(*p);
    for (const long_option *o = table; o->name != nullptr; ++o) {
        if (o->val < 1 || o->val > 255 || std::strchr(buffer, o->val) != nullptr) continue;
        append(static_cast<char>(o->val));
        if (o->has_arg > 0) append(':');
        if (o->has_arg >= 2) append(':');
    }
    return buffer;
}

void prescan_args(int argc, char **argv) {
    // --version wins over --help wherever the two stand.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) apply_option(OPT_VERSION);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) apply_option(OPT_HELP);
}

void env_option_error(const char *word) {
    std::fflush(info_stream);
    if (word != nullptr)
        std::fprintf(stderr, "%s: invalid string `%s' in environment variable `%s'\n", argv0, word, ENV_NAME);
    else
        std::fprintf(stderr, "%s: illegal option in environment variable `%s'\n", argv0, ENV_NAME);
    exit_with(DIAG_ERROR);
}

void get_env_options(int argc, char **argv) {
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
        if (vec[k][0] != '-' || vec[k][1] == '\0' || std::strcmp(vec[k], "--") == 0) env_option_error(vec[k]);

    char shortopts[SHORT_OPTIONS_SIZE];
    build_short_options(shortopts, ENV_SHORT_BASE, env_long_options);
    longopt_state.opterr = 1;
    longopt_state.optind = 0;
    int c;
    while ((c = longopt_parse(n, vec, shortopts, env_long_options, nullptr)) >= 0)
        if (apply_option(c) != 0) env_option_error(nullptr);
    if (longopt_state.optind < n) env_option_error(vec[longopt_state.optind]);

    std::free(vec);
    std::free(copy);
    // --checksum from the environment changes nothing; --no-checksum stays.
    if (opt_checksum != 0) opt_checksum = -1;
}

int get_options(int argc, char **argv) {
    char shortopts[SHORT_OPTIONS_SIZE];
    build_short_options(shortopts, MAIN_SHORT_BASE, main_long_options);
    longopt_state.opterr = 1;
    longopt_state.optind = 0;
    int c;
    while ((c = longopt_parse(argc, argv, shortopts, main_long_options, nullptr)) >= 0)
        if (apply_option(c) != 0) usage_error();

    int i = longopt_state.optind;
    for (int k = i; k < argc; ++k)
        if (std::strcmp(argv[k], "-") == 0) opt_stdin = 2;
    while (i < argc && std::strcmp(argv[i], "-") == 0) longopt_state.optind = ++i;
    return i;
}

int set_suffix(const char *text) {
    if (num_opt_S > 0) {
        opt_message("%s: option `-S' more than once given\n", argv0);
        usage_error();
    }
    if (text == nullptr) return 0;
    const char *name = text;
    while (*name == '.') ++name;
    if (name[0] == '\0' || name[0] == '-' || std::strchr(name, '.') != nullptr) return 0;
    if (name[std::strcspn(name, SUFFIX_REFUSED_CHARS)] != '\0') return 0;
    for (const char *r : RESERVED_SUFFIXES)
        if (strcasecmp(name, r) == 0) return 0;
    const size_t len = std::strlen(name);
    if (len > MAX_SUFFIX_LEN) {
        opt_message("%s: suffix `%s' is too long\n", argv0, name);
        usage_error();
    }
    opt_suffix[0] = '.';
    std::memcpy(opt_suffix + 1, name, len + 1);
    ++num_opt_S;
    return 1;
}

void set_output_path(const char *path) {
    if (num_opt_p > 0) {
        opt_message("%s: option `-p' more than once given\n", argv0);
        usage_error();
    }
    if (path == nullptr || path[0] == '-') {
        opt_message("%s: missing path\n", argv0);
        usage_error();
    }
    if (std::strlen(path) > MAX_NAME_LEN) {
        opt_message("%s: path too long\n", argv0);
        usage_error();
    }
    if (path[0] != '\0') {
        // Reported about the path itself, shown through the input record's name.
        struct stat st {};
        if (stat(path, &st) != 0) {
            const int err = errno;
            std::snprintf(fi.name, sizeof fi.name, "%s", path);
            errno = err;
            diag_fatal_sys(&fi, "invalid path");
        }
        if (!S_ISDIR(st.st_mode)) {
            std::snprintf(fi.name, sizeof fi.name, "%s", path);
            diag_fatal(&fi, "invalid path - must be a directory");
        }
    }
    ++num_opt_p;
    opt_output_path = path;
}

void illegal_method_option(int c) {
    std::fflush(info_stream);
    std::fprintf(stderr, "%s: illegal method option -- %c\n", argv0, c);
    usage_error();
}

int apply_option(int code) {
    const char *arg = longopt_state.optarg;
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
            if (set_method(0, code - '0') != 0) illegal_method_option(code);
            // Under an "un" name a level does not choose compression.
            if (!invoked_as_un) raise_command(CMD_COMPRESS);
            break;
        case 'd':
            raise_command(CMD_DECOMPRESS);
            break;
        case 'x':
            raise_command(CMD_DECOMPRESS);
            opt_name = 1;
            opt_path = 1;
            opt_restore_mode = 1;
            opt_restore_time = 1;
            // The current directory, without counting as -p: an explicit -p may still follow.
            if (opt_output_name == nullptr && opt_output_path == nullptr) opt_output_path = "";
            opt_unlink = 0;
            break;
        case 't':
            raise_command(CMD_TEST);
            break;
        case 'l':
            raise_command(CMD_LIST);
            break;
        case OPT_LS:
            raise_command(CMD_LS);
            set_ls_flags(arg);
            break;
        case OPT_INFO:
            raise_command(CMD_INFO);
            break;
        case 'I':
            raise_command(CMD_SYSINFO);
            break;
        case 'L':
            raise_command(CMD_LICENSE);
            break;
        case 'h':
        case 'H':
        case '?':
            raise_command(CMD_HELP);
            break;
        case OPT_INTRO:
            raise_command(CMD_INTRO);
            break;
        case 'V':
            raise_command(CMD_VERSION);
            break;
        case OPT_VERSION:
            set_info_stream(stdout);
            opt_console = 1;
            print_version_lines();
            exit_with(DIAG_NONE);
        case OPT_HELP:
            set_info_stream(stdout);
            opt_console = 1;
            show_help();
            exit_with(DIAG_NONE);
        case 'c':
            opt_stdout = 1;
            break;
        case 'o':
            set_output_name(arg);
            break;
        case 'p':
            // -p alone is the current directory.
            set_output_path(arg != nullptr ? arg : "");
            break;
        case OPT_PATH:
            set_output_path(arg != nullptr && arg[0] != '\0' ? arg : nullptr);
            break;
        case 'S':
            if (!set_suffix(arg)) {
                opt_message("%s: invalid suffix `%s'\n", argv0, arg != nullptr ? arg : "");
                usage_error();
            }
            break;
        case 'f':
            ++opt_force;
            break;
        case 'k':
            opt_keep = 1;
            break;
        case 'U':
            opt_unlink = 1;
            break;
        case 'n':
            opt_name = 0;
            opt_path = 0;
            break;
        case 'N':
            opt_name = 1;
            break;
        case 'P':
            opt_path = 1;
            opt_name = 1;
            break;
        case 'q':
            opt_verbose = 0;
            break;
        case 'v':
            opt_verbose = opt_verbose < 2 ? 2 : opt_verbose + 1;
            break;
        case 'C':
            opt_checksum = opt_checksum <= 0 ? 1 : opt_checksum + 1;
            opt_decompress_safe = 1;
            break;
        case 'F':
            opt_checksum = 0;
            opt_decompress_safe = 0;
            break;
        case OPT_CRC32:
            opt_crc32 = 1;
            break;
        case 'T':
            set_threads(arg);
            break;
        case OPT_FILTER:
            set_filter(arg);
            break;
        case OPT_NO_STDIN:
            opt_stdin = 0;
            break;
        case OPT_NO_MODE:
            opt_restore_mode = 0;
            break;
        case OPT_NO_TIME:
            opt_restore_time = 0;
            break;
        case OPT_NO_WARN:
            opt_no_warn = 1;
            break;
        case OPT_IGNORE_WARN:
            opt_ignore_warn = 1;
            break;
        case OPT_NO_COLOR:
            opt_console = 1;
            break;
        case OPT_MONO:
            opt_console = 2;
            break;
        case OPT_COLOR:
            opt_console = 3;
            break;
        default:
            opt_message("%s: internal error in getopt (%d)\n", argv0, code);
            return -3;
    }
    return 0;
}
