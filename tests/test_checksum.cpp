// Library frame (self-check, version, alignment) and the Adler-32 and CRC-32 checksums.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kav1x.h"

namespace {

const uint8_t *bytes(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

// Bit-at-a-time CRC-32 (reflected 0xEDB88320) and byte-at-a-time Adler-32, as plain as they come.
uint32_t crc32_bitwise(uint32_t crc, const uint8_t *p, size_t n) {
    // Inverting on entry and again on return lets a finished CRC serve as the seed of the next
    // call. With no bytes the two inversions cancel and the seed comes back.
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; i++) {
        // In the reflected form the next byte enters at the low end, and eight right shifts then
        // work through its bits.
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// The low half of the seed holds the byte sum and the high half the sum of those sums. For
// example, seed 1 and the single byte 0x61 give s1 = 98 and s2 = 98, so the result is 0x00620062.
uint32_t adler32_plain(uint32_t adler, const uint8_t *p, size_t n) {
    uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    for (size_t i = 0; i < n; i++) {
        // Reducing after every byte keeps both sums below 65521, so no length can overflow them.
        s1 = (s1 + p[i]) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (s2 << 16) | s1;
}

// The standard fixes the output of mt19937 for a given seed, so a failure comes back with the same
// bytes on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Checksum, KnownValues) {
    EXPECT_EQ(kav_crc32(0, bytes("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(kav_adler32(1, bytes("Wikipedia"), 9), 0x11E60398u);
    const char *fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(kav_crc32(0, bytes(fox), 43), 0x414FA339u);
    EXPECT_EQ(kav_adler32(1, bytes(fox), 43), 0x5BDC0FDAu);
}

// With a real pointer and no bytes the seed must come back untouched, whatever it is.
TEST(Checksum, EmptyInputReturnsSeed) {
    EXPECT_EQ(kav_adler32(1, bytes(""), 0), 1u);
    EXPECT_EQ(kav_crc32(0, bytes(""), 0), 0u);
    EXPECT_EQ(kav_adler32(0x12345678u, bytes("x"), 0), 0x12345678u);
    EXPECT_EQ(kav_crc32(0xDEADBEEFu, bytes("x"), 0), 0xDEADBEEFu);
}

// A null pointer is different from an empty buffer: the seed is dropped and the initial value
// returned, 1 for Adler-32 and 0 for CRC-32. The length must not matter either, so nothing may be
// read even when it is 0xFFFFFFFF.
TEST(Checksum, NullBufferGivesInitialValue) {
    for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x11E60398u}) {
        for (uint32_t len : {0u, 1u, 100u, 0xFFFFFFFFu}) {
            EXPECT_EQ(kav_adler32(seed, nullptr, len), 1u);
            EXPECT_EQ(kav_crc32(seed, nullptr, len), 0u);
        }
    }
}

TEST(Checksum, MatchesPlainFormsAtEveryAlignmentAndLength) {
    const std::vector<uint8_t> data = random_bytes(4096 + 64, 7);
    for (size_t offset = 0; offset < 16; offset++) {
        // Takes each length from 0 to 130, then steps of 37 up to 685. The furthest read ends at
        // 15 + 685 = 700, well inside the data.
        for (size_t len = 0; len <= 700; len += (len < 130 ? 1 : 37)) {
            const uint8_t *p = data.data() + offset;
            const uint32_t n = static_cast<uint32_t>(len);
            ASSERT_EQ(kav_crc32(0, p, n), crc32_bitwise(0, p, len)) << offset << " " << len;
            ASSERT_EQ(kav_adler32(1, p, n), adler32_plain(1, p, len)) << offset << " " << len;
            ASSERT_EQ(kav_crc32(0x9E3779B9u, p, n), crc32_bitwise(0x9E3779B9u, p, len));
            // Both halves of this seed are 65520, the largest reduced value, so the sums start as
            // high as they can.
            ASSERT_EQ(kav_adler32(0xFFF0FFF0u, p, n), adler32_plain(0xFFF0FFF0u, p, len));
        }
    }
}

TEST(Checksum, LongBlocksOfExtremeBytes) {
    // All-0xFF input is the worst case for the deferred Adler-32 reduction.
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x80}}) {
        // 5552 is the longest run of 0xFF bytes whose Adler-32 sums fit in 32 bits without a
        // reduction. The lengths sit just below, on and above it, at twice it, and far beyond it
        // with an odd tail.
        for (size_t len : {5551u, 5552u, 5553u, 11104u, 65536u, 262144u, 1000003u}) {
            const std::vector<uint8_t> v(len, fill);
            const uint32_t n = static_cast<uint32_t>(len);
            ASSERT_EQ(kav_adler32(1, v.data(), n), adler32_plain(1, v.data(), len)) << len;
            ASSERT_EQ(kav_adler32(0xFFF0FFF0u, v.data(), n), adler32_plain(0xFFF0FFF0u, v.data(), len)) << len;
            ASSERT_EQ(kav_crc32(0, v.data(), n), crc32_bitwise(0, v.data(), len)) << len;
        }
    }
}

TEST(Checksum, SplitContinuationEqualsWhole) {
    const std::vector<uint8_t> data = random_bytes(300000, 11);
    const uint32_t whole_adler = kav_adler32(1, data.data(), static_cast<uint32_t>(data.size()));
    const uint32_t whole_crc = kav_crc32(0, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(whole_adler, adler32_plain(1, data.data(), data.size()));
    EXPECT_EQ(whole_crc, crc32_bitwise(0, data.data(), data.size()));
    std::mt19937 rng(3);
    for (int round = 0; round < 50; round++) {
        uint32_t adler = 1, crc = 0;
        size_t pos = 0;
        while (pos < data.size()) {
            // Odd rounds use pieces of 0 to 16 bytes, even rounds up to 19999. A piece of 0 must
            // leave both checksums alone, and the loop then simply draws again.
            size_t piece = round % 2 ? rng() % 17 : rng() % 20000;
            piece = std::min(piece, data.size() - pos);
            adler = kav_adler32(adler, data.data() + pos, static_cast<uint32_t>(piece));
            crc = kav_crc32(crc, data.data() + pos, static_cast<uint32_t>(piece));
            pos += piece;
        }
        ASSERT_EQ(adler, whole_adler);
        ASSERT_EQ(crc, whole_crc);
    }
}

TEST(Frame, InitAcceptsTheProgramsConfiguration) {
    EXPECT_EQ(kav_init(0x2020, 2, 4, 4, 4, 4, 4, 4, 4, 24), KAV_E_OK);
    // A value of -1 skips the check at its position.
    EXPECT_EQ(kav_init(0x2020, -1, -1, -1, -1, -1, -1, -1, -1, -1), KAV_E_OK);
    EXPECT_EQ(kav_init(0x1234, 2, 4, 4, 4, 4, 4, 4, 4, 24), KAV_E_OK);  // any non-zero version
}

TEST(Frame, InitRejectsZeroVersionAndMismatches) {
    EXPECT_EQ(kav_init(0, 2, 4, 4, 4, 4, 4, 4, 4, 24), KAV_E_ERROR);
    // The zero version is refused even when every other check is skipped.
    EXPECT_EQ(kav_init(0, -1, -1, -1, -1, -1, -1, -1, -1, -1), KAV_E_ERROR);
    const int good[9] = {2, 4, 4, 4, 4, 4, 4, 4, 24};
    for (int pos = 0; pos < 9; pos++) {
        for (int delta : {-2, 1, 100}) {
            int s[9];
            std::memcpy(s, good, sizeof s);
            s[pos] += delta;
            // A value of -1 would mean a skipped check and not a mismatch, so no error could be
            // expected from it.
            if (s[pos] == -1) continue;
            EXPECT_EQ(kav_init(0x2020, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]), KAV_E_ERROR) << pos;
            // A skipped position (-1) never fails, whatever the others hold.
            s[pos] = -1;
            EXPECT_EQ(kav_init(0x2020, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]), KAV_E_OK) << pos;
        }
    }
}

