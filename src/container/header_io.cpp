#include "container/header_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli/diag.h"
#include "cli/mode.h"
#include "cli/run_state.h"
#include "container/methods.h"
#include "io/platform_io.h"
#include "kav1x.h"
#include "util/fname.h"

namespace {

// The read and write loops take an int count; one transfer never exceeds this.
constexpr int64_t MAX_TRANSFER = 0x7FFFFFFE;

void check_count(int64_t cnt) {
    if (!(cnt >= 0 && cnt <= MAX_TRANSFER)) assert_failed("cnt >= 0 && cnt < LONG_MAX", __FILE__, __LINE__);
}

void sum_header(file_rec *f, const uint8_t *p, uint32_t n) {
    f->hdr_adler32 = kav_adler32(f->hdr_adler32, p, n);
    f->hdr_crc32 = kav_crc32(f->hdr_crc32, p, n);
}

void store_be(uint8_t *p, uint32_t v, int k) {
    for (int i = k - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint32_t load_be(const uint8_t *p, int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; i++) v = (v << 8) | p[i];
    return v;
}

void hdr_put_n(file_rec *f, uint32_t v, int k) {
    uint8_t b[4];
    store_be(b, v, k);
    write_bytes(f, b, k);
    sum_header(f, b, static_cast<uint32_t>(k));
}

// k bytes or a fatal read error; the bytes go into the header sums when asked.
uint32_t get_n(file_rec *f, int k, bool sum) {
    uint8_t b[4];
    if (read_bytes(f, b, k) != k) diag_read_error(f);
    if (sum) sum_header(f, b, static_cast<uint32_t>(k));
    return load_be(b, k);
}

// Damaged-signature patterns, compared with the bytes after the zero byte.
// `not_next` is a byte that must not follow the pattern (-1: no such rule).
struct magic_pattern {
    uint8_t len;
    std::array<uint8_t, 4> bytes;
    int not_next;
    int code;
};

// The generic end-of-line case: CR LF survived but the byte after it is no
// longer the EOF byte (LF there was caught just before as a DOS EOF
// conversion). It cannot match the intact tail, whose next byte is 1A, and it
// leaves 0D 0A 1A 0D to the UNIX -> DOS test that follows.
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

constexpr std::array<const char *, 17> HEADER_MESSAGES = {
    "",
    "not a kavp file",
    "header corrupted (checksum error)",
    "header corrupted",
    "header corrupted (DOS -> UNIX conversion ?)",
    "header corrupted (DOS -> Mac conversion ?)",
    "header corrupted (UNIX -> Mac conversion ?)",
    "header corrupted (Mac -> UNIX conversion ?)",
    "header corrupted (UNIX -> DOS conversion ?)",
    "header corrupted (end of line conversion ?)",
    "header corrupted (DOS EOF conversion ?)",
    "header corrupted (transmitted through a 7-bit channel ?)",
    "header corrupted (transmitted in text mode ?)",
    "unknown header flags -- get a newer version of kavp",
    "unknown compression method -- get a newer version of kavp",
    "unknown compression level -- get a newer version of kavp",
    "you need a newer version of kavp",
};

}  // namespace

// ---- write side ----

void write_bytes(file_rec *f, const void *buf, int64_t cnt) {
    check_count(cnt);
    if (f->fd < 0) return;
    // A write that stops without an error number reports "write error", not a stale one.
    errno = 0;
    int n = write_full(f->fd, buf, static_cast<int>(cnt));
    f->bytes_written += static_cast<uint64_t>(n);
    if (n != cnt) diag_write_error(f);
}

void put32(file_rec *f, uint32_t v) {
    uint8_t b[4];
    store_be(b, v, 4);
    write_bytes(f, b, 4);
}

void hdr_put8(file_rec *f, uint32_t v) {
    hdr_put_n(f, v, 1);
}
void hdr_put16(file_rec *f, uint32_t v) {
    hdr_put_n(f, v, 2);
}
void hdr_put32(file_rec *f, uint32_t v) {
    hdr_put_n(f, v, 4);
}

void hdr_put_bytes(file_rec *f, const void *buf, int64_t n) {
    if (n <= 0) return;
    write_bytes(f, buf, n);
    sum_header(f, static_cast<const uint8_t *>(buf), static_cast<uint32_t>(n));
}

// ---- read side ----

int64_t read_bytes(file_rec *f, void *buf, int64_t cnt) {
    check_count(cnt);
    // The read loop leaves errno as it found it at the end of the input, so a
    // short count with errno set afterwards is a failure, never an early end.
    errno = 0;
    int n = read_full(f->fd, buf, static_cast<int>(cnt));
    f->bytes_read += static_cast<uint64_t>(n);
    if (n < cnt && errno != 0) diag_read_error(f);
    return n;
}

uint32_t get32(file_rec *f) {
    return get_n(f, 4, false);
}
uint32_t hdr_get8(file_rec *f) {
    return get_n(f, 1, true);
}
uint32_t hdr_get16(file_rec *f) {
    return get_n(f, 2, true);
}
uint32_t hdr_get32(file_rec *f) {
    return get_n(f, 4, true);
}

int64_t hdr_get_bytes(file_rec *f, void *buf, int64_t n) {
    int64_t got = read_bytes(f, buf, n);
    if (got > 0) sum_header(f, static_cast<const uint8_t *>(buf), static_cast<uint32_t>(got));
    return got;
}

// ---- member header, write side ----

void header_init(header_rec *h, const file_rec *fip, const file_rec *fop) {
    KAVP_ASSERT(opt_method > 0);
    KAVP_ASSERT(opt_level > 0);
    KAVP_ASSERT(fip->st.st_mode == 0 || S_ISREG(fip->st.st_mode));

    memset(h, 0, sizeof *h);
    h->writer_version = WRITER_VERSION;
    h->needed_version = opt_filter != 0 ? 0x0950 : 0x0940;
    h->library_version = kav_version() & 0xFFFF;
    h->method = static_cast<uint8_t>(opt_method);
    h->level = static_cast<uint8_t>(opt_level);
    h->filter = static_cast<uint32_t>(opt_filter);
    h->flags = opt_filter != 0 ? 0x0E300800 : 0x0E300000;
    if (fip->fd == STDIN_FILENO) h->flags |= F_SRC_STDIN;
    if (fop->fd == STDOUT_FILENO) h->flags |= F_DST_STDOUT;
    if (opt_file == 0 && num_files > 1) h->flags |= F_PARTS;
    h->flags |= F_WRITER_MARK1 | F_WRITER_MARK2;
    if (opt_crc32) {
        h->flags |= F_HEADER_CRC32;
        if (h->needed_version < 0x1001) h->needed_version = 0x1001;
    }
    h->mode = mode_to_header(static_cast<uint32_t>(fip->st.st_mode));

    // Times are stored as two words; a negative time keeps only its low word.
    int64_t t = fip->st.st_mtime;
    if (t != 0) {
        h->mtime_lo = static_cast<uint32_t>(static_cast<uint64_t>(t));
        h->mtime_hi = t < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32);
    }

