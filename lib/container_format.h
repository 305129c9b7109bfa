// The .kav container format: the signature and its diagnosis, the member header
// (filled for a writer, encoded, and parsed incrementally for a reader), the block
// records, the method table and the cleaning of stored names. Parsers take bytes in
// pieces of any size and ask for exactly the bytes of the field they are at, so a
// reader of a descriptor can read no more than it needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kav1x_container.h"

namespace kav1x {

inline constexpr uint8_t KAV_MAGIC[KAV_MAGIC_SIZE] = {0x89, 0x4B, 0x41, 0x56, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint32_t SPLIT_MARKER = 0xFFFFFFFFu;
inline constexpr uint32_t F_FILTER_FIELD = KAV_F_FILTER_FIELD;
// The most a header with its signature takes in the file (no extra field).
inline constexpr size_t MAX_HEADER_SIZE = KAV_MAGIC_SIZE + 33 + KAV_NAME_MAX;
// A block record's fields before its data: the two lengths and at most two checksums (a
// writer never sets both kinds), or four on a foreign member that does.
inline constexpr size_t MAX_RECORD_FIELDS = 8 + 16;

static_assert(KAV_MAX_PACKED_BLOCK == KAV1X_MAX_COMPRESSED_SIZE(KAV_BLOCK_SIZE));

// ---- methods

// Method and level byte of a level digit 0..9 (0 as 3); false for another digit.
[[nodiscard]] bool method_of_level(int digit, uint32_t *method, uint32_t *level);
// Checks a header's method and level, writes its method text and replaces a level of 0 by the
// method's default: 0, 14 (unknown method) or 15 (unknown level).
[[nodiscard]] int method_info(kav_header *h);
// Work memory of a method's compressor; 0 for another number.
[[nodiscard]] uint32_t work_memory_size(uint32_t method);

// ---- names

inline constexpr int CLEAN_NO_DOTDOT = 1;
inline constexpr int CLEAN_NO_DOT = 2;
// A relative path with '/' separators from `name`: drive and leading separators dropped,
// "." skipped, ".." climbing (never above the start). The number of separators, or -1 when
// it does not fit `size` bytes, -2 at a ".." under CLEAN_NO_DOTDOT, -3 at a "." under
// CLEAN_NO_DOT.
[[nodiscard]] int clean_path(const char *name, char *dest, size_t size, int flags);

// ---- the header of a member being written

// Fills `h` for a writer's member; false for a name longer than KAV_NAME_MAX.
void header_fill(kav_header *h, uint32_t method, uint32_t level, uint32_t filter, uint32_t sum_flags, bool crc32,
                 const kav_member_info *m);
// Writes the signature and the header to `out` (MAX_HEADER_SIZE bytes of room), sets
// h->header_sum and h->header_size, and returns the byte count.
size_t header_encode(kav_header *h, uint8_t *out);
// The stored time as seconds, 0 when it does not fit a signed 32-bit time.
[[nodiscard]] int64_t stored_mtime(uint32_t lo, uint32_t hi);

// ---- reading a signature and a header

// 0: the signature; 1: not one; 2..12: a damaged one, by the kind of damage.
[[nodiscard]] int magic_diagnose(const uint8_t m[KAV_MAGIC_SIZE]);

// The signature of a member and its header, from bytes given in pieces.
struct header_parser {
    int step;
    bool later;         // a member has been read before: what follows may be its end
    bool accept_flags;  // undefined flags are accepted and noted
    uint8_t field[KAV_MAGIC_SIZE];
    uint32_t have;  // bytes of the current field gathered
    uint32_t name_len;
    char raw_name[KAV_NAME_MAX + 1];
    uint32_t adler, crc;  // the running header sums
    uint64_t extra_left;
    uint64_t taken;  // bytes taken for this member
};

// Starts on a member's signature; `later`: one member has been read before.
void header_begin(header_parser *p, kav_header *h, bool later, bool accept_flags);
// The bytes the parser needs next for the field it is at (1 at least).
[[nodiscard]] size_t header_want(const header_parser *p);
// Takes up to `n` bytes (never more than header_want() would ask for the fields they
// complete). *used gets the count taken. `end`: no byte follows the `n` given. Returns
// KAV_S_OK (needs more), KAV_S_SIGNATURE (once, after the signature), KAV_S_HEADER, a KAV_S_END*
// (for a later member), or an error; after any but KAV_S_OK and KAV_S_SIGNATURE it is done.
[[nodiscard]] kav_status header_take(header_parser *p, kav_header *h, const uint8_t *src, size_t n, bool end,
                                     size_t *used);

// ---- block records

// One block record's fields, from bytes given in pieces.
struct record_parser {
    int step;
    uint32_t flags;
    uint8_t field[16];
    uint32_t have, need;
    uint32_t u, c;            // lengths; c == u for a stored block
    uint32_t d1, d2, p1, p2;  // the sums the flags ask for (a stored block's p are its d)
    uint32_t field_bytes;     // bytes of the fields taken
};

void record_begin(record_parser *p, uint32_t flags);
[[nodiscard]] size_t record_want(const record_parser *p);
// KAV_S_OK (needs more), KAV_S_BLOCK (the fields of a block whose c data bytes follow),
// KAV_S_MEMBER_END (the end marker), or the error of an impossible record.
[[nodiscard]] kav_status record_take(record_parser *p, const uint8_t *src, size_t n, size_t *used);
// The KAV_F_*_D and KAV_F_*_P flags of the checksums a record of these lengths carries.
[[nodiscard]] uint32_t record_sums(uint32_t flags, uint32_t u, uint32_t c);
// Writes a block record's fields (before its data) to `out`; returns the count.
size_t record_encode(uint8_t *out, uint32_t flags, uint32_t u, uint32_t c, uint32_t d1, uint32_t d2, uint32_t p1,
                     uint32_t p2);

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t load_be(const uint8_t *p, int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; i++) v = (v << 8) | p[i];
    return v;
}

}  // namespace kav1x
