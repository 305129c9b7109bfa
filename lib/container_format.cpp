#include "container_format.h"

#include <array>
#include <cstring>

namespace kav1x {

namespace {

// ---- methods

constexpr char METHOD_999_TEXT[] = "KAV1X-999";
constexpr size_t METHOD_999_LEN = sizeof METHOD_999_TEXT - 1;
static_assert(METHOD_999_LEN + 3 <= sizeof(kav_header{}.method_text));

void set_text(kav_header *h, const char *text) {
    size_t n = strlen(text);
    memcpy(h->method_text, text, n + 1);
}

// ---- signature

// Damaged-signature patterns, compared with the bytes after the zero byte. `not_next` is a
// byte that must not follow the pattern (-1: no such rule).
struct magic_pattern {
    uint8_t len;
    std::array<uint8_t, 4> bytes;
    int not_next;
    int code;
};

// The generic end-of-line case: CR LF survived but the byte after it is no longer the EOF
// byte (LF there was caught just before as a DOS EOF conversion). It cannot match the intact
// tail, whose next byte is 1A, and it leaves 0D 0A 1A 0D to the UNIX -> DOS test that follows.
constexpr std::array<magic_pattern, 9> MAGIC_PATTERNS = {{
    {3, {0x0A, 0x0A, 0x1A, 0}, -1, 7},
    {2, {0x0A, 0x0A, 0, 0}, -1, 4},
    {2, {0x0A, 0x1A, 0, 0}, -1, 4},
    {3, {0x0D, 0x0A, 0x0A, 0}, -1, 10},
    {2, {0x0D, 0x0A, 0, 0}, 0x1A, 9},
    {4, {0x0D, 0x0A, 0x1A, 0x0D}, -1, 8},
    {4, {0x0D, 0x0D, 0x0A, 0x1A}, -1, 8},
    {3, {0x0D, 0x0D, 0x1A, 0}, -1, 6},
    {2, {0x0D, 0x1A, 0, 0}, -1, 5},
}};

bool pattern_matches(const magic_pattern &p, const uint8_t m[9]) {
    if (memcmp(m + 5, p.bytes.data(), p.len) != 0) return false;
    return p.not_next < 0 || m[5 + p.len] != p.not_next;
}

// ---- header parsing

enum header_step : int {
    H_MAGIC,
    H_ZEROS,  // after the last member: zero bytes up to the end are padding
    H_WRITER,
    H_LIBRARY,
    H_NEEDED,
    H_METHOD,
    H_LEVEL,
    H_FLAGS,
    H_FILTER,
    H_MODE,
    H_MTIME_LO,
    H_MTIME_HI,
    H_NAME_LEN,
    H_NAME,
    H_SUM,
    H_EXTRA_LEN,
    H_EXTRA_DATA,
    H_EXTRA_SUM,
    H_DONE,
};

constexpr uint32_t NEW_FIELDS_VERSION = 0x0940;  // writers from here on store version needed, level, high time

uint32_t field_size(const header_parser *p, const kav_header *h) {
    switch (p->step) {
        case H_MAGIC:
            return KAV_MAGIC_SIZE;
        case H_ZEROS:
        case H_METHOD:
        case H_LEVEL:
        case H_NAME_LEN:
            return 1;
        case H_WRITER:
        case H_LIBRARY:
        case H_NEEDED:
            return 2;
        case H_NAME:
            return p->name_len;
        case H_EXTRA_DATA:
            return p->extra_left > 4096 ? 4096 : static_cast<uint32_t>(p->extra_left);
        case H_DONE:
            return 0;
        default:
            (void)h;
            return 4;
    }
}

void sum_bytes(header_parser *p, const uint8_t *b, size_t n) {
    p->adler = kav_adler32(p->adler, b, static_cast<uint32_t>(n));
    p->crc = kav_crc32(p->crc, b, static_cast<uint32_t>(n));
}

uint32_t running_sum(const header_parser *p, const kav_header *h) {
    return (h->flags & KAV_F_HEADER_CRC32) ? p->crc : p->adler;
}

// The step after `s` for this header: fields a writer of its version or flags lacks are passed.
int next_step(int s, const kav_header *h, const header_parser *p) {
    const bool new_fields = h->writer_version >= NEW_FIELDS_VERSION;
    switch (s) {
        case H_LIBRARY:
            return new_fields ? H_NEEDED : H_METHOD;
        case H_METHOD:
            return new_fields ? H_LEVEL : H_FLAGS;
        case H_FLAGS:
            return (h->flags & F_FILTER_FIELD) ? H_FILTER : H_MODE;
        case H_MTIME_LO:
            return new_fields ? H_MTIME_HI : H_NAME_LEN;
        case H_NAME_LEN:
            return p->name_len > 0 ? H_NAME : H_SUM;
        case H_EXTRA_LEN:
            return p->extra_left > 0 ? H_EXTRA_DATA : H_EXTRA_SUM;
        default:
            return s + 1;
    }
}

// A refused header keeps the fields read so far, its method named as for a good one.
kav_status refuse(header_parser *p, kav_header *h, kav_status s, bool method_checked) {
    if (!method_checked) (void)method_info(h);
    h->mtime = stored_mtime(h->mtime_lo, h->mtime_hi);
    h->header_size = p->taken;
    p->step = H_DONE;
    return s;
}

kav_status header_code(int code) {
    return static_cast<kav_status>(-code);
}

// The header is complete up to its checksum: the checks that need all of it.
kav_status check_header(header_parser *p, kav_header *h) {
    if (h->header_sum != running_sum(p, h)) return refuse(p, h, KAV_S_HEADER_CHECKSUM, false);
    if (h->method == 0) return refuse(p, h, KAV_S_UNKNOWN_METHOD, false);
    if (h->level == 0) h->notes |= KAV_NOTE_DEFAULT_LEVEL;
    int m = method_info(h);
    if (m != 0) return refuse(p, h, header_code(m), true);
    // A compressed-data checksum without its uncompressed-data checksum cannot come from a
    // writer: stored blocks take the one from the other.
    if (((h->flags & KAV_F_ADLER32_P) && !(h->flags & KAV_F_ADLER32_D)) ||
        ((h->flags & KAV_F_CRC32_P) && !(h->flags & KAV_F_CRC32_D)))
        return refuse(p, h, KAV_S_HEADER_CORRUPTED, true);
    if (h->flags & KAV_F_RESERVED_MASK) {
        if (!p->accept_flags) return refuse(p, h, KAV_S_UNKNOWN_FLAGS, true);
        // Accepted as they are: the extra field is then not read.
        h->notes |= KAV_NOTE_UNKNOWN_FLAGS;
        return KAV_S_HEADER;
    }
    if (h->flags & KAV_F_EXTRA_FIELD) {
        p->adler = 1;
        p->crc = 0;
        p->step = H_EXTRA_LEN;
        return KAV_S_OK;
    }
    return KAV_S_HEADER;
}

// One whole field in p->field (or the name in p->raw_name): its value taken, its checks run.
kav_status field_done(header_parser *p, kav_header *h) {
    const int s = p->step;
    const uint32_t n = field_size(p, h);
    const uint32_t v = s == H_NAME ? 0 : load_be(p->field, static_cast<int>(n < 4 ? n : 4));
    if (s >= H_WRITER && s <= H_NAME)
        sum_bytes(p, s == H_NAME ? reinterpret_cast<uint8_t *>(p->raw_name) : p->field, n);
    if (s == H_EXTRA_LEN) sum_bytes(p, p->field, n);
    switch (s) {
        case H_WRITER:
            h->writer_version = v;
            if (v < 0x0900) return refuse(p, h, KAV_S_HEADER_CORRUPTED, false);
            break;
        case H_LIBRARY:
            h->library_version = v;
            break;
        case H_NEEDED:
            h->needed_version = v;
            if (v > KAV_WRITER_VERSION) return refuse(p, h, KAV_S_NEWER_VERSION, false);
            if (v < 0x0900) return refuse(p, h, KAV_S_HEADER_CORRUPTED, false);
            break;
        case H_METHOD:
            h->method = v;
            break;
        case H_LEVEL:
            h->level = v;
            break;
        case H_FLAGS:
            h->flags = v;
            break;
        case H_FILTER:
            h->filter = v;
            break;
        case H_MODE:
            h->mode = (h->flags & KAV_F_SRC_STDIN) ? 0 : v;
            break;
        case H_MTIME_LO:
            h->mtime_lo = v;
            break;
        case H_MTIME_HI:
            h->mtime_hi = v;
            break;
        case H_NAME_LEN:
            p->name_len = v;
            break;
        case H_NAME: {
            p->raw_name[p->name_len] = '\0';
            if (clean_path(p->raw_name, h->name, sizeof h->name, CLEAN_NO_DOTDOT | CLEAN_NO_DOT) < 0) h->name[0] = '\0';
            h->name_len = static_cast<uint32_t>(strlen(h->name));
            break;
        }
        case H_SUM: {
            h->header_sum = v;
            kav_status r = check_header(p, h);
            if (r != KAV_S_OK) {
                if (r == KAV_S_HEADER) p->step = H_DONE;
                return r;
            }
            return KAV_S_OK;  // the extra field follows
        }
        case H_EXTRA_LEN:
            h->extra_len = v;
            p->extra_left = v;
            break;
        case H_EXTRA_SUM:
            h->extra_sum = v;
            if (v != running_sum(p, h)) return refuse(p, h, KAV_S_HEADER_CORRUPTED, true);
            h->notes |= KAV_NOTE_EXTRA_FIELD;
            p->step = H_DONE;
            return KAV_S_HEADER;
        default:
            break;
    }
    p->step = next_step(s, h, p);
    return KAV_S_OK;
}

// The 9 bytes where a member's signature should be, or fewer at the end of the input.
kav_status magic_done(header_parser *p, kav_header *h, uint32_t n) {
    if (p->later && n == 0) {
        p->step = H_DONE;
        return KAV_S_END;
    }
    const int r = n == KAV_MAGIC_SIZE ? magic_diagnose(p->field) : 1;
    if (r == 0) {
        p->step = H_WRITER;
        return KAV_S_SIGNATURE;
    }
    if (!p->later || r != 1) return refuse(p, h, header_code(r), false);
    for (uint32_t i = 0; i < n; i++) {
        if (p->field[i] != 0) {
            p->step = H_DONE;
            return KAV_S_END_TRAILING_GARBAGE;
        }
    }
    p->step = H_ZEROS;
    return KAV_S_OK;
}

}  // namespace

// ---- methods

bool method_of_level(int digit, uint32_t *method, uint32_t *level) {
    if (digit < 0 || digit > 9) return false;
    if (digit == 0) digit = 3;
    if (digit == 1) {
        *method = KAV_METHOD_1_15;
        *level = 1;
    } else if (digit <= 6) {
        *method = KAV_METHOD_1;
        *level = 5;
    } else {
        *method = KAV_METHOD_999;
        *level = static_cast<uint32_t>(digit);
    }
    return true;
}

int method_info(kav_header *h) {
    switch (h->method) {
        case KAV_METHOD_1:
            set_text(h, "KAV1X-1");
            if (h->level == 0) h->level = 3;
            break;
        case KAV_METHOD_1_15:
            set_text(h, "KAV1X-1(15)");
            if (h->level == 0) h->level = 1;
            break;
        case KAV_METHOD_999:
            set_text(h, METHOD_999_TEXT);
            if (h->level == 0) {
                h->level = 9;
            } else if (h->writer_version >= 0x0950 && h->library_version >= 0x1020) {
                // The level byte is stored as read: '0' + a level above 9 gives a character past '9'.
                h->method_text[METHOD_999_LEN] = '/';
                h->method_text[METHOD_999_LEN + 1] = static_cast<char>('0' + static_cast<uint8_t>(h->level));
                h->method_text[METHOD_999_LEN + 2] = '\0';
            }
            break;
        default:
            return 14;
    }
    return (h->level >= 1 && h->level <= 9) ? 0 : 15;
}

uint32_t work_memory_size(uint32_t method) {
    switch (method) {
        case KAV_METHOD_1:
            return KAV1X_1_MEM_COMPRESS;
        case KAV_METHOD_1_15:
            return KAV1X_1_15_MEM_COMPRESS;
        case KAV_METHOD_999:
            return KAV1X_999_MEM_COMPRESS;
        default:
            return 0;
    }
}

// ---- names

namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

int clean_path(const char *name, char *dest, size_t size, int flags) {
    const char *p = name + ((name[0] != '\0' && name[1] == ':') ? 2 : 0);
    size_t len = 0;  // characters in dest
    int depth = 0;
    while (*p != '\0') {
        while (is_sep(*p)) ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && !is_sep(*p)) ++p;
        const size_t clen = static_cast<size_t>(p - start);
        if (clen == 2 && start[0] == '.' && start[1] == '.') {
            if (flags & CLEAN_NO_DOTDOT) return -2;
            // Climb one level, never above the start.
            while (len > 0 && dest[len - 1] != '/') --len;
            if (len > 0) {
                --len;
                --depth;
            }
            continue;
        }
        if (clen == 1 && start[0] == '.') {
            if (flags & CLEAN_NO_DOT) return -3;
            continue;
        }
        // A write at an index of `size` or more does not fit.
        if (len > 0) {
            if (len >= size) return -1;
            dest[len++] = '/';
            ++depth;
        }
        if (len + clen > size) return -1;
        memcpy(dest + len, start, clen);
        len += clen;
    }
    if (len >= size) return -1;
    dest[len] = '\0';
    return depth;
}

