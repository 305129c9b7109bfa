#include "cli/naming.h"

#include <cstdint>
#include <cstring>

#include "cli/diag.h"
#include "cli/run_state.h"
#include "kav1x_container.h"
#include "util/fname.h"

// Built output names must stay below this length.
inline constexpr size_t MAX_OUTPUT_NAME = 512;

// Copies `text` to `dst`, which has room for `room` bytes with the terminator.
static void copy_bounded(char *dst, size_t room, const char *text) {
    // Longer text is cut to room - 1 bytes and still terminated. The room must be at least 1,
    // since 0 would wrap around to a huge limit.
    size_t n = strnlen(text, room - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
}

static void set_fo_name(run_record &r, const char *name) {
    copy_bounded(r.fo.name, FILE_NAME_SIZE, name);
}

// Replaces the last path component of fo.name (the directory part stays).
static void replace_tail(run_record &r, const char *text) {
    size_t off = fn_tail_offset(r.fo.name);
    copy_bounded(r.fo.name + off, FILE_NAME_SIZE - off, text);
}

static void append(run_record &r, const char *text) {
    size_t n = strlen(r.fo.name);
    copy_bounded(r.fo.name + n, FILE_NAME_SIZE - n, text);
}

static bool name_too_long(run_record &r) {
    if (strlen(r.fo.name) < MAX_OUTPUT_NAME) return false;
    diag_error(r, &r.fo, "name too long (use option `-o')");
    return true;
}

int fn_suffix_kind(const run_settings &s, const char *name) {
    return fn_suffix_kind_for(name, s.suffix);
}

bool use_stored_name(const input_state &in, const kav_header *h) {
    return h->name[0] != '\0' && in.use_name != 0;
}

bool check_input_suffix(run_record &r, const char *name) {
    int kind = fn_suffix_kind(r.opt, name);
    if (r.opt.to_stdout || r.opt.output_name != nullptr) kind = SUFFIX_NONE;
    if (r.opt.force >= 2) return true;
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
    diag_warning(r, &r.fi, msg);
    return false;
}

bool name_fallback(run_record &r) {
    if (r.opt.force >= 2 || r.opt.cmd == CMD_TEST) {
        diag_warning(r, &r.fi, "can't determine name of output file -- using default");
        return true;
    }
    diag_error(r, &r.fi,
               r.opt.name == 1 ? "can't determine name of output file (use option `-o')"
                               : "can't determine name of output file (try option `-N')");
    set_fo_name(r, "<unknown>");
    return false;
}

size_t stored_name_offset(const run_record &r) {
    return r.stored_part_at;
}

bool make_output_name(run_record &r, const kav_header *h) {
    r.fo.name[0] = '\0';
    r.stored_part_at = SIZE_MAX;
    if (r.opt.output_name != nullptr) {
        set_fo_name(r, r.opt.output_name);
        return true;
    }
    const char *suffix = r.opt.suffix[0] != '\0' ? r.opt.suffix : ".kav";
    const char *default_name = r.opt.cmd == CMD_COMPRESS ? "kavp.kav" : "kavp.raw";

    if (r.opt.output_path != nullptr) {
        set_fo_name(r, r.opt.output_path);
        fn_set_dir_sep(r.fo.name, true);
        if (!r.opt.from_stdin) append(r, fn_tail(r.fi.name));
    } else if (!r.opt.from_stdin) {
        set_fo_name(r, r.fi.name);
    }
    if (name_too_long(r)) return false;
    size_t n = strlen(r.fo.name);
    size_t tail = fn_tail_offset(r.fo.name);
    int kind = fn_suffix_kind(r.opt, r.fo.name + tail);
    const char *dot = strchr(r.fo.name + tail, '.');

    if (r.opt.cmd == CMD_COMPRESS) {
        if (kind == SUFFIX_TAR && dot != nullptr) {
            size_t at = static_cast<size_t>(dot - r.fo.name);
            r.fo.name[at] = '\0';
            append(r, r.opt.suffix[0] != '\0' ? r.opt.suffix : ".tav");
        } else {
            append(r, suffix);
        }
    } else if (use_stored_name(r.in, h)) {
        // The stored name is cleaned again here, so that whatever reached the
        // header record can never lead outside the output directory.
        char clean[256];
        if (kav_clean_name(h->name, clean, sizeof clean) < 0 || clean[0] == '\0') {
            if (!name_fallback(r)) return false;
            replace_tail(r, default_name);
        } else {
            r.stored_part_at = fn_tail_offset(r.fo.name);
            replace_tail(r, r.opt.path ? clean : fn_tail(clean));
        }
    } else if (r.opt.from_stdin) {
        if (!name_fallback(r)) return false;
        replace_tail(r, default_name);
    } else {
        switch (kind) {
            case SUFFIX_KAV:
            case SUFFIX_JEB:
                r.fo.name[n - 4] = '\0';
                break;
            case SUFFIX_KAVP:
                r.fo.name[n - 5] = '\0';
                break;
            case SUFFIX_TAV:
                memcpy(r.fo.name + n - 4, ".tar", 5);
                break;
            case SUFFIX_USER:
                r.fo.name[n - strlen(r.opt.suffix)] = '\0';
                break;
            default:
                append(r, ".raw");
                if (r.opt.cmd == CMD_DECOMPRESS && r.opt.force < 2) {
                    if (!r.in.warned_unknown_suffix) diag_error(r, &r.fi, "unknown suffix -- ignored");
                    r.in.warned_unknown_suffix = true;
                    return false;
                }
                break;
        }
    }
    if (name_too_long(r)) return false;

    char fixed[SANITIZED_SIZE];
    if (!fn_sanitize_name(r.fo.name, fixed)) {
        if (!name_fallback(r)) return false;
        replace_tail(r, default_name);
        return true;
    }
    if (strcmp(fixed, r.fo.name) != 0) {
        diag_warning(r, &r.fo, "renaming output file to match OS conventions");
        set_fo_name(r, fixed);
    }
    return true;
}
