// Little-endian loads of unaligned words: the stream format and the checksum tables are
// defined on little-endian byte order, whatever the machine's.
#pragma once

#include <cstdint>
#include <cstring>

namespace kav1x_bytes {

inline uint32_t load32le(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t load64le(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

}  // namespace kav1x_bytes
