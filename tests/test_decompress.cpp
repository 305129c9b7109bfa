// KAV1X decoders: the documented streams, every result code with its exact length, agreement
// with the plain reference decoder on damaged streams, in-place decoding, and the memory guards
// of the guarded and unchecked decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kav1x.h"
#include "kav1x_reference.h"
#include "kav1x_streams.h"
#include "kav1x_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kav1x_streams::Decoder;

// Takes two digits and skips one separator, so "11 00 00" becomes three bytes. An empty string
// gives an empty vector, and a single digit left at the end is ignored.
Bytes hex(const std::string &s) {
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 3)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes &p : parts)
        for (uint8_t b : p) v.push_back(b);
    return v;
}

using Result = kav1x_streams::Outcome;
using kav1x_streams::kGuard;
using kav1x_streams::kGuardBytes;

// Gives stream and output separate buffers. The in-place tests call the decoders directly instead,
// because there the two must share one.
Result run(Decoder dec, const Bytes &stream, uint32_t capacity) {
    return kav1x_streams::run_apart(dec, stream, capacity);
}

Result safe(const Bytes &s, uint32_t capacity) {
    return run(kav1x_decompress_safe, s, capacity);
}
Result guarded(const Bytes &s, uint32_t capacity) {
    return run(kav1x_decompress_guarded, s, capacity);
}

// The unchecked decoder into a heap block of exactly `size` bytes.
Result fast(const Bytes &s, uint32_t size) {
    // The block has no spare room, so a memory checker sees a write even one byte past the
    // expected output. Size 0 still gets one byte.
    std::unique_ptr<uint8_t[]> out(new uint8_t[size == 0 ? 1 : size]);
    // A value no test expects as a length, so a decoder that returned without setting len would be
    // noticed.
    uint32_t len = 0xDEADBEEF;
    const int rc = kav1x_decompress(s.data(), static_cast<uint32_t>(s.size()), out.get(), &len, nullptr);
    Result r{rc, len, {}};
    // A length beyond the block is reported but not copied, since copying would read past the
    // allocation. The output then stays empty.
    if (len <= size) r.out.assign(out.get(), out.get() + len);
    return r;
}

Bytes compress(const Bytes &in, bool larger_table = false) {
    return kav1x_streams::pack(in, larger_table ? kav1x_streams::Packer::kFast15 : kav1x_streams::Packer::kFast);
}

// Compares code, length and output bytes, on failure too, so the partial output before an error
// must match the reference. A failed ASSERT leaves only this function; callers that loop have to
// test for it themselves.
void expect_reference(const Bytes &stream, uint32_t capacity, const std::string &what) {
    const kav1x_reference::Decoded ref =
        kav1x_reference::decompress_safe(stream.data(), static_cast<uint32_t>(stream.size()), capacity);
    const Result got = safe(stream, capacity);
    ASSERT_EQ(got.rc, ref.result) << what;
    ASSERT_EQ(got.len, ref.out_len) << what;
    ASSERT_EQ(got.out, Bytes(ref.out.begin(), ref.out.begin() + ref.out_len)) << what;
    // The guarded decoder stays inside the capacity (checked by `run`) and agrees on success.
    const Result g = guarded(stream, capacity);
    EXPECT_LE(g.len, capacity) << what;
    if (ref.result == KAV_E_OK) {
        EXPECT_EQ(g.rc, KAV_E_OK) << what;
        EXPECT_EQ(g.out, got.out) << what;
    } else {
        // On a bad stream the guarded decoder may report a different error than the reference, so
        // only the sign is compared.
        EXPECT_LT(g.rc, 0) << what;
    }
}

// ---------------------------------------------------------------- documented streams

// The same code and length from all three decoders: the checked ones with `capacity`, the
// unchecked one into exactly `size` bytes.
void expect_every_decoder(const Bytes &s, uint32_t capacity, uint32_t size, int rc, uint32_t len) {
    for (auto *dec : {safe, guarded}) {
        const Result r = dec(s, capacity);
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(r.len, len);
    }
    // The unchecked decoder knows no capacity, so its buffer must be large enough for the whole
    // output before the call.
    const Result f = fast(s, size);
    EXPECT_EQ(f.rc, rc);
    EXPECT_EQ(f.len, len);
}

