#include "util/fname.h"

#include <cstring>

#include "util/check.h"

static int lower(int c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Length of a drive prefix ("x:") at the start of a name: 2 or 0.
static size_t drive_len(const char *name) {
    return (name[0] != '\0' && name[1] == ':') ? 2 : 0;
}

// Case-blind comparison of the last n characters of `name` (length len) with `text`.
static bool ends_with_ci(const char *name, size_t len, const char *text, size_t n) {
    if (n > len) return false;
    const char *p = name + len - n;
    for (size_t k = 0; k < n; ++k)
        if (lower(static_cast<unsigned char>(p[k])) != lower(static_cast<unsigned char>(text[k]))) return false;
    return true;
}

bool fn_is_sep(int c) {
    return c == '/' || c == '\\';
}

size_t fn_tail_offset(const char *name) {
    size_t start = drive_len(name);
    size_t tail = start;
    for (size_t k = start; name[k] != '\0'; ++k)
        if (fn_is_sep(static_cast<unsigned char>(name[k]))) tail = k + 1;
    return tail;
}

const char *fn_tail(const char *name) {
    return name + fn_tail_offset(name);
}

void fn_set_dir_sep(char *dir, bool add) {
    char *p = dir + drive_len(dir);
    size_t n = strlen(p);
    if (n == 0) return;
    size_t k = n;
    while (k > 0 && fn_is_sep(static_cast<unsigned char>(p[k - 1]))) --k;
    if (k == 0) {
        // Only separators: the root stays, nothing is added.
        p[1] = '\0';
        return;
    }
    p[k] = '\0';
    if (add) {
        p[k] = '/';
        p[k + 1] = '\0';
    }
}

void fn_lower(char *name) {
    for (; *name != '\0'; ++name) *name = static_cast<char>(lower(static_cast<unsigned char>(*name)));
}

int fn_name_cmp(const char *a, const char *b) {
    for (;; ++a, ++b) {
        int ca = static_cast<unsigned char>(*a);
        int cb = static_cast<unsigned char>(*b);
        if (ca != cb) {
            int d = lower(ca) - lower(cb);
            if (d != 0) return d;
        }
        if (ca == '\0') return 0;
    }
}

// File names keep their letter case here, so two names denote the same file
// only when they are equal byte for byte.
bool fn_same(const char *a, const char *b) {
    return strcmp(a, b) == 0;
}

int fn_suffix_kind_for(const char *name, const char *user_suffix) {
    const char *p = name + drive_len(name);
    size_t n = strlen(p);
    if (n > 4 && p[n - 4] == '.') {
        static constexpr struct {
            const char *text;
            int kind;
        } three[] = {
            {"kav", SUFFIX_KAV}, {"jeb", SUFFIX_JEB}, {"tar", SUFFIX_TAR}, {"teb", SUFFIX_TEB}, {"tav", SUFFIX_TAV}};
        for (const auto &s : three)
            if (ends_with_ci(p, n, s.text, 3)) return s.kind;
    }
    if (n > 5 && p[n - 5] == '.' && ends_with_ci(p, n, "kavp", 4)) return SUFFIX_KAVP;
    size_t l = user_suffix != nullptr ? strlen(user_suffix) : 0;
    if (l > 0 && l < n && ends_with_ci(p, n, user_suffix, l)) return SUFFIX_USER;
    return SUFFIX_NONE;
}

// Reserved device names do not exist on this system: a name is never a device
// merely by its spelling, so the device test never asks the file system about
// a bare component (which would look in the current directory, not where the
// output goes).
static bool names_char_device(const char *) {
    return false;
}

bool fn_sanitize_name(const char *name, char *sanitize_buf) {
    size_t n = strlen(name);
    KAVP_ASSERT(n <= 511);
    size_t out = 0;
    size_t k = 0;
    if (drive_len(name) == 2) {
        sanitize_buf[out++] = name[0];
        sanitize_buf[out++] = name[1];
        k = 2;
    }
    size_t tail = out;
    for (; k < n; ++k) {
        char c = name[k];
        if (strchr("|<>\":?*", c) != nullptr) c = '_';
        sanitize_buf[out++] = c;
        if (fn_is_sep(static_cast<unsigned char>(c))) tail = out;
    }
    sanitize_buf[out] = '\0';
    if (out > tail) {
        int added = 0;
        while (names_char_device(sanitize_buf + tail)) {
            if (added == 2) return false;
            memmove(sanitize_buf + tail + 1, sanitize_buf + tail, out - tail + 1);
            sanitize_buf[tail] = '_';
            ++out;
            ++added;
        }
    }
    return true;
}
