// Copy primitives of the KAV1X decoders. Each copy proceeds in increasing address order and
// loads every piece before it stores it, so its result equals a byte-by-byte forward copy. The
// exact ones write only the bytes they are asked for; the wild ones may write scratch past the
// end, as stated at each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kav1x {

inline uint16_t load16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Unaligned loads and stores of whole words, in the machine's byte order (copies only).
template <typename T>
inline T load_word(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void store_word(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}
struct Chunk16 {
    uint64_t lo, hi;
};
inline uint32_t ld32(const uint8_t *p) {
    return load_word<uint32_t>(p);
}
inline void st32(uint8_t *p, uint32_t v) {
    store_word(p, v);
}
inline uint64_t ld64(const uint8_t *p) {
    return load_word<uint64_t>(p);
}
inline void st64(uint8_t *p, uint64_t v) {
    store_word(p, v);
}
inline Chunk16 ld128(const uint8_t *p) {
    return load_word<Chunk16>(p);
}
inline void st128(uint8_t *p, Chunk16 v) {
    store_word(p, v);
}

// Exact copy of n >= 4 bytes from src to dst where dst <= src or the areas are apart. All loads
// of a piece happen before its stores, so in-place decoding stays byte-exact.
inline void copy_exact(uint8_t *dst, const uint8_t *src, size_t n) {
    if (n <= 8) {
        const uint32_t a = ld32(src), b = ld32(src + n - 4);
        st32(dst, a);
        st32(dst + n - 4, b);
    } else if (n <= 16) {
        const uint64_t a = ld64(src), b = ld64(src + n - 8);
        st64(dst, a);
        st64(dst + n - 8, b);
    } else if (n <= 32) {
        const Chunk16 a = ld128(src), b = ld128(src + n - 16);
        st128(dst, a);
        st128(dst + n - 16, b);
    } else {
        const Chunk16 last = ld128(src + n - 16);
        uint8_t *const stop = dst + n - 16;
        do {
            st128(dst, ld128(src));
            dst += 16;
            src += 16;
        } while (dst < stop);
        st128(stop, last);
    }
}

// Copy of n bytes in 16-byte pieces, writing up to 15 bytes beyond dst + n and reading up to 15
// beyond src + n. dst <= src - 16 or the areas are apart.
inline void copy_wild16(uint8_t *dst, const uint8_t *src, size_t n) {
    uint8_t *const stop = dst + n;
    do {
        st128(dst, ld128(src));
        dst += 16;
        src += 16;
    } while (dst < stop);
}

// Copy of n >= W bytes from d >= W bytes back (W is 8 or 16), which may overlap the bytes it
// produces, in W-byte pieces; the last piece ends exactly at op + n.
template <size_t W>
inline void copy_back_pieces(uint8_t *op, size_t d, size_t n) {
    static_assert(W == 8 || W == 16, "pieces of 8 or 16 bytes");
    auto piece = [](uint8_t *dst, const uint8_t *src) {
        if constexpr (W == 16) {
            st128(dst, ld128(src));
        } else {
            st64(dst, ld64(src));
        }
    };
    uint8_t *const stop = op + n - W;
    const uint8_t *src = op - d;
    while (op < stop) {
        piece(op, src);
        op += W;
        src += W;
    }
    piece(stop, stop - d);
}

// Match copy of n >= 2 bytes from op - d, exact: nothing is written beyond op + n.
inline void match_exact(uint8_t *op, size_t d, size_t n) {
    const uint8_t *src = op - d;
    if (d >= n) {  // source entirely before the destination
        if (n < 4) {
            const uint16_t a = static_cast<uint16_t>(src[0] | (src[1] << 8));
            const uint8_t c = src[n - 1];
            op[0] = static_cast<uint8_t>(a);
            op[1] = static_cast<uint8_t>(a >> 8);
            op[n - 1] = c;
        } else {
            copy_exact(op, src, n);
        }
        return;
    }
    if (d >= 16) {
        copy_back_pieces<16>(op, d, n);
        return;
    }
    if (d >= 8) {
        copy_back_pieces<8>(op, d, n);
        return;
    }
    if (d == 1) {
        const uint64_t v = 0x0101010101010101ull * src[0];
        if (n <= 8) {
            if (n >= 4) {
                st32(op, static_cast<uint32_t>(v));
                st32(op + n - 4, static_cast<uint32_t>(v));
            } else {
                op[0] = op[1] = op[n - 1] = static_cast<uint8_t>(v);
            }
            return;
        }
        uint8_t *const stop = op + n - 8;
        while (op < stop) {
            st64(op, v);
            op += 8;
        }
        st64(stop, v);
        return;
    }
    // Distance 2..7: produce a whole number of periods of at least 8 bytes one by one, then copy
    // 8-byte pieces from that distance.
    const size_t period = d * ((8 + d - 1) / d);
    const size_t head = n < period ? n : period;
    for (size_t i = 0; i < head; i++) op[i] = src[i];
    if (n == head) return;
    op += head;
    n -= head;
    if (n < 8) {
        const uint8_t *from = op - period;
        for (size_t i = 0; i < n; i++) op[i] = from[i];
        return;
    }
    copy_back_pieces<8>(op, period, n);
}

// Match copy of 2..33 bytes from op - d, exact.
inline void match_short_exact(uint8_t *op, size_t d, size_t n) {
    const uint8_t *src = op - d;
    if (d >= 16 && n <= 16) {
        if (n >= 8) {
            const uint64_t a = ld64(src), b = ld64(src + n - 8);
            st64(op, a);
            st64(op + n - 8, b);
        } else if (n >= 4) {
            const uint32_t a = ld32(src), b = ld32(src + n - 4);
            st32(op, a);
            st32(op + n - 4, b);
        } else {
            const uint16_t a = static_cast<uint16_t>(src[0] | (src[1] << 8));
            const uint8_t c = src[n - 1];
            op[0] = static_cast<uint8_t>(a);
            op[1] = static_cast<uint8_t>(a >> 8);
            op[n - 1] = c;
        }
        return;
    }
    match_exact(op, d, n);
}

// Match copy of n >= 2 bytes from op - d, allowed to write up to 15 bytes beyond op + n.
inline void match_wild(uint8_t *op, size_t d, size_t n) {
    const uint8_t *src = op - d;
    uint8_t *const stop = op + n;
    if (d >= 16) {
        do {
            st128(op, ld128(src));
            op += 16;
            src += 16;
        } while (op < stop);
        return;
    }
    if (d < 8) {
        // Spread the first 8 bytes so that the distance becomes a multiple of d that is 8..15.
        static constexpr unsigned kInc[8] = {0, 1, 2, 1, 0, 4, 4, 4};
        static constexpr int kDec[8] = {0, 0, 0, -1, -4, 1, 2, 3};
        op[0] = src[0];
        op[1] = src[1];
        op[2] = src[2];
        op[3] = src[3];
        src += kInc[d];
        st32(op + 4, ld32(src));
        src -= kDec[d];
        op += 8;
    }
    while (op < stop) {
        st64(op, ld64(src));
        op += 8;
        src += 8;
    }
}

}  // namespace kav1x