TEST(Decompress, EndMarkerAlone) {
    // The three bytes 11 00 00 are a complete stream with no output, which must succeed even at
    // capacity 0.
    expect_every_decoder(hex("11 00 00"), 0, 0, KAV_E_OK, 0);
}

TEST(Decompress, BytesAfterTheEndMarker) {
    // Leftover input is reported whatever it holds: a zero, FF, or even a second complete end
    // marker.
    for (const Bytes &s : {hex("11 00 00 00"), hex("11 00 00 11 00 00"), hex("11 00 00 FF")})
        expect_every_decoder(s, 16, 0, KAV_E_INPUT_NOT_CONSUMED, 0);
    // After real output as well.
    const Bytes in = make_text(5000, 1);
    const Bytes s = concat({compress(in), hex("00")});
    EXPECT_EQ(safe(s, 5000).rc, KAV_E_INPUT_NOT_CONSUMED);
    // The length is still the full 5000: the decoder has finished its output when it finds the
    // extra byte.
    EXPECT_EQ(safe(s, 5000).len, 5000u);
    const Result f = fast(s, 5000);
    EXPECT_EQ(f.rc, KAV_E_INPUT_NOT_CONSUMED);
    EXPECT_EQ(f.out, in);
}

TEST(Decompress, EmptyInput) {
    // Empty input has its own code, different from the overrun reported when a stream stops inside
    // an instruction.
    EXPECT_EQ(safe({}, 100).rc, KAV_E_EOF_NOT_FOUND);
    EXPECT_EQ(safe({}, 100).len, 0u);
    EXPECT_LT(guarded({}, 100).rc, 0);
}

// A first byte above 0x11 starts the stream with that value minus 17 literals, so 0x12 announces
// one. The literal is there but what must follow it is not, and the checking decoder then reports
// length 0 without counting it.
TEST(Decompress, OneLiteralWithoutEndMarker) {
    const Result r = safe(hex("12 61"), 100);
    EXPECT_EQ(r.rc, KAV_E_INPUT_OVERRUN);
    EXPECT_EQ(r.len, 0u);
    EXPECT_LT(guarded(hex("12 61"), 100).rc, 0);
}

TEST(Decompress, CutInsideTheEndMarker) {
    EXPECT_EQ(safe(hex("11 00"), 100).rc, KAV_E_INPUT_OVERRUN);
    EXPECT_EQ(safe(hex("11"), 100).rc, KAV_E_INPUT_OVERRUN);
    EXPECT_LT(guarded(hex("11 00"), 100).rc, 0);
    // The unchecked decoder reads the marker from the buffer but sees that it ends past the
    // given length.
    const Bytes s = hex("11 00 00");
    uint8_t out[1];
    uint32_t len = 0;
    // The buffer holds all three marker bytes while the call claims two, so the decoder reads only
    // bytes that exist and the error comes from comparing the end position with the length.
    EXPECT_EQ(kav1x_decompress(s.data(), 2, out, &len, nullptr), KAV_E_INPUT_OVERRUN);
    EXPECT_EQ(len, 0u);
}

// Four literals are out when the match begins. 50 00 reaches back 5 bytes, one before the output,
// and fails; 4C 00 reaches back 4 and copies three bytes, giving abcdabc.
TEST(Decompress, MatchReachingBeforeTheOutput) {
    const Result r = safe(hex("01 61 62 63 64 50 00 11 00 00"), 100);
    EXPECT_EQ(r.rc, KAV_E_LOOKBEHIND_OVERRUN);
    // The literals written before the bad match stay and are counted; nothing of the match is.
    EXPECT_EQ(r.len, 4u);
    EXPECT_EQ(r.out, hex("61 62 63 64"));
    EXPECT_EQ(guarded(hex("01 61 62 63 64 50 00 11 00 00"), 100).rc, KAV_E_LOOKBEHIND_OVERRUN);

    const Bytes good = hex("01 61 62 63 64 4C 00 11 00 00");
    const Bytes expect = hex("61 62 63 64 61 62 63");
    for (auto *dec : {safe, guarded}) {
        const Result g = dec(good, 100);
        EXPECT_EQ(g.rc, KAV_E_OK);
        EXPECT_EQ(g.out, expect);
    }
    EXPECT_EQ(fast(good, 7).out, expect);
}

