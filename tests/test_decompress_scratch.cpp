// The scratch decoder against the safe decoder: on every stream, valid or not, and every
// capacity near the decoded length, the same result code, the same length and the same bytes
// up to that length; past it only scratch inside the capacity, never a byte outside it (the
// output block carries guard bytes, the input block is of exactly its size for the sanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kav1x.h"
#include "kav1x_reference.h"
#include "kav1x_streams.h"

namespace {

using kav1x_streams::Bytes;
using kav1x_streams::Decoder;
using kav1x_streams::kGuard;
using kav1x_streams::kGuardBytes;
using kav1x_streams::Outcome;
using kav1x_streams::run_apart;

void expect_same_as_safe(const Bytes &s, uint32_t capacity, const std::string &what) {
    const Outcome want = run_apart(kav1x_decompress_safe, s, capacity);
    const Outcome got = run_apart(kav1x_decompress_safe_scratch, s, capacity);
    const std::string where = what + " capacity " + std::to_string(capacity);
    ASSERT_EQ(got.rc, want.rc) << where;
    ASSERT_EQ(got.len, want.len) << where;
    ASSERT_TRUE(got.out == want.out) << where;
}

// Capacities around `len`: each one within 40 bytes for short outputs, a selection for long
// ones, and the smallest ones.
std::vector<uint32_t> capacities_near(uint32_t len) {
    std::vector<uint32_t> v = {0, 1, 2, 3, 4, 7, 8, 17, 63, 64, 65};
    const int64_t span = len <= 20000 ? 40 : 0;
    for (int64_t c = int64_t{len} - span; c <= int64_t{len} + span; c++)
        if (c >= 0) v.push_back(static_cast<uint32_t>(c));
    for (int64_t k : {1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 1000}) {
        if (k <= len) v.push_back(static_cast<uint32_t>(len - k));
        v.push_back(static_cast<uint32_t>(len + k));
    }
    return v;
}

// Decoded length with room to spare.
uint32_t decoded_length(const Bytes &s) {
    uint32_t len = 1u << 20;
    std::vector<uint8_t> out(len);
    kav1x_decompress_safe(s.data(), static_cast<uint32_t>(s.size()), out.data(), &len, nullptr);
    return len;
}

TEST(DecompressScratch, LibraryStreamsAtEveryCapacityNearTheirLength) {
    int index = 0;
    for (const kav1x_streams::Packed &p : kav1x_streams::library_streams(97)) {
        const std::string what = "library stream " + std::to_string(index++);
        for (uint32_t capacity : capacities_near(static_cast<uint32_t>(p.data.size()))) {
            expect_same_as_safe(p.stream, capacity, what);
            if (HasFatalFailure()) return;
        }
        const Outcome o = run_apart(kav1x_decompress_safe_scratch, p.stream, static_cast<uint32_t>(p.data.size()));
        ASSERT_EQ(o.rc, KAV_E_OK) << what;
        ASSERT_TRUE(o.out == p.data) << what;
    }
}

TEST(DecompressScratch, CraftedStreamsOfEveryInstructionKind) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; round++) {
        const Bytes s = kav1x_streams::crafted_stream(rng, 50 + rng() % (round % 20 == 0 ? 100000 : 3000));
        const uint32_t len = decoded_length(s);
        for (uint32_t capacity : capacities_near(len)) {
            expect_same_as_safe(s, capacity, "crafted stream " + std::to_string(round));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(DecompressScratch, DamagedAndHostileStreams) {
    std::mt19937 rng(4321);
    std::vector<Bytes> valid;
    for (int i = 0; i < 6; i++) valid.push_back(kav1x_streams::crafted_stream(rng, 2000));
    for (const Bytes &in : {make_mixed(20000, 8), make_text(5000, 9), Bytes(3000, 0x41)})
        valid.push_back(kav1x_streams::pack(in, kav1x_streams::Packer::kFast));
    for (int round = 0; round < 3000; round++) {
        const Bytes s = kav1x_streams::damaged(valid[rng() % valid.size()], rng);
        const uint32_t len = decoded_length(s);
        const std::string what = "damaged stream " + std::to_string(round);
        // Near the length it reaches, and at a few capacities from where it stops.
        for (uint32_t capacity : {len, len + 1, len + 16, len + 64, len > 0 ? len - 1 : 0, len > 20 ? len - 20 : 0})
            expect_same_as_safe(s, capacity, what);
        expect_same_as_safe(s, static_cast<uint32_t>(rng() % 30000), what);
        if (HasFatalFailure()) return;
    }
}

// End markers of every form (far matches with h = 0 and a distance field of 0, with any
// length field and trailing-literal bits), followed by input left over, and noise after whole
// streams: the decoder meets them with input and output to spare.
TEST(DecompressScratch, EndMarkersFollowedByMoreInput) {
    std::mt19937 rng(5);
    const Bytes data = make_mixed(3000, 3);
    const Bytes whole = kav1x_streams::pack(data, kav1x_streams::Packer::kFast);
    const Bytes body(whole.begin(), whole.end() - 3);  // without its end marker
    for (int t = 16; t < 24; t++) {
        for (int low = 0; low < 4; low++) {
            for (size_t after : {0u, 1u, 31u, 32u, 33u, 100u}) {
                Bytes s = body;
                s.push_back(static_cast<uint8_t>(t));
                if (t == 16) s.push_back(static_cast<uint8_t>(1 + rng() % 255));  // its length extension
                s.insert(s.end(), {static_cast<uint8_t>(low), 0});
                for (size_t i = 0; i < after; i++) s.push_back(static_cast<uint8_t>(rng()));
                for (uint32_t capacity : {3000u, 3100u, 60000u})
                    expect_same_as_safe(s, capacity, "end marker " + std::to_string(t) + " + " + std::to_string(after));
            }
        }
    }
    for (int round = 0; round < 200; round++) {
        Bytes s = kav1x_streams::pack(make_text(100 + rng() % 5000, round), kav1x_streams::Packer::kFast15);
        for (size_t i = rng() % 200; i > 0; i--) s.push_back(static_cast<uint8_t>(rng()));
        expect_same_as_safe(s, decoded_length(s) + static_cast<uint32_t>(rng() % 100), "noise after a stream");
    }
}

// Every prefix of a few streams: the end of the input falls at every point of every kind of
// instruction.
TEST(DecompressScratch, StreamsCutAtEveryByte) {
    std::mt19937 rng(99);
    std::vector<Bytes> streams = {kav1x_streams::pack(make_mixed(3000, 1), kav1x_streams::Packer::kFast),
                                  kav1x_streams::pack(make_text(2000, 2), kav1x_streams::Packer::k999Optimized, 9)};
    for (int i = 0; i < 4; i++) streams.push_back(kav1x_streams::crafted_stream(rng, 800));
    for (const Bytes &whole : streams) {
        const uint32_t len = decoded_length(whole);
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            const Bytes s(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            for (uint32_t capacity : {len, len + 64}) expect_same_as_safe(s, capacity, "cut at " + std::to_string(cut));
            if (HasFatalFailure()) return;
        }
    }
}

// Overlapping buffers are decoded as the safe decoder decodes them, exactly and in place.
TEST(DecompressScratch, OverlappingBuffersGetTheExactDecoder) {
    for (const kav1x_streams::Packed &p : kav1x_streams::library_streams(5)) {
        const auto n = static_cast<uint32_t>(p.data.size());
        const uint32_t size = KAV1X_MAX_COMPRESSED_SIZE(n);
        for (Decoder dec : {kav1x_decompress_safe, kav1x_decompress_safe_scratch}) {
            Bytes buf(size + kGuardBytes, kGuard);
            uint8_t *src = buf.data() + size - p.stream.size();
            std::memcpy(src, p.stream.data(), p.stream.size());
            const Bytes before = buf;
            uint32_t len = size;  // the whole buffer as capacity: room for scratch if it were allowed
            ASSERT_EQ(dec(src, static_cast<uint32_t>(p.stream.size()), buf.data(), &len, nullptr), KAV_E_OK);
            ASSERT_EQ(len, n);
            ASSERT_TRUE(std::equal(p.data.begin(), p.data.end(), buf.begin()));
            // Nothing written past the output.
            ASSERT_TRUE(std::equal(buf.begin() + n, buf.end(), before.begin() + n));
        }
    }
}

}  // namespace