// ---- writing a header

void header_fill(kav_header *h, uint32_t method, uint32_t level, uint32_t filter, uint32_t sum_flags, bool crc32,
                 const kav_member_info *m) {
    memset(h, 0, sizeof *h);
    h->writer_version = KAV_WRITER_VERSION;
    h->needed_version = filter != 0 ? 0x0950 : 0x0940;
    h->library_version = KAV_VERSION & 0xFFFF;
    h->method = method;
    h->level = level;
    h->filter = filter;
    h->flags = filter != 0 ? 0x0E300800u : 0x0E300000u;
    const uint32_t given = m != nullptr ? m->flags : 0;
    h->flags |= given & (KAV_F_SRC_STDIN | KAV_F_DST_STDOUT | KAV_F_PARTS);
    h->flags |= KAV_F_WRITER_MARK1 | KAV_F_WRITER_MARK2;
    if (crc32) {
        h->flags |= KAV_F_HEADER_CRC32;
        if (h->needed_version < 0x1001) h->needed_version = 0x1001;
    }
    if (m != nullptr) {
        h->mode = m->mode;
        // Times are stored as two words; a negative time keeps only its low word.
        if (m->mtime != 0) {
            h->mtime_lo = static_cast<uint32_t>(static_cast<uint64_t>(m->mtime));
            h->mtime_hi = m->mtime < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(m->mtime) >> 32);
        }
        const size_t n = m->name != nullptr ? strlen(m->name) : 0;
        if (n > 0 && n <= KAV_NAME_MAX) {
            memcpy(h->name, m->name, n + 1);
            h->name_len = static_cast<uint32_t>(n);
        }
        if (given & KAV_F_NAME_PATH) {
            h->flags |= KAV_F_NAME_PATH;
            if (h->needed_version < 0x1001) h->needed_version = 0x1001;
        }
    }
    h->flags |= sum_flags;
    h->mtime = stored_mtime(h->mtime_lo, h->mtime_hi);
    (void)method_info(h);
}