// One literal, then a match of 50 bytes at distance 1: the extension byte 0x11 gives 17 + 31 + 2 =
// 50, so 51 bytes in all. Source and target overlap, so the copy has to reuse bytes it has just
// written; a plain block copy would give wrong output.
TEST(Decompress, OverlappingMatch) {
    const Bytes s = hex("12 61 20 11 00 00 11 00 00");
    const Bytes expect(51, 0x61);
    for (auto *dec : {safe, guarded}) {
        const Result r = dec(s, 51);
        EXPECT_EQ(r.rc, KAV_E_OK);
        EXPECT_EQ(r.out, expect);
    }
    EXPECT_EQ(fast(s, 51).out, expect);
    EXPECT_EQ(fast(s, 51).rc, KAV_E_OK);
}

TEST(Decompress, TheCompressorsEdgeStreams) {
    Bytes thirteen;
    for (uint8_t c = 0x61; c <= 0x6D; c++) thirteen.push_back(c);
    // Each pair is a stream and its output. In the last, 02 brings 5 literals and the match has 3
    // * 255 + 0xC5 + 31 + 2 = 995 bytes, together 1000.
    const std::pair<Bytes, Bytes> cases[] = {
        {hex("11 00 00"), {}},
        {hex("12 61 11 00 00"), {0x61}},
        {concat({{0x1E}, thirteen, hex("11 00 00")}), thirteen},
        {hex("02 61 61 61 61 61 20 00 00 00 C5 00 00 11 00 00"), Bytes(1000, 0x61)},
    };
    for (const auto &[s, expect] : cases) {
        for (auto *dec : {safe, guarded}) {
            // The capacity is exactly the output size, so a limit test that is off by one would
            // refuse these streams.
            const Result r = dec(s, static_cast<uint32_t>(expect.size()));
            EXPECT_EQ(r.rc, KAV_E_OK);
            EXPECT_EQ(r.out, expect);
        }
        const Result f = fast(s, static_cast<uint32_t>(expect.size()));
        EXPECT_EQ(f.rc, KAV_E_OK);
        EXPECT_EQ(f.out, expect);
    }
}

TEST(Decompress, CapacityOneByteShort) {
    // The 1000-byte run: 5 literals fit, the 995-byte match does not.
    const Bytes s = hex("02 61 61 61 61 61 20 00 00 00 C5 00 00 11 00 00");
    // 5 + 995 is one more than 999. The match is refused as a whole and not cut to fit, so the
    // length stays at 5.
    const Result r = safe(s, 999);
    EXPECT_EQ(r.rc, KAV_E_OUTPUT_OVERRUN);
    EXPECT_EQ(r.len, 5u);
    EXPECT_LT(guarded(s, 999).rc, 0);
    // On real data the length is where the instruction that did not fit begins.
    for (const Bytes &in : {make_text(3000, 4), make_mixed(20000, 5)}) {
        const Bytes c = compress(in);
        const walk_result w = walk_stream(c);
        ASSERT_TRUE(w.ok);
        // walk_stream splits the stream into instructions with their output positions, which tells
        // where decoding has to stop.
        const instr &last = w.instrs.back();
        const uint32_t cap = static_cast<uint32_t>(in.size() - 1);
        const Result rr = safe(c, cap);
        EXPECT_EQ(rr.rc, KAV_E_OUTPUT_OVERRUN);
        // The last instruction produces the last byte; trailing literals count on their own.
        EXPECT_TRUE(rr.len == last.out_pos || rr.len == last.out_pos + last.length) << rr.len;
        // What was written before the stop must be a true prefix of the input.
        EXPECT_EQ(rr.out, Bytes(in.begin(), in.begin() + rr.len));
        expect_reference(c, cap, "one short");
    }
}

// ---------------------------------------------------------------- every result code

struct Crafted {
    const char *what;
    Bytes stream;
    // Chosen ample at 100 or more where the input is at fault, and tight where the output limit or
    // the order of two tests is the point.
    uint32_t capacity;
    int rc;
    // Counts the output of the steps completed before the failure. For instance 4 literals, a
    // 3-byte match and one trailing literal make 8.
    uint32_t len;
};

