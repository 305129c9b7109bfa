// A container file as the bytes the program wrote: an independent reading of
// one member's header and block records, and the resealing of a header whose
// fields a test has edited. Only what this writer emits is understood
// (writer version 0x0940 or later, no extra field).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kav1x.h"

namespace container_bytes {

inline constexpr std::string_view MAGIC{"\x89KAV\x00\r\n\x1a\n", 9};
inline constexpr uint32_t ADLER32_D = 0x00000001;
inline constexpr uint32_t ADLER32_P = 0x00000002;
inline constexpr uint32_t CRC32_D = 0x00000100;
inline constexpr uint32_t CRC32_P = 0x00000200;
inline constexpr uint32_t FILTER_FIELD = 0x00000800;
inline constexpr uint32_t HEADER_CRC32 = 0x00001000;
inline constexpr uint32_t RESERVED_MASK = 0x000FC000;
inline constexpr size_t FLAGS_AT = 9 + 2 + 2 + 2 + 1 + 1;  // signature, versions, method, level

[[nodiscard]] inline uint32_t be(std::string_view s, size_t at, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(k)]);
    return v;
}

inline void put_be(std::string &s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
}

struct block {
    uint32_t u = 0, c = 0;
    int sums = 0;  // checksum fields between the lengths and the data
    std::string data;
};

struct member {
    bool ok = false;  // the bytes held a whole member
    uint32_t method = 0, level = 0, flags = 0, mode = 0, mtime = 0;
    std::string name;
    size_t sum_at = 0;  // offset of the header checksum
    std::vector<block> blocks;
    size_t end = 0;  // offset after the end marker
};

// Reads the member that starts at `at`.
[[nodiscard]] inline member parse(std::string_view f, size_t at = 0) {
    member m;
    if (f.size() < at + FLAGS_AT + 4 + 13 || f.substr(at, 9) != MAGIC) return m;
    m.method = be(f, at + 15, 1);
    m.level = be(f, at + 16, 1);
    m.flags = be(f, at + FLAGS_AT, 4);
    size_t p = at + FLAGS_AT + 4 + ((m.flags & FILTER_FIELD) ? 4 : 0);
    if (f.size() < p + 13) return m;
    m.mode = be(f, p, 4);
    m.mtime = be(f, p + 4, 4);
    const uint32_t name_len = be(f, p + 12, 1);
    p += 13;
    if (f.size() < p + name_len + 4) return m;
    m.name = std::string(f.substr(p, name_len));
    m.sum_at = p + name_len;
    p = m.sum_at + 4;
    for (;;) {
        if (f.size() < p + 4) return m;
        block b;
        b.u = be(f, p, 4);
        p += 4;
        if (b.u == 0) break;
        if (f.size() < p + 4) return m;
        b.c = be(f, p, 4);
        p += 4;
        const bool packed = b.c < b.u;
        b.sums = ((m.flags & ADLER32_D) != 0) + ((m.flags & CRC32_D) != 0) + (packed && (m.flags & ADLER32_P) != 0) +
                 (packed && (m.flags & CRC32_P) != 0);
        p += 4 * static_cast<size_t>(b.sums);
        if (f.size() < p + b.c) return m;
        b.data = std::string(f.substr(p, b.c));
        p += b.c;
        m.blocks.push_back(std::move(b));
    }
    m.ok = true;
    m.end = p;
    return m;
}

// Writes the checksum of the header fields of the member at `at` anew, after
// a test changed some of them (not the name length).
inline void reseal_header(std::string &f, size_t at = 0) {
    const member m = parse(f, at);
    if (m.sum_at == 0) return;
    const auto *fields = reinterpret_cast<const uint8_t *>(f.data() + at + 9);
    const auto len = static_cast<uint32_t>(m.sum_at - at - 9);
    put_be(f, m.sum_at, (m.flags & HEADER_CRC32) ? kav_crc32(0, fields, len) : kav_adler32(1, fields, len));
}

}  // namespace container_bytes
