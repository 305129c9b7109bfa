#include "cli/naming.h"

#include <cstdint>
#include <cstring>

#include "cli/diag.h"
#include "cli/file_records.h"
#include "cli/run_state.h"
#include "util/fname.h"

// Built output names must stay below this length.
inline constexpr size_t MAX_OUTPUT_NAME = 512;

// Where in fo.name the part taken from a stored name begins; SIZE_MAX when none was.
static size_t stored_part_at = SIZE_MAX;

// Copies `text` to `dst`, which has room for `room` bytes with the terminator.
static void copy_bounded(char *dst, size_t room, const char *text) {
    size_t n = strnlen(text, room - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
}

static void set_fo_name(const char *name) {
    copy_bounded(fo.name, FILE_NAME_SIZE, name);
}

// Replaces the last path component of fo.name (the directory part stays).
static void replace_tail(const char *text) {
    size_t off = fn_tail_offset(fo.name);
    copy_bounded(fo.name + off, FILE_NAME_SIZE - off, text);
}

static void append(const char *text) {
    size_t n = strlen(fo.name);
    copy_bounded(fo.name + n, FILE_NAME_SIZE - n, text);
}

static bool name_too_long() {
    if (strlen(fo.name) < MAX_OUTPUT_NAME) return false;
    diag_error(&fo, "name too long (use option `-o')");
    return true;
}

int fn_suffix_kind(const char *name) {
    return fn_suffix_kind_for(name, opt_suffix);
}

bool use_stored_name(const file_rec *ft, const kav_header *h) {
    return h->name[0] != '\0' && ft->use_name != 0;
}

bool check_input_suffix(const char *name) {
    int kind = fn_suffix_kind(name);
    if (opt_stdout || opt_output_name != nullptr) kind = SUFFIX_NONE;
    if (opt_force >= 2) return true;
    const char *msg = nullptr;
    switch (kind) {
        case SUFFIX_KAV:
            msg = "already has .kav suffix -- unchanged";
            break;
        case SUFFIX_KAVP:
            msg = "already has .kavp suffix -- unchanged";
            break;
        case SUFFIX_JEB:
            msg = "already has .jeb suffix -- unchanged";
            break;
        case SUFFIX_TAV:
            msg = "already has .tav suffix -- unchanged";
            break;
        case SUFFIX_USER:
            msg = "already has user suffix -- unchanged";
            break;
        default:
            return true;
    }
    diag_warning(&fi, msg);
    return false;
}

bool name_fallback() {
    if (opt_force >= 2 || opt_cmd == CMD_TEST) {
        diag_warning(&fi, "can't determine name of output file -- using default");
        return true;
    }
    diag_error(&fi, opt_name == 1 ? "can't determine name of output file (use option `-o')"
                                  : "can't determine name of output file (try option `-N')");
    set_fo_name("<unknown>");
    return false;
}

size_t stored_name_offset() {
    return stored_part_at;
}

bool make_output_name(const kav_header *h) {
    fo.name[0] = '\0';
    stored_part_at = SIZE_MAX;
    if (opt_output_name != nullptr) {
        set_fo_name(opt_output_name);
        return true;
    }
    const char *suffix = opt_suffix[0] != '\0' ? opt_suffix : ".kav";
    const char *default_name = opt_cmd == CMD_COMPRESS ? "kavp.kav" : "kavp.raw";

    if (opt_output_path != nullptr) {
        set_fo_name(opt_output_path);
        fn_set_dir_sep(fo.name, true);
        if (!opt_stdin) append(fn_tail(fi.name));
    } else if (!opt_stdin) {
        set_fo_name(fi.name);
    }
    if (name_too_long()) return false;
    size_t n = strlen(fo.name);
    size_t tail = fn_tail_offset(fo.name);
    int kind = fn_suffix_kind(fo.name + tail);
    const char *dot = strchr(fo.name + tail, '.');

    if (opt_cmd == CMD_COMPRESS) {
        if (kind == SUFFIX_TAR && dot != nullptr) {
            size_t at = static_cast<size_t>(dot - fo.name);
            fo.name[at] = '\0';
            append(opt_suffix[0] != '\0' ? opt_suffix : ".tav");
        } else {
            append(suffix);
        }
    } else if (use_stored_name(&fi, h)) {
        // The stored name is cleaned again here, so that whatever reached the
        // header record can never lead outside the output directory.
        char clean[256];
        if (fn_normalize_path(h->name, clean, sizeof clean, CLEAN_NO_DOTDOT | CLEAN_NO_DOT) < 0 || clean[0] == '\0') {
            if (!name_fallback()) return false;
            replace_tail(default_name);
        } else {
            stored_part_at = fn_tail_offset(fo.name);
            replace_tail(opt_path ? clean : fn_tail(clean));
        }
    } else if (opt_stdin) {
        if (!name_fallback()) return false;
        replace_tail(default_name);
    } else {
        switch (kind) {
            case SUFFIX_KAV:
            case SUFFIX_JEB:
                fo.name[n - 4] = '\0';
                break;
            case SUFFIX_KAVP:
                fo.name[n - 5] = '\0';
                break;
            case SUFFIX_TAV:
                memcpy(fo.name + n - 4, ".tar", 5);
                break;
            case SUFFIX_USER:
                fo.name[n - strlen(opt_suffix)] = '\0';
                break;
            default:
                append(".raw");
                if (opt_cmd == CMD_DECOMPRESS && opt_force < 2) {
                    if (!fi.warned_unknown_suffix) diag_error(&fi, "unknown suffix -- ignored");
                    fi.warned_unknown_suffix = 1;
                    return false;
                }
                break;
        }
    }
    if (name_too_long()) return false;

    const char *fixed = fn_sanitize_name(fo.name);
    if (fixed == nullptr) {
        if (!name_fallback()) return false;
        replace_tail(default_name);
        return true;
    }
    if (strcmp(fixed, fo.name) != 0) {
        diag_warning(&fo, "renaming output file to match OS conventions");
        set_fo_name(fixed);
    }
    return true;
}