// The streams share a few parts. 15 61 62 63 64 is a start run of 4 literals, and 4C 00 is a
// 3-byte match at distance 4. 4D, 4E and 4F are the same match with 1, 2 or 3 literals after it.
// Where two tests fail at once, the row fixes which is reported: 50 00 at capacity 5 is too far
// back and also too long, and the source error wins.
const Crafted kCrafted[] = {
    {"empty input", {}, 100, KAV_E_EOF_NOT_FOUND, 0},
    {"free state runs out after a match", hex("15 61 62 63 64 4C 00"), 100, KAV_E_EOF_NOT_FOUND, 7},
    {"input ends at the byte after trailing literals", hex("15 61 62 63 64 4D 00 65 11"), 100, KAV_E_EOF_NOT_FOUND, 8},
    {"start run of one literal without its next byte", hex("12 61"), 100, KAV_E_INPUT_OVERRUN, 0},
    {"start run cut", hex("16 61 62 63"), 100, KAV_E_INPUT_OVERRUN, 0},
    {"start run without the byte after it", hex("15 61 62 63 64"), 100, KAV_E_INPUT_OVERRUN, 0},
    {"literal run cut", hex("01 61 62"), 100, KAV_E_INPUT_OVERRUN, 0},
    {"literal run length extension cut", hex("00 00 00"), 1000, KAV_E_INPUT_OVERRUN, 0},
    {"short match without its distance byte", hex("15 61 62 63 64 4C"), 100, KAV_E_INPUT_OVERRUN, 4},
    {"medium match without its distance word", hex("15 61 62 63 64 21 00"), 100, KAV_E_INPUT_OVERRUN, 4},
    {"medium match length extension cut", hex("15 61 62 63 64 20 00"), 100, KAV_E_INPUT_OVERRUN, 4},
    {"far match length extension cut", hex("15 61 62 63 64 10 00 00"), 100, KAV_E_INPUT_OVERRUN, 4},
    {"post-run match without its byte", hex("15 61 62 63 64 00"), 100, KAV_E_INPUT_OVERRUN, 4},
    {"trailing literals cut", hex("15 61 62 63 64 4F 00 65 66"), 100, KAV_E_INPUT_OVERRUN, 7},
    {"input ends at a tiny match's instruction byte", hex("15 61 62 63 64 4D 00 65 00"), 100, KAV_E_EOF_NOT_FOUND, 8},
    {"end marker cut", hex("11 00"), 100, KAV_E_INPUT_OVERRUN, 0},
    {"start run too long for the output", hex("16 61 62 63 64 65 11 00 00"), 4, KAV_E_OUTPUT_OVERRUN, 0},
    {"literal run too long for the output", hex("01 61 62 63 64 11 00 00"), 3, KAV_E_OUTPUT_OVERRUN, 0},
    {"output before input: both fail", hex("01 61"), 0, KAV_E_OUTPUT_OVERRUN, 0},
    {"match too long for the output", hex("15 61 62 63 64 4C 00 11 00 00"), 6, KAV_E_OUTPUT_OVERRUN, 4},
    {"trailing literals too long for the output", hex("15 61 62 63 64 4E 00 65 66 11 00 00"), 8, KAV_E_OUTPUT_OVERRUN,
     7},
    {"short match before the output", hex("01 61 62 63 64 50 00 11 00 00"), 100, KAV_E_LOOKBEHIND_OVERRUN, 4},
    {"source test before output test", hex("01 61 62 63 64 50 00 11 00 00"), 5, KAV_E_LOOKBEHIND_OVERRUN, 4},
    {"medium match before the output", hex("15 61 62 63 64 21 10 00 11 00 00"), 100, KAV_E_LOOKBEHIND_OVERRUN, 4},
    {"far match before the output", hex("15 61 62 63 64 11 04 00 11 00 00"), 100, KAV_E_LOOKBEHIND_OVERRUN, 4},
    {"post-run match before the output", hex("15 61 62 63 64 00 00 11 00 00"), 100, KAV_E_LOOKBEHIND_OVERRUN, 4},
    {"tiny match before the output", hex("15 61 62 63 64 4D 00 65 0C 02 11 00 00"), 100, KAV_E_LOOKBEHIND_OVERRUN, 8},
    {"end marker then a byte", hex("11 00 00 00"), 100, KAV_E_INPUT_NOT_CONSUMED, 0},
    {"far end marker with a length field", hex("15 61 62 63 64 14 00 00"), 100, KAV_E_OK, 4},
    {"end marker with a length extension", hex("15 61 62 63 64 10 00 05 00 00"), 100, KAV_E_OK, 4},
};