size_t header_encode(kav_header *h, uint8_t *out) {
    uint8_t *p = out;
    memcpy(p, KAV_MAGIC, KAV_MAGIC_SIZE);
    p += KAV_MAGIC_SIZE;
    uint8_t *fields = p;
    auto put = [&p](uint32_t v, int k) {
        for (int i = k - 1; i >= 0; i--) *p++ = static_cast<uint8_t>(v >> (8 * i));
    };
    put(h->writer_version, 2);
    put(h->library_version, 2);
    put(h->needed_version, 2);
    put(h->method, 1);
    put(h->level, 1);
    put(h->flags, 4);
    if (h->flags & F_FILTER_FIELD) put(h->filter, 4);
    put(h->mode, 4);
    put(h->mtime_lo, 4);
    put(h->mtime_hi, 4);
    put(h->name_len, 1);
    memcpy(p, h->name, h->name_len);
    p += h->name_len;
    const auto n = static_cast<uint32_t>(p - fields);
    h->header_sum = (h->flags & KAV_F_HEADER_CRC32) ? kav_crc32(0, fields, n) : kav_adler32(1, fields, n);
    put(h->header_sum, 4);
    h->header_size = static_cast<uint64_t>(p - out);
    return static_cast<size_t>(p - out);
}

// Stored times outside the signed 32-bit range count as unknown.
int64_t stored_mtime(uint32_t lo, uint32_t hi) {
    const auto l = static_cast<int32_t>(lo);
    const uint32_t sign = l < 0 ? 0xFFFFFFFFu : 0u;
    return hi == sign ? static_cast<int64_t>(l) : 0;
}