    if (fip->name[0] == '\0' || fip->fd == STDIN_FILENO) return;
    if (opt_path) {
        char path[256];
        int r = fn_normalize_path(fip->name, path, sizeof path, 0);
        size_t len = r > 0 ? strnlen(path, sizeof path) : 0;
        if (len > 0 && len <= 255) {
            memcpy(h->name, path, len);
            h->name[len] = '\0';
            h->flags |= F_NAME_PATH;
            if (h->needed_version < 0x1001) h->needed_version = 0x1001;
            return;
        }
    }
    const char *base = fn_tail(fip->name);
    size_t len = strlen(base);
    if (len > 0 && len <= 255) memcpy(h->name, base, len + 1);
}

void set_checksum_flags(header_rec *h) {
    if (opt_checksum == 0) return;
    if (opt_crc32) {
        h->flags |= F_CRC32_D;
        if (opt_checksum >= 2) h->flags |= F_CRC32_P;
    } else {
        h->flags |= F_ADLER32_D;
        if (opt_checksum >= 2) h->flags |= F_ADLER32_P;
    }
}

void header_write(file_rec *f, const header_rec *h) {
    write_bytes(f, KAV_MAGIC.data(), KAV_MAGIC.size());
    f->hdr_adler32 = 1;
    f->hdr_crc32 = 0;
    hdr_put16(f, h->writer_version);
    hdr_put16(f, h->library_version);
    hdr_put16(f, h->needed_version);
    hdr_put8(f, h->method);
    hdr_put8(f, h->level);
    hdr_put32(f, h->flags);
    if (h->flags & F_FILTER_FIELD) hdr_put32(f, h->filter);
    hdr_put32(f, h->mode);
    hdr_put32(f, h->mtime_lo);
    hdr_put32(f, h->mtime_hi);

    size_t l = strnlen(h->name, sizeof h->name);
    KAVP_ASSERT(l <= 255);
    hdr_put8(f, static_cast<uint32_t>(l));
    if (l > 0) hdr_put_bytes(f, h->name, static_cast<int64_t>(l));

    hdr_put32(f, (h->flags & F_HEADER_CRC32) ? f->hdr_crc32 : f->hdr_adler32);
}

// ---- member header, read side ----

int magic_diagnose(const uint8_t m[9]) {
    if (memcmp(m, KAV_MAGIC.data(), KAV_MAGIC.size()) == 0) return 0;
    if (m[1] != 'K' || m[2] != 'A' || m[3] != 'V') return 1;
    if (m[4] != 0) return 1;
    for (const magic_pattern &p : MAGIC_PATTERNS)
        if (pattern_matches(p, m)) return p.code;
    if (memcmp(m + 5, KAV_MAGIC.data() + 5, 4) != 0) return 12;
    if (m[0] == 0x09) return 11;
    return 12;
}