TEST(Decompress, EveryResultCodeFromCraftedStreams) {
    for (const Crafted &c : kCrafted) {
        const Result r = safe(c.stream, c.capacity);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.len, c.len) << c.what;
        expect_reference(c.stream, c.capacity, c.what);
        // The unchecked decoder gets only the streams that reach their end marker, in a block of
        // exactly the expected length. The other rows could make it read or write outside its
        // buffers.
        if (c.rc == KAV_E_OK || c.rc == KAV_E_INPUT_NOT_CONSUMED) {
            const Result f = fast(c.stream, c.len);
            EXPECT_EQ(f.rc, c.rc) << c.what;
            EXPECT_EQ(f.len, c.len) << c.what;
        }
    }
}

TEST(Decompress, AgreesWithTheReferenceOnDamagedStreams) {
    // The fixed seed makes each round repeatable, so the round number in a failure message is
    // enough to find the stream again.
    std::mt19937 rng(2718);
    std::vector<Bytes> valid;
    for (size_t n : {0u, 1u, 5u, 20u, 100u, 700u, 5000u, 40000u}) {
        valid.push_back(compress(make_text(n, static_cast<uint32_t>(n))));
        // The mixed inputs go through the packer with the larger table, so the damaged streams
        // come from both compressors.
        valid.push_back(compress(make_mixed(n, static_cast<uint32_t>(n + 1)), true));
    }
    for (int round = 0; round < 4000; round++) {
        const Bytes s = kav1x_streams::damaged(valid[rng() % valid.size()], rng);
        // About a third of the rounds get a capacity from 0 to 63, where the output limit is met
        // early; the others get up to 49999, so that damage deeper in the stream is reached.
        const uint32_t capacity =
            rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 64) : static_cast<uint32_t>(rng() % 50000);
        expect_reference(s, capacity, "round " + std::to_string(round));
        // The ASSERTs in expect_reference return only from that function, so without this the loop
        // would go on after a mismatch.
        if (testing::Test::HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------- round trips and in place

std::vector<Bytes> sample_inputs() {
    std::vector<Bytes> v;
    std::mt19937 rng(31);
    // Covers every size from 0 to 39, then 40 to 300 in steps of 13. In the short sizes the
    // encoding of literal runs and stream ends changes from one length to the next.
    for (size_t n = 0; n <= 300; n += (n < 40 ? 1 : 13)) {
        Bytes r(n);
        for (auto &b : r) b = static_cast<uint8_t>(rng());
        v.push_back(r);
        v.push_back(make_text(n, static_cast<uint32_t>(n)));
        // A run of one byte value, which leads to long matches overlapping their own output.
        v.push_back(Bytes(n, static_cast<uint8_t>(n)));
    }
    // Three bytes below 262144, exactly at it, and three bytes above.
    for (size_t n : {262141u, 262144u, 262147u}) {
        Bytes r(n);
        for (auto &b : r) b = static_cast<uint8_t>(rng());
        v.push_back(r);
        v.push_back(make_text(n, static_cast<uint32_t>(n)));
        v.push_back(make_mixed(n, static_cast<uint32_t>(n)));
    }
    return v;
}

TEST(Decompress, RoundTripsWithEveryDecoder) {
    for (const Bytes &in : sample_inputs()) {
        // Both table sizes must give streams of the same format, so one set of decoders has to
        // read either.
        for (bool larger : {false, true}) {
            const Bytes s = compress(in, larger);
            const uint32_t n = static_cast<uint32_t>(in.size());
            for (auto *dec : {safe, guarded}) {
                const Result r = dec(s, n);
                ASSERT_EQ(r.rc, KAV_E_OK) << n;
                ASSERT_EQ(r.out, in) << n;
                // Spare capacity must change neither the result nor the reported length.
                const Result roomy = dec(s, n + 1000);
                ASSERT_EQ(roomy.rc, KAV_E_OK) << n;
                ASSERT_EQ(roomy.out, in) << n;
            }
            const Result f = fast(s, n);  // exactly sized: nothing written beyond the output
            ASSERT_EQ(f.rc, KAV_E_OK) << n;
            ASSERT_EQ(f.out, in) << n;
        }
    }
}

// The checking decoder writes exactly the bytes it reports, on success and on failure: nothing
// after the returned length changes, however much room the capacity leaves.
TEST(Decompress, SafeDecoderWritesNothingPastTheReportedLength) {
    auto untouched_after_length = [](const Bytes &stream, uint32_t capacity) {
        // clean_after tells whether the bytes behind the reported length kept the value they had
        // before the call.
        return safe(stream, capacity).clean_after;
    };
    // The list holds complete streams as well as a match too far back and a cut end marker, and
    // the small capacities below turn the good ones into overruns.
    const Bytes crafted[] = {hex("12 61 11 00 00"), hex("12 11 00 00"), hex("01 61 62 63 64 50 00 11 00 00"),
                             hex("12 61 20 11 00 00 11 00 00"), hex("15 61 62 63 64 11 00")};
    for (const Bytes &s : crafted) {
        for (uint32_t cap : {0u, 1u, 3u, 4u, 64u, 300u}) EXPECT_TRUE(untouched_after_length(s, cap)) << cap;
    }
    for (const Bytes &in : sample_inputs()) {
        // The cut loop below decodes once for every seven bytes of the stream, so its cost grows
        // with the square of the size.
        if (in.size() > 4096) continue;
        const Bytes s = compress(in, false);
        const uint32_t n = static_cast<uint32_t>(in.size());
        for (uint32_t cap : {n, n + 1, n + 64}) ASSERT_TRUE(untouched_after_length(s, cap)) << n << " " << cap;
        // Cut streams stop in the middle of instructions, where a decoder that copied first and
        // checked later would leave bytes behind its length.
        for (size_t cut = 1; cut < s.size(); cut += 7) {
            const Bytes part(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
            ASSERT_TRUE(untouched_after_length(part, n + 64)) << n << " cut " << cut;
        }
    }
}

// The stream lies at the end of the buffer and the output grows from the front, over input already
// read. This works only while writing does not overtake reading, and the maximum compressed size
// provides the gap needed for that.
TEST(Decompress, InPlaceAtTheEndOfTheOutputBuffer) {
    for (const Bytes &in : sample_inputs()) {
        const Bytes s = compress(in);
        const uint32_t n = static_cast<uint32_t>(in.size());
        const uint32_t size = KAV1X_MAX_COMPRESSED_SIZE(n);
        // Must hold before src is computed, or src would lie in front of the buffer.
        ASSERT_LE(s.size(), size);
        for (int which = 0; which < 3; which++) {
            // A fresh buffer for each decoder, because decoding in place destroys the stream.
            std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
            std::memset(buf.get(), 0, size);
            uint8_t *src = buf.get() + size - s.size();
            std::memcpy(src, s.data(), s.size());
            // For the two checked decoders this is the capacity. It is the output length and not
            // the buffer size.
            uint32_t len = n;
            const int rc =
                which == 0   ? kav1x_decompress_safe(src, static_cast<uint32_t>(s.size()), buf.get(), &len, nullptr)
                : which == 1 ? kav1x_decompress_guarded(src, static_cast<uint32_t>(s.size()), buf.get(), &len, nullptr)
                             : kav1x_decompress(src, static_cast<uint32_t>(s.size()), buf.get(), &len, nullptr);
            ASSERT_EQ(rc, KAV_E_OK) << n << " decoder " << which;
            ASSERT_EQ(len, n);
            // For n = 0 the input vector may have a null data pointer, which memcmp must not be
            // given.
            ASSERT_TRUE(n == 0 || std::memcmp(buf.get(), in.data(), n) == 0) << n << " decoder " << which;
        }
    }
}

TEST(Decompress, InPlaceWithTheWholeBufferAsCapacity) {
    // The program presets the block length; a larger capacity must not change the result.
    for (const Bytes &in : {make_text(262144, 9), make_mixed(262144, 10)}) {
        const Bytes s = compress(in);
        const uint32_t n = static_cast<uint32_t>(in.size());
        const uint32_t size = KAV1X_MAX_COMPRESSED_SIZE(n);
        for (Decoder dec : {kav1x_decompress_safe, kav1x_decompress_guarded}) {
            Bytes buf(size);
            std::memcpy(buf.data() + size - s.size(), s.data(), s.size());
            // The capacity now covers the area that holds the stream as well, so the limit test
            // alone no longer keeps output and unread input apart.
            uint32_t len = size;
            ASSERT_EQ(dec(buf.data() + size - s.size(), static_cast<uint32_t>(s.size()), buf.data(), &len, nullptr),
                      KAV_E_OK);
            ASSERT_EQ(len, n);
            // Compares the first n bytes only; what remains of the stream behind them does not
            // matter.
            ASSERT_TRUE(std::equal(in.begin(), in.end(), buf.begin()));
        }
    }
}

// ---------------------------------------------------------------- memory guards

TEST(Decompress, GuardedDecoderStaysInsideItsBuffers) {
    std::mt19937 rng(555);
    const Bytes in = make_mixed(60000, 3);
    const Bytes valid = compress(in);
    for (int round = 0; round < 3000; round++) {
        Bytes s = valid;
        // Every third round cuts the stream to a random length below its full size, possibly to
        // nothing.
        if (round % 3 == 0) s.resize(rng() % s.size());
        // Overwrites 0 to 5 bytes. The test for an empty stream prevents a remainder by zero after
        // a cut to nothing.
        for (int k = rng() % 6; k > 0 && !s.empty(); k--) s[rng() % s.size()] = static_cast<uint8_t>(rng());
        const uint32_t capacity = static_cast<uint32_t>(rng() % 70000);
        const Result g = guarded(s, capacity);  // `run` checks the canary; ASan checks the input
        ASSERT_LE(g.len, capacity);
        const Result r = safe(s, capacity);
        ASSERT_LE(r.len, capacity);
        // The comparison goes one way: whatever the checking decoder accepts, the guarded one must
        // accept with the same output. Streams refused by the first say nothing here about the
        // second.
        if (r.rc == KAV_E_OK) {
            ASSERT_EQ(g.rc, KAV_E_OK);
            ASSERT_EQ(g.out, r.out);
        }
        // Also stops on failures recorded inside the helpers, which do not end this function by
        // themselves.
        if (testing::Test::HasFailure()) return;
    }
}

// Here output can overwrite input that is still to be read, so a damaged stream may change while
// it is being decoded. The result cannot be predicted, and the test checks only that the decoders
// stay within their limits.
TEST(Decompress, GuardedInPlaceOnDamagedStreams) {
    std::mt19937 rng(556);
    const Bytes in = make_mixed(100000, 6);
    const Bytes valid = compress(in);
    const uint32_t n = static_cast<uint32_t>(in.size());
    const uint32_t size = KAV1X_MAX_COMPRESSED_SIZE(n);
    for (int round = 0; round < 300; round++) {
        Bytes s = valid;
        // At least one and at most six bytes are overwritten, though a random value can equal the
        // one it replaces.
        for (int k = rng() % 6 + 1; k > 0; k--) s[rng() % s.size()] = static_cast<uint8_t>(rng());
        for (Decoder dec : {kav1x_decompress_safe, kav1x_decompress_guarded}) {
            // The guard area sits directly behind the stream, so a write past the end of the
            // shared buffer changes it.
            std::unique_ptr<uint8_t[]> buf(new uint8_t[size + kGuardBytes]);
            std::memset(buf.get(), kGuard, size + kGuardBytes);
            uint8_t *src = buf.get() + size - s.size();
            std::memcpy(src, s.data(), s.size());
            uint32_t len = n;
            // The return code is ignored, since damage may or may not lead to an error.
            dec(src, static_cast<uint32_t>(s.size()), buf.get(), &len, nullptr);
            ASSERT_LE(len, n);
            for (size_t i = size; i < size + kGuardBytes; i++) ASSERT_EQ(buf[i], kGuard);
        }
    }
}

}  // namespace
