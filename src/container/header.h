// The .kav container: signature, header record, flag word and block constants.
#pragma once

#include <array>
#include <cstdint>

// Defines the constants and the in-memory header record that the header code and the block loops
// share. The flags decide which optional fields and sums are present in the file, so reader and
// writer must test the same bits.
inline constexpr std::array<uint8_t, 9> KAV_MAGIC = {0x89, 0x4B, 0x41, 0x56, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};

// The _D flags cover the uncompressed data and the _P flags the compressed data of each block.
inline constexpr uint32_t F_ADLER32_D = 0x00000001;
inline constexpr uint32_t F_ADLER32_P = 0x00000002;
inline constexpr uint32_t F_SRC_STDIN = 0x00000004;
inline constexpr uint32_t F_DST_STDOUT = 0x00000008;
inline constexpr uint32_t F_WRITER_MARK1 = 0x00000010;
inline constexpr uint32_t F_WRITER_MARK2 = 0x00000020;
inline constexpr uint32_t F_EXTRA_FIELD = 0x00000040;
inline constexpr uint32_t F_SPARE_80 = 0x00000080;
inline constexpr uint32_t F_CRC32_D = 0x00000100;
inline constexpr uint32_t F_CRC32_P = 0x00000200;
inline constexpr uint32_t F_PARTS = 0x00000400;
inline constexpr uint32_t F_FILTER_FIELD = 0x00000800;
inline constexpr uint32_t F_HEADER_CRC32 = 0x00001000;
inline constexpr uint32_t F_NAME_PATH = 0x00002000;
inline constexpr uint32_t F_RESERVED_MASK = 0x000FC000;
inline constexpr uint32_t F_CHARSET_MASK = 0x00F00000;
inline constexpr uint32_t F_SYSTEM_MASK = 0xFF000000;

inline constexpr uint32_t WRITER_VERSION = 0x1020;  // also the reader's own version
inline constexpr uint32_t BLOCK_SIZE = 0x40000;
inline constexpr uint32_t MAX_BLOCK_SIZE = 0x4000000;
inline constexpr uint32_t SPLIT_MARKER = 0xFFFFFFFF;

// Worst-case growth of incompressible data: 262144 + 16384 + 67 = 278595 for a full block.
constexpr uint32_t MAX_COMPRESSED_SIZE(uint32_t x) {
    return x + x / 16 + 64 + 3;
}
static_assert(MAX_COMPRESSED_SIZE(BLOCK_SIZE) == 278595);

struct header_rec {
    uint32_t writer_version;
    uint32_t library_version;
    // A reader whose own version is lower refuses the member.
    uint32_t needed_version;
    uint8_t method;
    uint8_t level;
    uint32_t flags;
    uint32_t filter;
    uint32_t mode;
    uint32_t mtime_lo;
    uint32_t mtime_hi;
    uint32_t header_sum;
    uint32_t extra_len;
    uint32_t extra_sum;
    const char *method_text;
    // Up to 255 bytes and a terminator, since the file stores the length in one byte.
    char name[256];
};