// ---- reading a signature and a header

int magic_diagnose(const uint8_t m[KAV_MAGIC_SIZE]) {
    if (memcmp(m, KAV_MAGIC, KAV_MAGIC_SIZE) == 0) return 0;
    if (m[1] != 'K' || m[2] != 'A' || m[3] != 'V') return 1;
    if (m[4] != 0) return 1;
    for (const magic_pattern &p : MAGIC_PATTERNS)
        if (pattern_matches(p, m)) return p.code;
    if (memcmp(m + 5, KAV_MAGIC + 5, 4) != 0) return 12;
    if (m[0] == 0x09) return 11;
    return 12;
}

void header_begin(header_parser *p, kav_header *h, bool later, bool accept_flags) {
    memset(p, 0, sizeof *p);
    p->step = H_MAGIC;
    p->later = later;
    p->accept_flags = accept_flags;
    p->adler = 1;
    p->crc = 0;
    memset(h, 0, sizeof *h);
    h->needed_version = 0x0900;
    set_text(h, "unknown");
}

size_t header_want(const header_parser *p) {
    if (p->step == H_DONE) return 0;
    if (p->step == H_NAME) return p->name_len - p->have;
    if (p->step == H_EXTRA_DATA) return p->extra_left > 4096 ? 4096 : static_cast<size_t>(p->extra_left);
    return field_size(p, nullptr) - p->have;
}