TEST(Frame, VersionInformation) {
    EXPECT_EQ(kav_version(), 0x2020u);
    EXPECT_STREQ(kav_version_string(), "2.02");
    EXPECT_STREQ(kav_about_string(), "2.02");
    EXPECT_EQ(std::string(kav_about_string()).find("KAV version"), std::string::npos);
}

// The header's names for what the library's calls take and give.
TEST(Frame, NamedNumbersAndResults) {
    EXPECT_EQ(kav_init(KAV_VERSION, KAV_INIT_ARGS), KAV_E_OK);
    const int named[9] = {KAV_INIT_ARGS};
    const int program[9] = {2, 4, 4, 4, 4, 4, 4, 4, 24};
    EXPECT_EQ(std::memcmp(named, program, sizeof named), 0);
    EXPECT_EQ(KAV_VERSION, (KAV_VERSION_MAJOR << 12) | (KAV_VERSION_MINOR << 4) | KAV_VERSION_PATCH);
    EXPECT_EQ(KAV_VERSION_MAJOR, 2);
    EXPECT_EQ(KAV_VERSION_MINOR, 2);
    EXPECT_EQ(KAV_VERSION_PATCH, 0);
    char listed[16];
    snprintf(listed, sizeof listed, "%1x.%03x", (KAV_VERSION >> 12) & 0xf, KAV_VERSION & 0xfff);
    EXPECT_STREQ(listed, "2.020");
    snprintf(listed, sizeof listed, "%d.%02x", KAV_VERSION_MAJOR, KAV_VERSION_MINOR);
    EXPECT_STREQ(listed, KAV_VERSION_STRING);

    const struct {
        int code;
        const char *name;
    } results[] = {{KAV_E_OK, "KAV_E_OK"},
                   {KAV_E_ERROR, "KAV_E_ERROR"},
                   {KAV_E_INPUT_OVERRUN, "KAV_E_INPUT_OVERRUN"},
                   {KAV_E_OUTPUT_OVERRUN, "KAV_E_OUTPUT_OVERRUN"},
                   {KAV_E_LOOKBEHIND_OVERRUN, "KAV_E_LOOKBEHIND_OVERRUN"},
                   {KAV_E_EOF_NOT_FOUND, "KAV_E_EOF_NOT_FOUND"},
                   {KAV_E_INPUT_NOT_CONSUMED, "KAV_E_INPUT_NOT_CONSUMED"}};
    for (const auto &r : results) EXPECT_STREQ(kav_result_name(r.code), r.name);
    for (int unused : {-2, -3, -9, 1, 1000}) EXPECT_STREQ(kav_result_name(unused), "KAV_E_UNKNOWN");
}

