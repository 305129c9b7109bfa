// Adler-32 and CRC-32.
//
// Both have a portable table/unrolled form and, on x86-64, a vector form chosen at run time
// (AVX2 for Adler-32, carry-less multiplication for CRC-32). Every form gives the same sums.
#include <array>
#include <cstddef>
#include <cstring>

#include "byte_order.h"
#include "kav1x.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KAV_X86_SIMD 1
#include <immintrin.h>
#else
#define KAV_X86_SIMD 0
#endif

namespace {

constexpr uint32_t kAdlerBase = 65521;
// Largest n such that 255 n (n + 1) / 2 + (n + 1) (kAdlerBase - 1) fits in 32 bits.
constexpr uint32_t kAdlerNmax = 5552;

using kav1x_bytes::load64le;

// ---------------------------------------------------------------- Adler-32

uint32_t adler32_scalar(uint32_t s1, uint32_t s2, const uint8_t *buf, uint32_t len) {
    while (len > 0) {
        uint32_t k = len < kAdlerNmax ? len : kAdlerNmax;
        len -= k;
        while (k >= 16) {
            for (int i = 0; i < 16; i++) {
                s1 += buf[i];
                s2 += s1;
            }
            buf += 16;
            k -= 16;
        }
        while (k > 0) {
            s1 += *buf++;
            s2 += s1;
            k--;
        }
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
    return (s2 << 16) | s1;
}

#if KAV_X86_SIMD
__attribute__((target("avx2"))) inline uint32_t hsum_epi32(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// 32-byte blocks: for a block b[0..31], s2 gains 32 s1 + sum (32 - i) b[i] and s1 gains sum b[i].
// The block prefix sums are kept per lane and combined once per kAdlerNmax bytes.
__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t s1, uint32_t s2, const uint8_t *buf, uint32_t len) {
    constexpr uint32_t kBlock = 32;
    uint32_t blocks = len / kBlock;
    const __m256i taps = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                          13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    while (blocks > 0) {
        uint32_t n = kAdlerNmax / kBlock;
        if (n > blocks) n = blocks;
        blocks -= n;
        __m256i v_ps = _mm256_setzero_si256();  // sum of s1 before each block (excluding the seed s1)
        __m256i v_s1 = _mm256_setzero_si256();
        __m256i v_s2a = _mm256_setzero_si256();
        __m256i v_s2b = _mm256_setzero_si256();
        const uint32_t s1_start = s1;
        uint32_t m = n;
        // Two blocks per step with independent s2 accumulators.
        while (m >= 2) {
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + kBlock));
            v_ps = _mm256_add_epi32(v_ps, _mm256_slli_epi32(v_s1, 1));
            const __m256i sad0 = _mm256_sad_epu8(b0, zero);
            v_ps = _mm256_add_epi32(v_ps, sad0);
            v_s1 = _mm256_add_epi32(v_s1, _mm256_add_epi32(sad0, _mm256_sad_epu8(b1, zero)));
            v_s2a = _mm256_add_epi32(v_s2a, _mm256_madd_epi16(_mm256_maddubs_epi16(b0, taps), ones));
            v_s2b = _mm256_add_epi32(v_s2b, _mm256_madd_epi16(_mm256_maddubs_epi16(b1, taps), ones));
            buf += 2 * kBlock;
            m -= 2;
        }
        if (m) {
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf));
            v_ps = _mm256_add_epi32(v_ps, v_s1);
            v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(b0, zero));
            v_s2a = _mm256_add_epi32(v_s2a, _mm256_madd_epi16(_mm256_maddubs_epi16(b0, taps), ones));
            buf += kBlock;
        }
        // s2 += 32 * (n * s1_start + sum of prefixes) + weighted sums; all within 32 bits for n <= 173.
        const uint32_t ps = hsum_epi32(v_ps);
        s2 += kBlock * (n * s1_start) + kBlock * ps + hsum_epi32(_mm256_add_epi32(v_s2a, v_s2b));
        s1 += hsum_epi32(v_s1);
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
    return adler32_scalar(s1, s2, buf, len % kBlock);
}
#endif