kav_status header_take(header_parser *p, kav_header *h, const uint8_t *src, size_t n, bool end, size_t *used) {
    size_t at = 0;
    kav_status r = KAV_S_OK;
    while (r == KAV_S_OK && p->step != H_DONE) {
        if (p->step == H_ZEROS) {
            while (at < n && src[at] == 0) at++;
            if (at < n) {
                at++;  // the byte that is not zero is read, as the check reads it
                p->step = H_DONE;
                r = KAV_S_END_TRAILING_GARBAGE;
            } else if (end) {
                p->step = H_DONE;
                r = KAV_S_END_TRAILING_ZEROS;
            }
            break;
        }
        if (p->step == H_EXTRA_DATA) {
            size_t k = n - at;
            if (k > p->extra_left) k = static_cast<size_t>(p->extra_left);
            if (k > 0) {
                sum_bytes(p, src + at, k);
                at += k;
                p->extra_left -= k;
            }
            if (p->extra_left == 0) {
                p->step = H_EXTRA_SUM;
                continue;
            }
            if (end) r = refuse(p, h, KAV_S_TRUNCATED, true);
            break;
        }
        const uint32_t size = field_size(p, h);
        uint8_t *dst = p->step == H_NAME ? reinterpret_cast<uint8_t *>(p->raw_name) : p->field;
        size_t k = n - at;
        if (k > size - p->have) k = size - p->have;
        memcpy(dst + p->have, src + at, k);
        p->have += static_cast<uint32_t>(k);
        at += k;
        if (p->have < size) {
            if (!end) break;
            r = p->step == H_MAGIC ? magic_done(p, h, p->have) : refuse(p, h, KAV_S_TRUNCATED, p->step >= H_EXTRA_LEN);
            p->have = 0;
            continue;
        }
        p->have = 0;
        r = p->step == H_MAGIC ? magic_done(p, h, size) : field_done(p, h);
        if (r == KAV_S_SIGNATURE) break;
    }
    p->taken += at;
    if (r == KAV_S_HEADER) {
        h->mtime = stored_mtime(h->mtime_lo, h->mtime_hi);
        h->header_size = p->taken;
    }
    *used = at;
    return r;
}

// ---- block records

