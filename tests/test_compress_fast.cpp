// KAV1X-1 and KAV1X-1(15): exact streams for the documented inputs, equality with the plain
// reference form of the algorithm, round trips through every decoder, any work-memory content.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kav1x.h"
#include "kav1x_reference.h"
#include "kav1x_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Compressor = int (*)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, void *);

// One compressor variant with what the tests need to drive it: `wrkmem` is its work memory in
// bytes, and `bits` is handed to the reference form so that both work with the same table size.
struct Method {
    const char *name;
    Compressor fn;
    uint32_t wrkmem;
    unsigned bits;
};
// The order matters to the test that compares the two table sizes, which takes the entries by
// index.
const Method kMethods[] = {{"KAV1X-1", kav1x_1_compress, KAV1X_1_MEM_COMPRESS, 14},
                           {"KAV1X-1(15)", kav1x_1_15_compress, KAV1X_1_15_MEM_COMPRESS, 15}};

// Input and output in heap blocks of exactly their size, so that the address sanitizer sees
// any access outside them; the output block is MAX_COMPRESSED_SIZE bytes.
Bytes compress(const Method &m, const Bytes &input, void *wrk) {
    const uint32_t n = static_cast<uint32_t>(input.size());
    // An empty input still gets a block of one byte, and the copy is skipped because data() of an
    // empty vector may be null.
    std::unique_ptr<uint8_t[]> in(new uint8_t[n == 0 ? 1 : n]);
    if (n) std::memcpy(in.get(), input.data(), n);
    const uint32_t room = KAV1X_MAX_COMPRESSED_SIZE(n);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    // The start value is far larger than `room`, so a compressor that returns without setting the
    // length fails the check below.
    uint32_t out_len = 0xDEADBEEF;
    EXPECT_EQ(m.fn(in.get(), n, out.get(), &out_len, wrk), KAV_E_OK);
    EXPECT_LE(out_len, room);
    // EXPECT does not stop the function, so the length is capped to keep this copy inside the
    // block after a failed check.
    return Bytes(out.get(), out.get() + std::min(out_len, room));
}

// Fresh zeroed memory on each call makes the stream repeatable, which a comparison with fixed
// bytes or with the reference needs. Tests about leftover content call compress() with their own
// memory instead.
Bytes compress_cleared(const Method &m, const Bytes &input) {
    std::vector<uint8_t> wrk(m.wrkmem, 0);
    return compress(m, input, wrk.data());
}

