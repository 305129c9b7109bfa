// File-name helpers: separators, last component, case-blind comparison,
// suffix kinds and making names valid.
#pragma once

#include <cstddef>

enum {
    SUFFIX_NONE = 0,
    SUFFIX_KAV = 1,
    SUFFIX_KAVP = 2,
    SUFFIX_JEB = 3,
    SUFFIX_TAR = 4,
    SUFFIX_TEB = 5,
    SUFFIX_TAV = 6,
    SUFFIX_USER = 7,
};

[[nodiscard]] bool fn_is_sep(int c);
[[nodiscard]] size_t fn_tail_offset(const char *name);
[[nodiscard]] const char *fn_tail(const char *name);
void fn_set_dir_sep(char *dir, bool add);
void fn_lower(char *name);
[[nodiscard]] int fn_name_cmp(const char *a, const char *b);
[[nodiscard]] bool fn_same(const char *a, const char *b);
// The kind of a name's suffix; `user_suffix` ("" or null: none) is the text of -S with its dot.
[[nodiscard]] int fn_suffix_kind_for(const char *name, const char *user_suffix);
// A 511-character name, two added '_' and the terminator.
inline constexpr size_t SANITIZED_SIZE = 511 + 2 + 1;
// `name` made valid for the file system into `out` (SANITIZED_SIZE bytes); false when it
// cannot be.
[[nodiscard]] bool fn_sanitize_name(const char *name, char *out);