namespace {

enum record_step : int { R_U, R_C, R_SUMS, R_DONE };

uint32_t sum_count(uint32_t flags, bool stored) {
    uint32_t k = ((flags & KAV_F_ADLER32_D) != 0) + ((flags & KAV_F_CRC32_D) != 0);
    if (!stored) k += ((flags & KAV_F_ADLER32_P) != 0) + ((flags & KAV_F_CRC32_P) != 0);
    return k;
}

}  // namespace

void record_begin(record_parser *p, uint32_t flags) {
    memset(p, 0, sizeof *p);
    p->flags = flags;
    p->step = R_U;
    p->need = 4;
}

size_t record_want(const record_parser *p) {
    return p->step == R_DONE ? 0 : p->need - p->have;
}

kav_status record_take(record_parser *p, const uint8_t *src, size_t n, size_t *used) {
    size_t at = 0;
    kav_status r = KAV_S_OK;
    while (r == KAV_S_OK && p->step != R_DONE) {
        size_t k = n - at;
        if (k > p->need - p->have) k = p->need - p->have;
        memcpy(p->field + p->have, src + at, k);
        p->have += static_cast<uint32_t>(k);
        at += k;
        if (p->have < p->need) break;
        p->field_bytes += p->need;
        p->have = 0;
        switch (p->step) {
            case R_U:
                p->u = load_be(p->field, 4);
                if (p->u == 0) {
                    p->step = R_DONE;
                    r = KAV_S_MEMBER_END;
                } else if (p->u == SPLIT_MARKER) {
                    r = KAV_S_SPLIT_FILE;
                } else if (p->u > KAV_MAX_BLOCK_SIZE) {
                    r = KAV_S_CORRUPTED;
                } else {
                    p->step = R_C;
                }
                break;
            case R_C:
                p->c = load_be(p->field, 4);
                if (p->c == 0 || p->c > p->u) {
                    r = KAV_S_CORRUPTED;
                } else if (p->u > KAV_BLOCK_SIZE) {
                    r = KAV_S_BLOCK_TOO_LARGE;
                } else {
                    p->need = 4 * sum_count(p->flags, p->c == p->u);
                    p->step = R_SUMS;
                    if (p->need == 0) {
                        p->step = R_DONE;
                        r = KAV_S_BLOCK;
                    }
                }
                break;
            case R_SUMS: {
                const bool stored = p->c == p->u;
                const uint8_t *f = p->field;
                auto next = [&f]() {
                    const uint32_t v = load_be(f, 4);
                    f += 4;
                    return v;
                };
                if (p->flags & KAV_F_ADLER32_D) p->d1 = next();
                if (p->flags & KAV_F_CRC32_D) p->d2 = next();
                // A stored block has no compressed-data checksums: they are those of its data.
                if (p->flags & KAV_F_ADLER32_P) p->p1 = stored ? p->d1 : next();
                if (p->flags & KAV_F_CRC32_P) p->p2 = stored ? p->d2 : next();
                p->step = R_DONE;
                r = KAV_S_BLOCK;
                break;
            }
            default:
                break;
        }
        if (r != KAV_S_OK && r != KAV_S_BLOCK && r != KAV_S_MEMBER_END) p->step = R_DONE;
    }
    *used = at;
    return r;
}

uint32_t record_sums(uint32_t flags, uint32_t u, uint32_t c) {
    uint32_t s = flags & (KAV_F_ADLER32_D | KAV_F_CRC32_D);
    if (c < u) s |= flags & (KAV_F_ADLER32_P | KAV_F_CRC32_P);
    return s;
}

size_t record_encode(uint8_t *out, uint32_t flags, uint32_t u, uint32_t c, uint32_t d1, uint32_t d2, uint32_t p1,
                     uint32_t p2) {
    uint8_t *p = out;
    store_be32(p, u);
    store_be32(p + 4, c);
    p += 8;
    auto put = [&p](uint32_t v) {
        store_be32(p, v);
        p += 4;
    };
    if (flags & KAV_F_ADLER32_D) put(d1);
    if (flags & KAV_F_CRC32_D) put(d2);
    if (c < u) {
        if (flags & KAV_F_ADLER32_P) put(p1);
        if (flags & KAV_F_CRC32_P) put(p2);
    }
    return static_cast<size_t>(p - out);
}

}  // namespace kav1x