// ---------------------------------------------------------------- CRC-32

using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 16; k++) {
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();
static_assert(kCrc[0][1] == 0x77073096u && kCrc[0][255] == 0x2D02EF8Du, "CRC-32 table");

// c is the complemented running value.
uint32_t crc32_tables(uint32_t c, const uint8_t *buf, size_t len) {
    while (len >= 16) {
        const uint64_t a = load64le(buf) ^ c;
        const uint64_t b = load64le(buf + 8);
        c = kCrc[15][a & 0xFF] ^ kCrc[14][(a >> 8) & 0xFF] ^ kCrc[13][(a >> 16) & 0xFF] ^ kCrc[12][(a >> 24) & 0xFF] ^
            kCrc[11][(a >> 32) & 0xFF] ^ kCrc[10][(a >> 40) & 0xFF] ^ kCrc[9][(a >> 48) & 0xFF] ^ kCrc[8][a >> 56] ^
            kCrc[7][b & 0xFF] ^ kCrc[6][(b >> 8) & 0xFF] ^ kCrc[5][(b >> 16) & 0xFF] ^ kCrc[4][(b >> 24) & 0xFF] ^
            kCrc[3][(b >> 32) & 0xFF] ^ kCrc[2][(b >> 40) & 0xFF] ^ kCrc[1][(b >> 48) & 0xFF] ^ kCrc[0][b >> 56];
        buf += 16;
        len -= 16;
    }
    while (len > 0) {
        c = kCrc[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
        len--;
    }
    return c;
}

#if KAV_X86_SIMD
inline __m128i loadu128(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i clmul_fold(__m128i acc, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folding with carry-less multiplication (four 128-bit lanes, then one, then Barrett reduction),
// constants for the reflected polynomial 0xEDB88320. len >= 64 and a multiple of 16; c is the
// complemented running value, and so is the result.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(uint32_t c, const uint8_t *buf, size_t len) {
    alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
    alignas(16) static const uint64_t k3k4[2] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124ull, 0x0000000000ull};
    alignas(16) static const uint64_t poly[2] = {0x01db710641ull, 0x01f7011641ull};

    __m128i x1 = loadu128(buf), x2 = loadu128(buf + 16), x3 = loadu128(buf + 32), x4 = loadu128(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    buf += 64;
    len -= 64;
    while (len >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), loadu128(buf));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), loadu128(buf + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), loadu128(buf + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), loadu128(buf + 48));
        buf += 64;
        len -= 64;
    }
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x1 = clmul_fold(x1, x0, x2);
    x1 = clmul_fold(x1, x0, x3);
    x1 = clmul_fold(x1, x0, x4);
    while (len >= 16) {
        x1 = clmul_fold(x1, x0, loadu128(buf));
        buf += 16;
        len -= 16;
    }
    // 128 to 64 bits.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Decided on every call, from the processor record that the compiler's runtime fills in once
// while the program starts (read-only afterwards; before that it reads as zero and the portable
// form runs): a couple of loads, and no state of the library's own.
bool have_avx2() {
    return __builtin_cpu_supports("avx2");
}

bool have_clmul() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

}  // namespace

extern "C" uint32_t kav_adler32(uint32_t adler, const uint8_t *buf, uint32_t len) {
    if (buf == nullptr) return 1;
    const uint32_t s1 = adler & 0xFFFF;
    const uint32_t s2 = adler >> 16;
#if KAV_X86_SIMD
    if (len >= 64 && have_avx2()) return adler32_avx2(s1, s2, buf, len);
#endif
    return adler32_scalar(s1, s2, buf, len);
}

extern "C" uint32_t kav_crc32(uint32_t crc, const uint8_t *buf, uint32_t len) {
    if (buf == nullptr) return 0;
    uint32_t c = ~crc;
#if KAV_X86_SIMD
    if (len >= 64 && have_clmul()) {
        const size_t head = len & ~static_cast<size_t>(15);
        c = crc32_clmul(c, buf, head);
        buf += head;
        len -= static_cast<uint32_t>(head);
    }
#endif
    return ~crc32_tables(c, buf, len);
}