// The bound is the macro's up to the largest input whose bound fits 32 bits, and 0 above.
TEST(Frame, CompressedSizeBound) {
    for (uint32_t n : {0u, 1u, 15u, 16u, 262144u, 1000000007u, KAV1X_MAX_INPUT_SIZE})
        EXPECT_EQ(kav1x_max_compressed_size(n), uint64_t{n} + n / 16 + 67) << n;
    EXPECT_EQ(uint64_t{KAV1X_MAX_INPUT_SIZE} + KAV1X_MAX_INPUT_SIZE / 16 + 67, 0xFFFFFFFFull);
    for (uint32_t n : {KAV1X_MAX_INPUT_SIZE + 1, 0xFFFFFFFFu}) EXPECT_EQ(kav1x_max_compressed_size(n), 0u) << n;
}

TEST(Frame, AlignGap) {
    // The area starts on a 4096-byte boundary, which makes the gaps below fixed numbers: one byte
    // past a boundary leaves 4095 to the next.
    alignas(4096) static uint8_t area[3 * 4096];
    EXPECT_EQ(kav_align_gap(area, 4096), 0u);
    EXPECT_EQ(kav_align_gap(area + 1, 4096), 4095u);
    EXPECT_EQ(kav_align_gap(area + 4095, 4096), 1u);
    EXPECT_EQ(kav_align_gap(area + 4096, 4096), 0u);
    EXPECT_EQ(kav_align_gap(area + 4097, 4096), 4095u);
    EXPECT_EQ(kav_align_gap(area + 3, 1), 0u);
    EXPECT_EQ(kav_align_gap(area + 3, 8), 5u);
    // That alignment says nothing about the remainder by 3, so the expected gap is worked out from
    // the address. The outer remainder turns a gap of 3 into 0 when the address is already a
    // multiple.
    EXPECT_EQ(kav_align_gap(area + 5, 3), (3 - (reinterpret_cast<uintptr_t>(area + 5) % 3)) % 3);
    for (unsigned size : {1u, 2u, 7u, 16u, 64u, 4096u}) {
        for (size_t off = 0; off < 70; off++) {
            // A gap below size that lands on a multiple of size is the smallest one possible, so
            // these two checks fix the result fully, also for 7, which is no power of two.
            const unsigned gap = kav_align_gap(area + off, size);
            EXPECT_LT(gap, size);
            EXPECT_EQ((reinterpret_cast<uintptr_t>(area + off) + gap) % size, 0u);
        }
    }
}

}  // namespace