// ---- public

namespace {

struct status_text {
    int status;
    const char *text;
};

constexpr status_text STATUS_TEXTS[] = {
    {KAV_S_OK, "no error"},
    {KAV_S_SIGNATURE, "signature read"},
    {KAV_S_HEADER, "header read"},
    {KAV_S_MEMBER_END, "end of member"},
    {KAV_S_END, "end of container"},
    {KAV_S_END_TRAILING_ZEROS, "ignoring trailing zero bytes in kavp file"},
    {KAV_S_END_TRAILING_GARBAGE, "ignoring trailing garbage in kavp file"},
    {KAV_S_BLOCK, "block"},
    {KAV_S_NOT_KAV, "not a kavp file"},
    {KAV_S_HEADER_CHECKSUM, "header corrupted (checksum error)"},
    {KAV_S_HEADER_CORRUPTED, "header corrupted"},
    {KAV_S_HEADER_DOS_TO_UNIX, "header corrupted (DOS -> UNIX conversion ?)"},
    {KAV_S_HEADER_DOS_TO_MAC, "header corrupted (DOS -> Mac conversion ?)"},
    {KAV_S_HEADER_UNIX_TO_MAC, "header corrupted (UNIX -> Mac conversion ?)"},
    {KAV_S_HEADER_MAC_TO_UNIX, "header corrupted (Mac -> UNIX conversion ?)"},
    {KAV_S_HEADER_UNIX_TO_DOS, "header corrupted (UNIX -> DOS conversion ?)"},
    {KAV_S_HEADER_LINE_ENDS, "header corrupted (end of line conversion ?)"},
    {KAV_S_HEADER_DOS_EOF, "header corrupted (DOS EOF conversion ?)"},
    {KAV_S_HEADER_7BIT, "header corrupted (transmitted through a 7-bit channel ?)"},
    {KAV_S_HEADER_TEXT_MODE, "header corrupted (transmitted in text mode ?)"},
    {KAV_S_UNKNOWN_FLAGS, "unknown header flags -- get a newer version of kavp"},
    {KAV_S_UNKNOWN_METHOD, "unknown compression method -- get a newer version of kavp"},
    {KAV_S_UNKNOWN_LEVEL, "unknown compression level -- get a newer version of kavp"},
    {KAV_S_NEWER_VERSION, "you need a newer version of kavp"},
    {KAV_S_SPLIT_FILE, "this file is a split kavp file"},
    {KAV_S_CORRUPTED, "kavp file corrupted"},
    {KAV_S_BLOCK_TOO_LARGE, "block size too small -- recompile kavp"},
    {KAV_S_PACKED_CHECKSUM, "Checksum error (kavp file corrupted)"},
    {KAV_S_DATA_VIOLATION, "Compressed data violation"},
    {KAV_S_CHECKSUM, "Checksum error"},
    {KAV_S_INVALID_FILTER, "Invalid filter"},
    {KAV_S_TRUNCATED, "unexpected end of file"},
    {KAV_S_READ_FAILED, "read error"},
    {KAV_S_COMPRESS_FAILED, "Internal error - compression failed"},
    {KAV_S_OPTIMIZE_FAILED, "Internal error - optimization failed"},
    {KAV_S_NO_MEMORY, "out of memory"},
    {KAV_S_BAD_ARGUMENT, "Internal error"},
    {KAV_S_TOO_SMALL, "output buffer too small"},
};

}  // namespace

extern "C" const char *kav_status_message(int status) {
    for (const status_text &t : STATUS_TEXTS)
        if (t.status == status) return t.text;
    return "unknown status";
}

namespace {

int clean_public(const char *name, char *out, size_t size, int flags) {
    if (name == nullptr || out == nullptr) return -1;
    int r = kav1x::clean_path(name, out, size, flags);
    if (r < 0) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return r;
}

}  // namespace

extern "C" int kav_clean_name(const char *name, char *out, size_t size) {
    return clean_public(name, out, size, kav1x::CLEAN_NO_DOTDOT | kav1x::CLEAN_NO_DOT);
}

extern "C" int kav_clean_path(const char *path, char *out, size_t size) {
    return clean_public(path, out, size, 0);
}