Bytes hex(const std::string &s) {
    Bytes v;
    // A byte takes three characters, two digits and a blank, and the last one needs no blank after
    // it: "11 00 00" has 8 characters and is read at 0, 3 and 6. An empty string gives no bytes.
    for (size_t i = 0; i + 1 < s.size(); i += 3) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Bytes in which no three-byte sequence occurs twice.
Bytes unique_triples(size_t n) {
    // The fixed seed gives the same bytes on every run, and a shorter request returns the
    // beginning of a longer one.
    std::mt19937 rng(2024);
    // One flag for each possible triple, 2^24 of them, packed as bits into about 2 MiB.
    std::vector<bool> seen(1 << 24);
    Bytes v;
    while (v.size() < n) {
        const uint8_t c = static_cast<uint8_t>(rng());
        if (v.size() >= 2) {
            // The new byte completes one triple with the two before it; the first two bytes
            // complete none. The bytes 61 62 63 give the key 0x636261. If the key was seen, the
            // byte is dropped and another one drawn.
            const uint32_t k = v[v.size() - 2] | (v[v.size() - 1] << 8) | (c << 16);
            if (seen[k]) continue;
            seen[k] = true;
        }
        v.push_back(c);
    }
    return v;
}

// The stream of a literal-only input: `head`, the bytes, the end marker.
Bytes literal_stream(const Bytes &head, const Bytes &in) {
    // With the head 12 and the single byte 61 this gives 12 61 11 00 00.
    Bytes v;
    v.reserve(head.size() + in.size() + 3);
    for (uint8_t b : head) v.push_back(b);
    for (uint8_t b : in) v.push_back(b);
    for (uint8_t b : {0x11, 0x00, 0x00}) v.push_back(b);
    return v;
}

bool has_repeated_triple(const Bytes &v) {
    std::vector<bool> seen(1 << 24);
    // Triples are taken at every offset, so overlapping ones count. The sum stands on the left
    // because size() - 3 would wrap around for fewer than three bytes.
    for (size_t i = 0; i + 3 <= v.size(); i++) {
        const uint32_t k = v[i] | (v[i + 1] << 8) | (v[i + 2] << 16);
        if (seen[k]) return true;
        seen[k] = true;
    }
    return false;
}

// Decodes with all three decoders and checks each gives the input back.
void expect_round_trip(const Bytes &stream, const Bytes &input, const std::string &what) {
    const uint32_t n = static_cast<uint32_t>(input.size());
    for (int which = 0; which < 3; which++) {
        // The block has exactly the size of the expected output, so the address sanitizer sees a
        // decoder that writes beyond it.
        std::unique_ptr<uint8_t[]> out(new uint8_t[n == 0 ? 1 : n]);
        uint32_t len = n;
        const int rc = which == 0   ? kav1x_decompress_safe(stream.data(), static_cast<uint32_t>(stream.size()),
                                                            out.get(), &len, nullptr)
                       : which == 1 ? kav1x_decompress_guarded(stream.data(), static_cast<uint32_t>(stream.size()),
                                                               out.get(), &len, nullptr)
                                    : kav1x_decompress(stream.data(), static_cast<uint32_t>(stream.size()),
                                                       out.get(), &len, nullptr);
        // A failed ASSERT leaves just this helper, and the calling test goes on with its next
        // input; `what` and the decoder number tell the failures apart.
        ASSERT_EQ(rc, KAV_E_OK) << what << " decoder " << which;
        ASSERT_EQ(len, n) << what << " decoder " << which;
        ASSERT_TRUE(n == 0 || std::memcmp(out.get(), input.data(), n) == 0) << what << " decoder " << which;
    }
}

std::vector<std::pair<std::string, Bytes>> sample_inputs() {
    std::vector<std::pair<std::string, Bytes>> v;
    // One generator feeds both lambdas below, so adding or moving a call changes the random and
    // repetitive inputs after it. The text and mixed inputs take their own seeds and stay the
    // same.
    std::mt19937 rng(12345);
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    auto repetitive = [&](size_t n) {
        Bytes b(n);
        // The period is 1 to 7 bytes: 3 gives abcabc and so on, while 1 gives a run of equal
        // bytes, where a match overlaps its own output.
        const size_t period = rng() % 7 + 1;
        for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>('a' + (i % period));
        return b;
    };
    // Every length up to 320 is covered, which crosses the step from 13 to 14 bytes where
    // searching begins and the step from 238 to 239 where the head of a literal-only stream
    // changes its form.
    for (size_t n = 0; n <= 320; n++) {
        v.emplace_back("random " + std::to_string(n), random(n));
        v.emplace_back("repetitive " + std::to_string(n), repetitive(n));
        v.emplace_back("text " + std::to_string(n), make_text(n, static_cast<uint32_t>(n)));
        if (n % 8 == 0) v.emplace_back("mixed " + std::to_string(n), make_mixed(n, static_cast<uint32_t>(n)));
    }
    // Seven lengths around 262144, from three below to three above.
    for (size_t n = 262144 - 3; n <= 262144 + 3; n++) {
        v.emplace_back("random " + std::to_string(n), random(n));
        v.emplace_back("text " + std::to_string(n), make_text(n, static_cast<uint32_t>(n)));
        v.emplace_back("mixed " + std::to_string(n), make_mixed(n, static_cast<uint32_t>(n)));
    }
    v.emplace_back("repetitive 262144", repetitive(262144));
    v.emplace_back("zeros 262144", Bytes(262144, 0));
    return v;
}

const std::vector<std::pair<std::string, Bytes>> &inputs() {
    // Built on first use and then shared by the tests that loop over it, since several inputs are
    // large. Callers get a reference to the same unchanging list.
    static const auto v = sample_inputs();
    return v;
}

// ---------------------------------------------------------------- documented streams

TEST(CompressFast, EmptyInput) {
    for (const Method &m : kMethods) EXPECT_EQ(compress_cleared(m, {}), hex("11 00 00")) << m.name;
}

TEST(CompressFast, OneByte) {
    // The head is the number of literals plus 17: 1 + 17 = 18 = 0x12.
    for (const Method &m : kMethods) EXPECT_EQ(compress_cleared(m, {0x61}), hex("12 61 11 00 00")) << m.name;
}

TEST(CompressFast, ThirteenBytesAreNotSearched) {
    Bytes in;
    for (uint8_t c = 0x61; c <= 0x6D; c++) in.push_back(c);
    // The head is again the count plus 17: 13 + 17 = 30 = 0x1E.
    for (const Method &m : kMethods) EXPECT_EQ(compress_cleared(m, in), literal_stream({0x1E}, in)) << m.name;
    // Thirteen equal bytes are not searched either.
    const Bytes same(13, 0x61);
    for (const Method &m : kMethods) EXPECT_EQ(compress_cleared(m, same), literal_stream({0x1E}, same)) << m.name;
}

TEST(CompressFast, LiteralOnlyInputs) {
    const Bytes all = unique_triples(300);
    // A repeated triple could be coded as a match, and the expected streams below hold literals
    // alone.
    ASSERT_FALSE(has_repeated_triple(all));
    struct Case {
        size_t n;
        Bytes head;
    };
    // Up to 238 literals the head is the count plus 17, so 14 gives 1F and 238 gives FF. Beyond
    // that it is 00 followed by the count minus 18: 239 leaves 221 = DD. For 300 the rest is 282,
    // written as one more 00 worth 255 and then 27 = 1B.
    const Case cases[] = {{300, hex("00 00 1B")}, {239, hex("00 DD")}, {238, hex("FF")}, {19, hex("24")},
                          {18, hex("23")},       {14, hex("1F")}};
    for (const Case &c : cases) {
        const Bytes in(all.begin(), all.begin() + static_cast<long>(c.n));
        for (const Method &m : kMethods) {
            EXPECT_EQ(compress_cleared(m, in), literal_stream(c.head, in)) << m.name << " " << c.n;
        }
    }
}

TEST(CompressFast, ThousandEqualBytes) {
    const Bytes in(1000, 0x61);
    // 02 announces 2 + 3 = 5 literals. 20 opens a match with an extended length: three zero bytes
    // count 3 * 255 = 765, C5 adds 197, and the base is 33, together 995. The two zero bytes after
    // it mean distance 1 and no trailing literals, and 5 + 995 = 1000.
    const Bytes expect = hex("02 61 61 61 61 61 20 00 00 00 C5 00 00 11 00 00");
    for (const Method &m : kMethods) {
        EXPECT_EQ(compress_cleared(m, in), expect) << m.name;
        // The written-out stream itself is decoded, so the constant is proven right independently
        // of the compressor.
        expect_round_trip(expect, in, m.name);
    }
}

TEST(CompressFast, MatchRunningToTheLastByte) {
    // The second half repeats the first, so the match ends with the input.
    Bytes in = unique_triples(100);
    // The copy is needed because a vector may not insert a range of its own elements into itself.
    const Bytes half = in;
    in.insert(in.end(), half.begin(), half.end());
    for (const Method &m : kMethods) {
        const Bytes s = compress_cleared(m, in);
        const walk_result w = walk_stream(s);
        ASSERT_TRUE(w.ok) << w.error;
        ASSERT_EQ(w.out, in);
        ASSERT_GE(w.instrs.size(), 2u);
        const instr &last = w.instrs[w.instrs.size() - 1];  // the end marker is not listed
        EXPECT_TRUE(is_match(last.kind));
        EXPECT_EQ(last.out_pos + last.length, in.size());
        EXPECT_EQ(Bytes(s.end() - 3, s.end()), hex("11 00 00"));
        // The two bytes before the end marker hold the distance, and the low two bits of the first
        // one the number of trailing literals. Distance 100 is stored as 99 * 4 = 0x018C, low byte
        // first, so this byte is 8C and its low bits are 0.
        EXPECT_EQ(s[s.size() - 5] & 3, 0);  // no trailing literals in the last match
        EXPECT_EQ(s, kav1x_reference::compress(in.data(), static_cast<uint32_t>(in.size()), m.bits));
    }
}

TEST(CompressFast, ShortFinalRunRidesInTheLastMatch) {
    for (size_t extra = 1; extra <= 3; extra++) {
        Bytes in = unique_triples(100);
        const Bytes half = in;
        in.insert(in.end(), half.begin(), half.end());
        // One to three literals fit into the two low bits of the match before them, so no separate
        // run instruction is needed.
        for (size_t k = 0; k < extra; k++) in.push_back(static_cast<uint8_t>(0xF0 + k));
        for (const Method &m : kMethods) {
            const Bytes s = compress_cleared(m, in);
            // ... match instruction with L = extra, the literals, then the end marker.
            ASSERT_GE(s.size(), 3 + extra + 2);
            EXPECT_EQ(Bytes(s.end() - 3, s.end()), hex("11 00 00"));
            EXPECT_EQ(Bytes(s.end() - 3 - static_cast<long>(extra), s.end() - 3), Bytes(in.end() - static_cast<long>(extra), in.end()));
            // For distance 100 and two trailing literals the stream ends in 8E 01 F0 F1 11 00 00:
            // the distance gives 0x018C, and the count 2 is added to its low byte.
            EXPECT_EQ(s[s.size() - 3 - extra - 2] & 3u, extra);
            expect_round_trip(s, in, m.name);
            EXPECT_EQ(s, kav1x_reference::compress(in.data(), static_cast<uint32_t>(in.size()), m.bits));
        }
    }
}

// ---------------------------------------------------------------- the algorithm, byte for byte

TEST(CompressFast, SameStreamAsTheReferenceWithClearedMemory) {
    for (const Method &m : kMethods) {
        for (const auto &[what, in] : inputs()) {
            const Bytes s = compress_cleared(m, in);
            // Equality is stricter than a round trip: a missed match or a different choice of
            // instruction still decodes correctly but fails here. ASSERT stops at the first input
            // that differs and names it.
            ASSERT_EQ(s, kav1x_reference::compress(in.data(), static_cast<uint32_t>(in.size()), m.bits))
                << m.name << " " << what;
        }
    }
}

TEST(CompressFast, SameStreamAsTheReferenceOnDistanceClasses) {
    // Copies from 1..60000 bytes back exercise short, medium and far matches (both halves of
    // the far range) and the 49151-byte limit.
    std::mt19937 rng(99);
    for (int round = 0; round < 40; round++) {
        Bytes in = make_text(5000, rng());
        const Bytes noise = [&] {
            Bytes b(70000);
            for (auto &x : b) x = static_cast<uint8_t>(rng());
            return b;
        }();
        // The gap is 1000 to 60999 bytes, so the slice stays inside the 70000 bytes of noise. The
        // repeated head begins 5000 + gap bytes after its source, which passes the 49151-byte
        // limit once the gap exceeds 44151.
        const size_t gap = 1000 + rng() % 60000;
        in.insert(in.end(), noise.begin(), noise.begin() + static_cast<long>(gap));
        // Copied out first, because inserting may move the storage of `in` while its own elements
        // are being read.
        const Bytes head(in.begin(), in.begin() + 3000);
        in.insert(in.end(), head.begin(), head.end());
        for (const Method &m : kMethods) {
            ASSERT_EQ(compress_cleared(m, in),
                      kav1x_reference::compress(in.data(), static_cast<uint32_t>(in.size()), m.bits))
                << m.name << " gap " << gap;
        }
    }
}

TEST(CompressFast, TheTwoTableSizesFindDifferentCandidatesOnly) {
    // On text the larger dictionary finds other candidates, but both streams decode.
    const Bytes in = make_mixed(200000, 5);
    const Bytes a = compress_cleared(kMethods[0], in), b = compress_cleared(kMethods[1], in);
    // This holds for the chosen input and not in general: the short streams tested above are the
    // same for both variants. Equal streams here would mean that the table size has no effect.
    EXPECT_NE(a, b);
    expect_round_trip(a, in, "KAV1X-1");
    expect_round_trip(b, in, "KAV1X-1(15)");
}

// ---------------------------------------------------------------- round trips and work memory

TEST(CompressFast, RoundTripsThroughEveryDecoder) {
    for (const Method &m : kMethods) {
        // The memory is cleared once per variant and then carried from input to input. Leftover
        // entries can change which matches are found, so the test checks decoding and not equality
        // with the reference.
        std::vector<uint8_t> wrk(m.wrkmem, 0);
        for (const auto &[what, in] : inputs()) {
            // The work memory keeps what the previous input left in it, as in the program.
            expect_round_trip(compress(m, in, wrk.data()), in, std::string(m.name) + " " + what);
        }
    }
}

TEST(CompressFast, GarbageWorkMemoryStillRoundTrips) {
    std::mt19937 rng(77);
    for (const Method &m : kMethods) {
        // The table is filled as 32-bit values, hence a quarter of the byte count. A vector of
        // that type also gives the memory the alignment such values need.
        std::vector<uint32_t> wrk(m.wrkmem / 4);
        for (const auto &[what, in] : inputs()) {
            switch (rng() % 4) {
                case 0:  // any 32-bit values
                    for (auto &w : wrk) w = rng();
                    break;
                case 1:  // values that look like nearby positions, including ones past the input
                    // The added 70000 keeps the divisor above zero for the empty input and lets
                    // many values lie beyond the end of a short one.
                    for (auto &w : wrk) w = static_cast<uint32_t>(rng() % (in.size() + 70000));
                    break;
                case 2:  // all ones, the largest entries
                    std::fill(wrk.begin(), wrk.end(), 0xFFFFFFFFu);
                    break;
                default:  // small values: positions at the very start
                    for (auto &w : wrk) w = rng() % 8;
                    break;
            }
            // Whatever the table holds may change the choice of matches but not the decoded bytes,
            // so the round trip is the whole requirement here.
            expect_round_trip(compress(m, in, wrk.data()), in, std::string(m.name) + " " + what);
        }
    }
}

// 14 to 17 bytes are searched at one position only; a stale entry pointing at the first byte
// makes it a match right after a four-byte run, which must not read past the input.
TEST(CompressFast, ShortInputWithStaleMemoryStaysInsideTheInput) {
    for (const Method &m : kMethods) {
        std::vector<uint32_t> wrk(m.wrkmem / 4, 1);
        for (size_t n = 14; n <= 17; n++) {
            // Equal bytes make the stale candidate compare equal, so the match is really taken and
            // runs up to the end of the input.
            const Bytes in(n, 0x61);
            expect_round_trip(compress(m, in, wrk.data()), in, std::string(m.name) + " " + std::to_string(n));
        }
    }
}

TEST(CompressFast, ClearedMemoryMakesTheStreamDependOnTheInputOnly) {
    const Bytes in = make_mixed(100000, 8);
    for (const Method &m : kMethods) {
        std::vector<uint8_t> dirty(m.wrkmem);
        std::mt19937 rng(1);
        for (auto &b : dirty) b = static_cast<uint8_t>(rng());
        // The call is made for the traces it leaves in the work memory; its stream is not needed.
        const Bytes other = compress(m, make_text(50000, 2), dirty.data());
        (void)other;
        // The expected equality rests on this clearing. Without it the random fill and the entries
        // of the other input could lead to different matches.
        std::fill(dirty.begin(), dirty.end(), 0);
        EXPECT_EQ(compress(m, in, dirty.data()), compress_cleared(m, in)) << m.name;
    }
}

TEST(CompressFast, StaysWithinTheBoundOnIncompressibleInput) {
    std::mt19937 rng(4);
    for (const Method &m : kMethods) {
        std::vector<uint8_t> wrk(m.wrkmem, 0);
        // The lengths stand on both sides of the steps in the format, such as 13 and 14 or 238 and
        // 239, where an extra head byte weighs most against the bound. The work memory is kept
        // from one length to the next.
        for (uint32_t n : {0u, 1u, 13u, 14u, 15u, 17u, 18u, 19u, 100u, 238u, 239u, 4096u, 65536u, 262144u}) {
            Bytes in(n);
            for (auto &x : in) x = static_cast<uint8_t>(rng());
            const Bytes s = compress(m, in, wrk.data());  // checks out_len <= the bound
            EXPECT_LE(s.size(), KAV1X_MAX_COMPRESSED_SIZE(n));
            expect_round_trip(s, in, m.name);
        }
    }
}

}  // namespace
