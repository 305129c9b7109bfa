// Decoding in place: with the stream inside the output area, every checking decoder gives what
// the reference's in-place model gives, which is what it gives from a separate buffer unless
// the output would overwrite input not yet read; then it stops with an output overrun before
// writing a byte of that instruction. Placements: the program's (the stream at the end of a
// buffer of KAV1X_MAX_COMPRESSED_SIZE bytes) and one byte inside it, each stream's tightest
// placement and one byte inside that, and input starting before or at the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kav1x.h"
#include "kav1x_reference.h"
#include "kav1x_streams.h"

namespace {

using kav1x_streams::Bytes;
using kav1x_streams::Decoder;
using kav1x_streams::Outcome;

struct Named {
    const char *name;
    Decoder fn;
    bool exact;  // gives the reference's result on every stream (else only on accepted ones)
};

const Named kCheckingDecoders[] = {
    {"safe", kav1x_decompress_safe, true},
    {"safe_scratch", kav1x_decompress_safe_scratch, true},
    {"guarded", kav1x_decompress_guarded, false},
};

constexpr size_t kMargin = 64;

// Decodes `s` placed at out + at, in one buffer that holds both areas and guard bytes around
// them; nothing outside out[0, capacity) may change.
Outcome run_placed(Decoder dec, const Bytes &s, int64_t at, uint32_t capacity) {
    const int64_t lo = std::min<int64_t>(0, at);
    const int64_t hi = std::max<int64_t>(capacity, at + static_cast<int64_t>(s.size()));
    Bytes buf(static_cast<size_t>(hi - lo) + 2 * kMargin);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t *out = buf.data() + kMargin - lo;
    uint8_t *in = out + at;
    if (!s.empty()) std::memcpy(in, s.data(), s.size());
    const Bytes before = buf;
    uint32_t len = capacity;
    const int rc = dec(in, static_cast<uint32_t>(s.size()), out, &len, nullptr);
    const auto first = static_cast<size_t>(out - buf.data());
    for (size_t i = 0; i < buf.size(); i++) {
        if (i >= first && i < first + capacity) continue;
        if (buf[i] != before[i]) {
            ADD_FAILURE() << "write outside the output at " << static_cast<int64_t>(i - first);
            break;
        }
    }
    Outcome o{rc, len, {}};
    if (len <= capacity) o.out.assign(out, out + len);
    return o;
}

// Every checking decoder at one placement against the reference's in-place model.
void expect_model(const Bytes &s, int64_t at, uint32_t capacity, const std::string &what) {
    const kav1x_reference::Decoded ref = kav1x_reference::decompress_safe(
        s.data(), static_cast<uint32_t>(s.size()), capacity, 0, kav1x_reference::InPlace{true, at});
    const Bytes ref_out(ref.out.begin(), ref.out.begin() + ref.out_len);
    for (const Named &d : kCheckingDecoders) {
        const Outcome o = run_placed(d.fn, s, at, capacity);
        const std::string where =
            what + " at " + std::to_string(at) + " capacity " + std::to_string(capacity) + " decoder " + d.name;
        if (d.exact || ref.result == KAV_E_OK || o.rc == KAV_E_OK) {
            ASSERT_EQ(o.rc, ref.result) << where;
            ASSERT_EQ(o.len, ref.out_len) << where;
            ASSERT_TRUE(o.out == ref_out) << where;
        }
        ASSERT_LE(o.len, capacity) << where;
    }
}

// The placements worth trying for `s`, whose separate decoding with `capacity` got `lead`
// bytes ahead of its input: the program's buffer and one byte less, the tightest placement
// and one byte inside it, and input at, just before and just after the output.
std::vector<int64_t> placements(const Bytes &s, uint32_t decoded, int64_t lead) {
    const int64_t n = static_cast<int64_t>(s.size());
    const int64_t room = KAV1X_MAX_COMPRESSED_SIZE(static_cast<int64_t>(decoded));
    std::vector<int64_t> at = {room - n, room - n - 1, -3, -1, 0, 1, 2, 65};
    if (lead != INT64_MIN) at.insert(at.end(), {lead, lead - 1, lead - 16});
    return at;
}

void expect_every_placement(const Bytes &s, uint32_t decoded, const std::string &what) {
    for (const uint32_t capacity : {decoded, decoded + 100}) {
        const kav1x_reference::Decoded apart =
            kav1x_reference::decompress_safe(s.data(), static_cast<uint32_t>(s.size()), capacity);
        for (const int64_t at : placements(s, decoded, apart.lead)) {
            expect_model(s, at, capacity, what);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(DecompressInPlace, LibraryStreamsAtTheMarginAndTighter) {
    int index = 0;
    for (const kav1x_streams::Packed &p : kav1x_streams::library_streams(41)) {
        const auto n = static_cast<uint32_t>(p.data.size());
        const std::string what = "library stream " + std::to_string(index++) + " of " + std::to_string(n) + " bytes";
        // The program's placement always decodes, with every checking decoder.
        const int64_t at = KAV1X_MAX_COMPRESSED_SIZE(static_cast<int64_t>(n)) - static_cast<int64_t>(p.stream.size());
        for (const Named &d : kCheckingDecoders) {
            const Outcome o = run_placed(d.fn, p.stream, at, n);
            ASSERT_EQ(o.rc, KAV_E_OK) << what << " " << d.name;
            ASSERT_TRUE(o.out == p.data) << what << " " << d.name;
        }
        expect_every_placement(p.stream, n, what);
        if (HasFatalFailure()) return;
    }
}

TEST(DecompressInPlace, CraftedStreamsThatOutgrowTheMargin) {
    std::mt19937 rng(4242);
    int outgrown = 0;
    for (int round = 0; round < 300; round++) {
        const Bytes s = kav1x_streams::crafted_stream(rng, 100 + rng() % (round % 10 == 0 ? 200000 : 5000));
        const kav1x_reference::Decoded whole =
            kav1x_reference::decompress_safe(s.data(), static_cast<uint32_t>(s.size()), 1u << 20);
        ASSERT_EQ(whole.result, KAV_E_OK) << "round " << round;
        if (whole.lead >
            KAV1X_MAX_COMPRESSED_SIZE(static_cast<int64_t>(whole.out_len)) - static_cast<int64_t>(s.size()))
            outgrown++;
        expect_every_placement(s, whole.out_len, "crafted stream " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
    // Some of them need more room than the program's buffer gives.
    EXPECT_GT(outgrown, 10);
}

TEST(DecompressInPlace, DamagedStreams) {
    std::mt19937 rng(777);
    std::vector<Bytes> valid;
    for (int i = 0; i < 8; i++) valid.push_back(kav1x_streams::crafted_stream(rng, 3000));
    for (const Bytes &in : {make_mixed(30000, 5), make_text(9000, 6)})
        valid.push_back(kav1x_streams::pack(in, kav1x_streams::Packer::kFast));
    for (int round = 0; round < 1500; round++) {
        const Bytes s = kav1x_streams::damaged(valid[rng() % valid.size()], rng);
        const auto capacity = static_cast<uint32_t>(rng() % 3 == 0 ? rng() % 64 : rng() % 40000);
        const kav1x_reference::Decoded apart =
            kav1x_reference::decompress_safe(s.data(), static_cast<uint32_t>(s.size()), capacity);
        const std::string what = "damaged stream " + std::to_string(round);
        for (const int64_t at : placements(s, capacity, apart.lead)) {
            expect_model(s, at, capacity, what);
            if (HasFatalFailure()) return;
        }
    }
}

// The model itself: a stream whose output catches up with its input decodes at its tightest
// placement and stops, before the instruction that would overwrite the input, one byte inside.
TEST(DecompressInPlace, OneByteInsideTheTightestPlacementStops) {
    // A run of 20 literals (2 bytes of instruction), a medium match of 30 bytes at distance 20
    // (3 bytes), a 4-byte run and the end marker: the match ends 25 bytes ahead of the input.
    Bytes lits(20);
    for (size_t i = 0; i < lits.size(); i++) lits[i] = static_cast<uint8_t>('a' + i);
    Bytes s;
    kav1x_reference::put_run(s, lits.data(), 20);
    kav1x_reference::put_match(s, 30, 20);
    kav1x_reference::put_run(s, lits.data(), 4);
    s.insert(s.end(), {0x11, 0x00, 0x00});
    const kav1x_reference::Decoded apart = kav1x_reference::decompress_safe(s.data(), (uint32_t)s.size(), 54);
    ASSERT_EQ(apart.result, KAV_E_OK);
    ASSERT_EQ(apart.out_len, 54u);
    const int64_t lead = 20 + 30 - (2 + 20 + 3);  // output end of the match minus input read
    ASSERT_EQ(apart.lead, lead);
    for (const Named &d : kCheckingDecoders) {
        const Outcome fits = run_placed(d.fn, s, lead, 54);
        EXPECT_EQ(fits.rc, KAV_E_OK) << d.name;
        EXPECT_TRUE(fits.out == Bytes(apart.out.begin(), apart.out.end())) << d.name;
        const Outcome tight = run_placed(d.fn, s, lead - 1, 54);
        EXPECT_EQ(tight.rc, KAV_E_OUTPUT_OVERRUN) << d.name;
        EXPECT_EQ(tight.len, 20u) << d.name;
    }
}

}  // namespace