int magic_check(file_rec *f) {
    uint8_t m[9];
    int64_t n = read_bytes(f, m, sizeof m);
    if (f->part > 0 && n == 0) return -1;
    int r = n == 9 ? magic_diagnose(m) : 1;

    if (f->part > 0 && r == 1) {
        for (int64_t i = 0; i < n; i++) {
            if (m[i] != 0) {
                f->trailing_garbage = 1;
                diag_warning(f, "ignoring trailing garbage in kavp file");
                return -1;
            }
        }
        for (;;) {
            uint8_t b;
            if (read_bytes(f, &b, 1) == 0) {
                if (opt_verbose >= 2) diag_warning(f, "ignoring trailing zero bytes in kavp file");
                return -1;
            }
            if (b != 0) {
                f->trailing_garbage = 1;
                diag_warning(f, "ignoring trailing garbage in kavp file");
                return -1;
            }
        }
    }
    if (r == 0) return 0;
    diag_error(f, header_message(r));
    return r;
}

int header_read(file_rec *f, header_rec *h) {
    memset(h, 0, sizeof *h);
    h->needed_version = 0x0900;
    h->level = 0;
    h->method_text = "unknown";
    f->hdr_adler32 = 1;
    f->hdr_crc32 = 0;

    h->writer_version = hdr_get16(f);
    if (h->writer_version < 0x0900) return 3;
    h->library_version = hdr_get16(f);
    if (h->writer_version >= 0x0940) {
        h->needed_version = hdr_get16(f);
        if (h->needed_version > WRITER_VERSION) return 16;
        if (h->needed_version < 0x0900) return 3;
    }
    h->method = static_cast<uint8_t>(hdr_get8(f));
    if (h->writer_version >= 0x0940) h->level = static_cast<uint8_t>(hdr_get8(f));
    h->flags = hdr_get32(f);
    if (h->flags & F_FILTER_FIELD) h->filter = hdr_get32(f);
    h->mode = hdr_get32(f);
    if (h->flags & F_SRC_STDIN) h->mode = 0;
    h->mtime_lo = hdr_get32(f);
    if (h->writer_version >= 0x0940) h->mtime_hi = hdr_get32(f);

    uint32_t l = hdr_get8(f);
    if (l > 0) {
        char raw[256];
        if (hdr_get_bytes(f, raw, l) != static_cast<int64_t>(l)) diag_read_error(f);
        raw[l] = '\0';
        if (fn_normalize_path(raw, h->name, sizeof h->name, CLEAN_NO_DOTDOT | CLEAN_NO_DOT) < 0) h->name[0] = '\0';
    }

    uint32_t s = (h->flags & F_HEADER_CRC32) ? f->hdr_crc32 : f->hdr_adler32;
    h->header_sum = hdr_get32(f);
    if (h->header_sum != s) return 2;

    if (h->method == 0) return 14;
    int r = method_info(h);
    if (r != 0) return r;

    // A compressed-data checksum without its uncompressed-data checksum cannot
    // come from a writer: stored blocks take the one from the other.
    if (((h->flags & F_ADLER32_P) && !(h->flags & F_ADLER32_D)) || ((h->flags & F_CRC32_P) && !(h->flags & F_CRC32_D)))
        return 3;

    if (h->flags & F_RESERVED_MASK) return opt_force >= 2 ? -13 : 13;

    if (h->flags & F_EXTRA_FIELD) {
        f->hdr_adler32 = 1;
        f->hdr_crc32 = 0;
        h->extra_len = hdr_get32(f);
        // Taken in pieces rather than byte by byte: the same bytes enter the sums
        // and a missing one is the same fatal read error.
        uint8_t skip[4096];
        for (uint32_t left = h->extra_len; left > 0;) {
            uint32_t want = left < sizeof skip ? left : static_cast<uint32_t>(sizeof skip);
            if (hdr_get_bytes(f, skip, want) != static_cast<int64_t>(want)) diag_read_error(f);
            left -= want;
        }
        s = (h->flags & F_HEADER_CRC32) ? f->hdr_crc32 : f->hdr_adler32;
        h->extra_sum = hdr_get32(f);
        if (h->extra_sum != s) return 3;
        if (opt_verbose >= 2) diag_print(f, msg_prefix, "ignoring extra field", DIAG_NONE, 0);
    }
    return 0;
}

bool header_check(file_rec *f, header_rec *h) {
    int r = header_read(f, h);
    if (r == 0) return true;
    if (r > 0) {
        diag_error(f, header_message(r));
        return false;
    }
    diag_error(f, header_message(-r));
    return true;
}

const char *header_message(int code) {
    KAVP_ASSERT(code > 0 && code < static_cast<int>(HEADER_MESSAGES.size()));
    return HEADER_MESSAGES[static_cast<size_t>(code)];
}

// Stored times outside the signed 32-bit range count as unknown.
time_t header_mtime(const header_rec *h) {
    int32_t lo = static_cast<int32_t>(h->mtime_lo);
    uint32_t sign = lo < 0 ? 0xFFFFFFFFu : 0u;
    return h->mtime_hi == sign ? static_cast<time_t>(lo) : 0;
}
