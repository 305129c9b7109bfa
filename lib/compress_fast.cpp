// KAV1X-1 and KAV1X-1(15): the fast compressors.
//
// One hash per input position, a single-entry dictionary (with one secondary slot for far
// candidates), no skipping. Dictionary entries are 32-bit position numbers counted from 1, so a
// cleared entry (0) never denotes a usable position; every entry, whatever it holds, is
// range-tested against the current input before it is used.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "kav1x.h"

namespace {

constexpr uint32_t kMaxDistance = 0xBFFF;     // 49151
constexpr uint32_t kShortMaxDistance = 2048;  // short matches and the "no fourth byte test" range
constexpr uint32_t kMediumMaxDistance = 16384;
constexpr uint32_t kMinSearchLength = 14;  // shorter inputs are written as literals only
constexpr uint32_t kLimitMargin = 13;      // the match loop stops 13 bytes before the end
constexpr uint32_t kMaxStartRun = 238;     // longest literal run of the start form

using kav1x_bytes::load32le;
using kav1x_bytes::load64le;

// Length extension of a value e >= 1: zero bytes for each 255 above the last byte (1..255).
inline uint8_t *put_extension(uint8_t *op, uint32_t e) {
    while (e > 255) {
        *op++ = 0;
        e -= 255;
    }
    *op++ = static_cast<uint8_t>(e);
    return op;
}

// Literal run of n >= 4 bytes written by the match loop; the output has room for 16 bytes
// beyond the run. Its end is a match position, so 13 input bytes follow it, except at the one
// position probed in an input of 14 to 17 bytes: there a 16-byte copy could pass `in_end`.
inline uint8_t *put_run(uint8_t *op, const uint8_t *src, uint32_t n, const uint8_t *in_end) {
    if (n <= 18) {
        *op++ = static_cast<uint8_t>(n - 3);
    } else {
        *op++ = 0;
        op = put_extension(op, n - 18);
    }
    if (n <= 16) {
        std::memcpy(op, src, src + 16 <= in_end ? 16 : n);
    } else {
        uint8_t last[16];
        std::memcpy(last, src + n - 16, 16);
        for (uint32_t k = 0; k + 16 < n; k += 16) std::memcpy(op + k, src + k, 16);
        std::memcpy(op + n - 16, last, 16);
    }
    return op + n;
}

// Match of length n >= 3 at distance d (1..49151), written with no trailing literals.
inline uint8_t *put_match(uint8_t *op, uint32_t n, uint32_t d) {
    if (n <= 8) {
        if (d <= kShortMaxDistance) {
            const uint32_t m = d - 1;
            op[0] = static_cast<uint8_t>(((n - 1) << 5) | ((m & 7) << 2));
            op[1] = static_cast<uint8_t>(m >> 3);
            return op + 2;
        }
        if (d <= kMediumMaxDistance) {
            *op++ = static_cast<uint8_t>(32 | (n - 2));
        } else {
            const uint32_t m = d - kMediumMaxDistance;
            *op++ = static_cast<uint8_t>(16 | ((m >> 11) & 8) | (n - 2));
            d = (m & 0x3FFF) + 1;
        }
    } else if (d <= kMediumMaxDistance) {
        if (n <= 33) {
            *op++ = static_cast<uint8_t>(32 | (n - 2));
        } else {
            *op++ = 32;
            op = put_extension(op, n - 33);
        }
    } else {
        const uint32_t m = d - kMediumMaxDistance;
        const uint8_t h = static_cast<uint8_t>((m >> 11) & 8);
        if (n == 9) {
            *op++ = static_cast<uint8_t>(16 | h | 7);
        } else {
            *op++ = static_cast<uint8_t>(16 | h);
            op = put_extension(op, n - 9);
        }
        d = (m & 0x3FFF) + 1;
    }
    // Two-byte distance word, low two bits (trailing literals) zero.
    const uint32_t w = (d - 1) << 2;
    op[0] = static_cast<uint8_t>(w);
    op[1] = static_cast<uint8_t>(w >> 8);
    return op + 2;
}

// Number of equal bytes of a[k..] and b[k..] for k from `from`, not reaching `end` on the b side.
inline uint32_t extend_match(const uint8_t *a, const uint8_t *b, uint32_t from, const uint8_t *end) {
    const uint8_t *q = b + from;
    const uint8_t *r = a + from;
    while (q + 8 <= end) {
        const uint64_t x = load64le(q) ^ load64le(r);
        if (x != 0) return static_cast<uint32_t>(q - b) + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
        q += 8;
        r += 8;
    }
    while (q < end && *q == *r) {
        q++;
        r++;
    }
    return static_cast<uint32_t>(q - b);
}

// Primary dictionary index of the four bytes w (first byte in the low bits).
template <uint32_t kMask>
inline uint32_t primary_index(uint32_t w) {
    const uint32_t key = ((w >> 8) & 0xFF0000u) ^ ((w >> 6) & (0xFFu << 10)) ^ ((w >> 3) & (0xFFu << 5)) ^ (w & 0xFFu);
    return (key + (key >> 5)) & kMask;  // (key * 33) >> 5: the key has 24 bits, no overflow
}

template <unsigned kBits>
int compress_fast(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem) {
    constexpr uint32_t kMask = (1u << kBits) - 1;
    constexpr uint32_t kSecondaryXor = (1u << (kBits - 1)) | 0x1F;
    uint32_t *const dict = static_cast<uint32_t *>(wrkmem);
    const uint8_t *const in_end = in + in_len;
    uint8_t *op = out;
    const uint8_t *anchor = in;

    if (in_len >= kMinSearchLength) {
        const uint8_t *p = in + 4;
        const uint8_t *const limit = in_end - kLimitMargin;
        // Entries hold position + 1 (positions counted from `in`): a usable candidate has
        // distance d = pos1 - entry with 1 <= d <= min(49151, position).
        const uint8_t *const base = in - 1;
        // Primary index of the position being probed, computed one position early: while p is
        // probed, the candidate named by p + 1's entry is fetched into the cache (a prefetch of
        // whatever address an entry gives is harmless; the entry is tested again when used).
        uint32_t i_cur = primary_index<kMask>(load32le(p));
        for (;;) {
            // Probe p. Both slots are read and tested without branches (a rejected entry still
            // gives a readable address: p - min(d, bound) lies in in..p); the secondary one
            // counts only when the primary candidate is usable but far with a different fourth
            // byte, and only the slot in use is written. A candidate within 2048 needs three
            // equal bytes, a farther one four: its mask widens to the fourth byte. The only
            // branch of a literal position is the one on `miss`.
            const uint32_t pos1 = static_cast<uint32_t>(p - base);
            const uint32_t bound = pos1 - 1 < kMaxDistance ? pos1 - 1 : kMaxDistance;
            const uint32_t cur = load32le(p);
            const uint32_t i1 = i_cur;
            i_cur = primary_index<kMask>(load32le(p + 1));
            __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(base) + dict[i_cur]));
            const uint32_t i2 = (i1 & 0x7FF) ^ kSecondaryXor;
            const uint32_t e1 = dict[i1];
            const uint32_t e2 = dict[i2];
            const uint32_t d1 = pos1 - e1;
            const uint32_t d2 = pos1 - e2;
            const uint32_t x1 = load32le(p - (d1 < bound ? d1 : bound)) ^ cur;
            const uint32_t x2 = load32le(p - (d2 < bound ? d2 : bound)) ^ cur;
            const uint32_t ok1 = static_cast<uint32_t>(d1 - 1 < bound);
            const uint32_t ok2 = static_cast<uint32_t>(d2 - 1 < bound);
            const uint32_t far1 = static_cast<uint32_t>(d1 > kShortMaxDistance);
            const uint32_t far2 = static_cast<uint32_t>(d2 > kShortMaxDistance);
            const uint32_t m1 = 0xFFFFFFu | (0u - far1) << 24;
            const uint32_t m2 = 0xFFFFFFu | (0u - far2) << 24;
            const uint32_t use2 = ok1 & far1 & static_cast<uint32_t>(x1 > 0xFFFFFFu);
            const uint32_t sel = 0u - use2;
            dict[i1 ^ ((i1 ^ i2) & sel)] = pos1;
            // One value that is zero exactly for a match: the differing compared bits of the
            // slot in use, or 1 if its candidate is not usable.
            const uint32_t miss = (((x2 & m2) | (ok2 ^ 1)) & sel) | (((x1 & m1) | (ok1 ^ 1)) & ~sel);
            if (__builtin_expect(miss != 0, 1)) {
                if (++p >= limit) break;
                continue;
            }
            const uint32_t d = (d2 & sel) | (d1 & ~sel);

            // Pending literals: 0..3 ride in the previous match (this is never the first match,
            // whose run is at least 4 long); longer runs have their own instruction.
            const uint32_t lits = static_cast<uint32_t>(p - anchor);
            if (__builtin_expect(lits <= 3, 1)) {
                op[-2] |= static_cast<uint8_t>(lits);
                std::memcpy(op, anchor, 4);
                op += lits;
            } else {
                op = put_run(op, anchor, lits, in_end);
            }

            // Length: bytes 1 and 2 are equal, so bytes 3..8 decide n = 3..8 and only a match of
            // all of them extends further.
            const uint8_t *const c = p - d;
            const uint64_t x = load64le(c + 1) ^ load64le(p + 1);
            uint32_t n;
            if (__builtin_expect(x != 0, 1)) {
                n = 1 + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
                // n <= 8: a two-byte short match or a three-byte medium or far one, chosen
                // without branches and stored as one 32-bit word (the output has room).
                const uint32_t ms = d - 1;
                const uint32_t ws = (n - 1) << 5 | (ms & 7) << 2 | (ms >> 3) << 8;
                const uint32_t mf = d - kMediumMaxDistance;
                const uint32_t medium = static_cast<uint32_t>(d <= kMediumMaxDistance);
                const uint32_t mm = 0u - medium;
                const uint32_t t = ((32u & mm) | ((16u | ((mf >> 11) & 8)) & ~mm)) | (n - 2);
                const uint32_t w = ((ms & mm) | (mf & 0x3FFF & ~mm)) << 2;
                const uint32_t wl = t | w << 8;
                const uint32_t short_form = static_cast<uint32_t>(d <= kShortMaxDistance);
                const uint32_t sm = 0u - short_form;
                const uint32_t word = (ws & sm) | (wl & ~sm);
                uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                    static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
                std::memcpy(op, bytes, 4);
                op += 3 - short_form;
            } else {
                n = extend_match(c, p, 9, in_end);
                op = put_match(op, n, d);
            }
            p += n;
            anchor = p;
            if (p >= limit) break;
            i_cur = primary_index<kMask>(load32le(p));
        }
    }

    const uint32_t tail = static_cast<uint32_t>(in_end - anchor);
    if (tail > 0) {
        if (op == out && tail <= kMaxStartRun) {
            *op++ = static_cast<uint8_t>(17 + tail);
            std::memcpy(op, anchor, tail);
            op += tail;
        } else if (tail <= 3) {
            op[-2] |= static_cast<uint8_t>(tail);
            for (uint32_t i = 0; i < tail; i++) *op++ = anchor[i];
        } else {
            if (tail <= 18) {
                *op++ = static_cast<uint8_t>(tail - 3);
            } else {
                *op++ = 0;
                op = put_extension(op, tail - 18);
            }
            std::memcpy(op, anchor, tail);
            op += tail;
        }
    }
    op[0] = 17;
    op[1] = 0;
    op[2] = 0;
    *out_len = static_cast<uint32_t>(op + 3 - out);
    return KAV_E_OK;
}

}  // namespace

extern "C" int kav1x_1_compress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem) {
    return compress_fast<14>(in, in_len, out, out_len, wrkmem);
}

extern "C" int kav1x_1_15_compress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem) {
    return compress_fast<15>(in, in_len, out, out_len, wrkmem);
}
