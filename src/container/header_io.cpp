/*
 * Builds, writes, reads and checks the signature and header that precede a member's blocks. When
 * writing, header_init fills the record, set_checksum_flags adds the block checksum flags and
 * header_write emits it with a closing sum. When reading, magic_read classifies the signature and
 * header_read then takes the fields in the same order. The running sums live in the file record
 * and are reset just before the first field, so they leave out the signature. Positive result
 * codes index the message table.
 */
#include "container/header_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "container/methods.h"
#include "kav1x.h"
#include "util/check.h"
#include "util/fname.h"

namespace {

// Damaged-signature patterns, compared with the bytes after the zero byte.
// `not_next` is a byte that must not follow the pattern (-1: no such rule).
struct magic_pattern {
    // A pattern with a `not_next` rule may be at most 3 bytes long, because the byte after it must
    // still lie within the 9 signature bytes.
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

// Indexed by the codes of magic_diagnose and header_read, so an entry may not be moved without
// changing the codes.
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

// Header fields read one after another; after a failed read every further field reads as 0.
struct field_reader {
    file_rec *f;
    io_status st = IO_OK;
    uint32_t get(io_status (*op)(file_rec *, uint32_t *)) {
        uint32_t v = 0;
        // The first failure sticks in `st`, so a run of fields can be read and tested once at its
        // end.
        if (st.ok) st = op(f, &v);
        return st.ok ? v : 0;
    }
    bool failed() const { return !st.ok; }
};

int read_failed(header_notes *notes, io_status st) {
    if (notes != nullptr) notes->io = st;
    return CHECK_READ_FAILED;
}

}  // namespace

// ---- write side ----

uint16_t mode_to_header(uint32_t st_mode) {
    // A mode of 0 means unknown and stays 0. Otherwise only the permission bits survive, with
    // owner read forced on for files: 0200 becomes 0100600.
    if (st_mode == 0) return 0;
    if (S_ISREG(st_mode)) return static_cast<uint16_t>((st_mode & 0777) | 0100400);
    KAVP_ASSERT(S_ISDIR(st_mode));
    return static_cast<uint16_t>((st_mode & 0777) | 040700);
}

void header_init(header_rec *h, const file_rec *fip, const file_rec *fop, const writer_settings &s) {
    KAVP_ASSERT(s.method > 0);
    KAVP_ASSERT(s.level > 0);
    KAVP_ASSERT(fip->st.st_mode == 0 || S_ISREG(fip->st.st_mode));

    memset(h, 0, sizeof *h);
    h->writer_version = WRITER_VERSION;
    // Starts at the lowest version able to read the member and is raised below for features that
    // need a later one.
    h->needed_version = s.filter != 0 ? 0x0950 : 0x0940;
    h->library_version = kav_version() & 0xFFFF;
    h->method = static_cast<uint8_t>(s.method);
    h->level = static_cast<uint8_t>(s.level);
    h->filter = static_cast<uint32_t>(s.filter);
    // The value with a filter includes F_FILTER_FIELD, which makes header_write emit the filter
    // number.
    h->flags = s.filter != 0 ? 0x0E300800 : 0x0E300000;
    if (fip->fd == STDIN_FILENO) h->flags |= F_SRC_STDIN;
    if (fop->fd == STDOUT_FILENO) h->flags |= F_DST_STDOUT;
    if (s.parts) h->flags |= F_PARTS;
    h->flags |= F_WRITER_MARK1 | F_WRITER_MARK2;
    if (s.crc32) {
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
    if (s.path) {
        char path[256];
        int r = fn_normalize_path(fip->name, path, sizeof path, 0);
        // If the path cannot be normalized, is empty or is too long, the code below falls back to
        // the last component of the name and leaves F_NAME_PATH unset.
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
    // A longer name is left out rather than cut; the record was zeroed, so the name is then empty.
    if (len > 0 && len <= 255) memcpy(h->name, base, len + 1);
}

// Level 1 sums the uncompressed data and level 2 or more the compressed data as well. The second
// flag is never set without the first, a combination header_read rejects.
void set_checksum_flags(header_rec *h, const writer_settings &s) {
    if (s.checksum == 0) return;
    if (s.crc32) {
        h->flags |= F_CRC32_D;
        if (s.checksum >= 2) h->flags |= F_CRC32_P;
    } else {
        h->flags |= F_ADLER32_D;
        if (s.checksum >= 2) h->flags |= F_ADLER32_P;
    }
}

io_status header_write(file_rec *f, const header_rec *h) {
    write_chain w{f};
    w.bytes(write_bytes, KAV_MAGIC.data(), KAV_MAGIC.size());
    // 1 and 0 are the standard starting values of Adler-32 and CRC-32. Both are kept because the
    // flag choosing between them is itself part of the summed header.
    f->hdr_adler32 = 1;
    f->hdr_crc32 = 0;
    w.put(hdr_put16, h->writer_version);
    w.put(hdr_put16, h->library_version);
    w.put(hdr_put16, h->needed_version);
    w.put(hdr_put8, h->method);
    w.put(hdr_put8, h->level);
    w.put(hdr_put32, h->flags);
    if (h->flags & F_FILTER_FIELD) w.put(hdr_put32, h->filter);
    w.put(hdr_put32, h->mode);
    w.put(hdr_put32, h->mtime_lo);
    w.put(hdr_put32, h->mtime_hi);

    size_t l = strnlen(h->name, sizeof h->name);
    KAVP_ASSERT(l <= 255);
    w.put(hdr_put8, static_cast<uint32_t>(l));
    if (l > 0) w.bytes(hdr_put_bytes, h->name, static_cast<int64_t>(l));

    // The argument is evaluated before the call, so the sum covers every field up to the name but
    // not itself.
    w.put(hdr_put32, (h->flags & F_HEADER_CRC32) ? f->hdr_crc32 : f->hdr_adler32);
    return w.st;
}

// ---- read side ----

int magic_diagnose(const uint8_t m[9]) {
    // Returns 0 for an intact signature, 1 for something else entirely, and a higher code when the
    // letters survived but other bytes changed.
    if (memcmp(m, KAV_MAGIC.data(), KAV_MAGIC.size()) == 0) return 0;
    if (m[1] != 'K' || m[2] != 'A' || m[3] != 'V') return 1;
    if (m[4] != 0) return 1;
    // The first match wins. If CR LF was reduced to LF, the tail reads 0A 1A 0A, which only the
    // third pattern fits, giving code 4.
    for (const magic_pattern &p : MAGIC_PATTERNS)
        if (pattern_matches(p, m)) return p.code;
    if (memcmp(m + 5, KAV_MAGIC.data() + 5, 4) != 0) return 12;
    // 0x89 without its top bit is 0x09, the trace of a 7-bit channel.
    if (m[0] == 0x09) return 11;
    return 12;
}

int magic_read(file_rec *f, magic_notes *notes) {
    notes->trailing = magic_notes::NONE;
    notes->io = IO_OK;
    uint8_t m[9];
    io_count n = read_bytes(f, m, sizeof m);
    if (!n.st.ok) {
        notes->io = n.st;
        return CHECK_READ_FAILED;
    }
    // Running out of input exactly where another signature could start is the normal end of a
    // file; for the first part it falls through and counts as not a kavp file.
    if (f->part > 0 && n.count == 0) return MAGIC_NO_MEMBER;
    int r = n.count == 9 ? magic_diagnose(m) : 1;
    // A recognizable but damaged signature after the first member is still reported as such; only
    // code 1 is treated as trailing data.
    if (f->part == 0 || r != 1) return r;

    // After the last member: zero bytes up to the end are padding, anything else is garbage.
    for (int64_t i = 0; i < n.count; i++) {
        if (m[i] != 0) {
            notes->trailing = magic_notes::GARBAGE;
            return MAGIC_NO_MEMBER;
        }
    }
    for (;;) {
        uint8_t b;
        io_count one = read_bytes(f, &b, 1);
        if (!one.st.ok) {
            notes->io = one.st;
            return CHECK_READ_FAILED;
        }
        if (one.count == 0) {
            notes->trailing = magic_notes::ZEROS;
            return MAGIC_NO_MEMBER;
        }
        if (b != 0) {
            notes->trailing = magic_notes::GARBAGE;
            return MAGIC_NO_MEMBER;
        }
    }
}

// Returns 0 for a usable header, CHECK_READ_FAILED with the status in `notes`, or a message code.
// `notes` may be null. On success the file stands at the first block.
int header_read(file_rec *f, header_rec *h, int force, header_notes *notes) {
    if (notes != nullptr) *notes = header_notes{false, IO_OK};
    memset(h, 0, sizeof *h);
    h->needed_version = 0x0900;
    h->level = 0;
    h->method_text = "unknown";
    f->hdr_adler32 = 1;
    f->hdr_crc32 = 0;
    field_reader r{f};

    h->writer_version = r.get(hdr_get16);
    if (r.failed()) return read_failed(notes, r.st);
    if (h->writer_version < 0x0900) return 3;
    h->library_version = r.get(hdr_get16);
    // Headers of earlier writers lack the needed version, the level and the high time word; those
    // keep the defaults set above.
    if (h->writer_version >= 0x0940) {
        h->needed_version = r.get(hdr_get16);
        if (r.failed()) return read_failed(notes, r.st);
        // Tested before the sum, so a member from a newer writer is reported as such even if the
        // rest of its header cannot be understood here.
        if (h->needed_version > WRITER_VERSION) return 16;
        if (h->needed_version < 0x0900) return 3;
    }
    h->method = static_cast<uint8_t>(r.get(hdr_get8));
    if (h->writer_version >= 0x0940) h->level = static_cast<uint8_t>(r.get(hdr_get8));
    h->flags = r.get(hdr_get32);
    if (h->flags & F_FILTER_FIELD) h->filter = r.get(hdr_get32);
    h->mode = r.get(hdr_get32);
    if (h->flags & F_SRC_STDIN) h->mode = 0;
    h->mtime_lo = r.get(hdr_get32);
    if (h->writer_version >= 0x0940) h->mtime_hi = r.get(hdr_get32);

    uint32_t l = r.get(hdr_get8);
    if (r.failed()) return read_failed(notes, r.st);
    if (l > 0) {
        char raw[256];
        io_count got = hdr_get_bytes(f, raw, l);
        if (!got.st.ok) return read_failed(notes, got.st);
        // Fewer bytes than announced is a failed read without a system error, hence the 0.
        if (got.count != static_cast<int64_t>(l)) return read_failed(notes, io_status{false, 0});
        raw[l] = '\0';
        // The sum was taken over the raw bytes, so cleaning the name cannot upset it. A name that
        // cannot be cleaned is dropped and the member stays readable.
        if (fn_normalize_path(raw, h->name, sizeof h->name, CLEAN_NO_DOTDOT | CLEAN_NO_DOT) < 0) h->name[0] = '\0';
    }

    // Taken before the stored sum is read, as that read goes through the same summing functions.
    uint32_t s = (h->flags & F_HEADER_CRC32) ? f->hdr_crc32 : f->hdr_adler32;
    h->header_sum = r.get(hdr_get32);
    if (r.failed()) return read_failed(notes, r.st);
    if (h->header_sum != s) return 2;

    // The content checks wait until the sum has matched, so a damaged byte is reported as
    // corruption and not as an unknown method.
    if (h->method == 0) return 14;
    int m = method_info(h);
    if (m != 0) return m;

    // A compressed-data checksum without its uncompressed-data checksum cannot
    // come from a writer: stored blocks take the one from the other.
    if (((h->flags & F_ADLER32_P) && !(h->flags & F_ADLER32_D)) || ((h->flags & F_CRC32_P) && !(h->flags & F_CRC32_D)))
        return 3;

    // The negated code tells the caller that the flags are unknown but were let through by
    // `force`.
    if (h->flags & F_RESERVED_MASK) return force >= 2 ? -13 : 13;

    if (h->flags & F_EXTRA_FIELD) {
        // The extra field has a sum of its own, which also covers its length word.
        f->hdr_adler32 = 1;
        f->hdr_crc32 = 0;
        h->extra_len = r.get(hdr_get32);
        if (r.failed()) return read_failed(notes, r.st);
        // Taken in pieces rather than byte by byte: the same bytes enter the sums
        // and a missing one is the same failed read.
        uint8_t skip[4096];
        for (uint32_t left = h->extra_len; left > 0;) {
            // A field of 10000 bytes is taken as 4096, 4096 and 1808.
            uint32_t want = left < sizeof skip ? left : static_cast<uint32_t>(sizeof skip);
            io_count got = hdr_get_bytes(f, skip, want);
            if (!got.st.ok) return read_failed(notes, got.st);
            if (got.count != static_cast<int64_t>(want)) return read_failed(notes, io_status{false, 0});
            left -= want;
        }
        s = (h->flags & F_HEADER_CRC32) ? f->hdr_crc32 : f->hdr_adler32;
        h->extra_sum = r.get(hdr_get32);
        if (r.failed()) return read_failed(notes, r.st);
        if (h->extra_sum != s) return 3;
        if (notes != nullptr) notes->extra_field = true;
    }
    return 0;
}

const char *header_message(int code) {
    // Accepts 1 to 16 only; 0 and the negated code have no text here.
    KAVP_ASSERT(code > 0 && code < static_cast<int>(HEADER_MESSAGES.size()));
    return HEADER_MESSAGES[static_cast<size_t>(code)];
}

// Stored times outside the signed 32-bit range count as unknown.
time_t header_mtime(const header_rec *h) {
    // The high word must be the sign extension of the low one. A low word of 0x80000000 with a
    // high word of 0 is 2147483648, one past the range, and gives 0.
    int32_t lo = static_cast<int32_t>(h->mtime_lo);
    uint32_t sign = lo < 0 ? 0xFFFFFFFFu : 0u;
    return h->mtime_hi == sign ? static_cast<time_t>(lo) : 0;
}
