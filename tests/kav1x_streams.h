// Streams for the decoder tests: the library's own output for varied inputs, hand-built streams
// of every instruction kind in shapes no compressor makes (long expansions, then dense runs
// and short matches whose input outgrows their output), and damaged copies of both; and a
// runner that decodes one apart from its output, with guard bytes past the capacity.
#ifndef KAVP_TESTS_KAV1X_STREAMS_H
#define KAVP_TESTS_KAV1X_STREAMS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kav1x.h"
#include "kav1x_reference.h"
#include "kav1x_test_util.h"

namespace kav1x_streams {

using Bytes = std::vector<uint8_t>;

enum class Packer { kFast, kFast15, k999, k999Optimized };

// `in` packed by one of the library's compressors (a cleared work memory).
inline Bytes pack(const Bytes &in, Packer how, int level = 3) {
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS, 0);
    Bytes out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
    uint32_t len = 0;
    const auto n = static_cast<uint32_t>(in.size());
    switch (how) {
        case Packer::kFast:
            kav1x_1_compress(in.data(), n, out.data(), &len, wrk.data());
            break;
        case Packer::kFast15:
            kav1x_1_15_compress(in.data(), n, out.data(), &len, wrk.data());
            break;
        case Packer::k999:
        case Packer::k999Optimized:
            kav1x_999_compress_level(in.data(), n, out.data(), &len, wrk.data(), nullptr, 0, nullptr, level);
            if (how == Packer::k999Optimized) {
                Bytes back(in.size() + 1);
                uint32_t back_len = n;
                kav1x_optimize(out.data(), len, back.data(), &back_len, nullptr);
            }
            break;
    }
    out.resize(len);
    return out;
}

// Inputs of every kind the compressors meet, among them the shapes that bring the output
// closest to the input when decoding in place: compressible data followed by incompressible.
inline std::vector<Bytes> sample_inputs(uint32_t seed) {
    std::mt19937 rng(seed);
    auto random_bytes = [&](size_t n) {
        Bytes b(n);
        for (auto &c : b) c = static_cast<uint8_t>(rng());
        return b;
    };
    auto cat = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Bytes> v;
    for (size_t n : {0u, 1u, 3u, 4u, 13u, 14u, 17u, 18u, 40u, 100u, 255u, 1000u, 5000u}) {
        v.push_back(random_bytes(n));
        v.push_back(make_text(n, static_cast<uint32_t>(n)));
        v.push_back(Bytes(n, 0x61));
    }
    for (size_t n : {20000u, 70000u, 262144u}) {
        v.push_back(make_mixed(n, static_cast<uint32_t>(n)));
        v.push_back(make_text(n, static_cast<uint32_t>(n + 1)));
        v.push_back(random_bytes(n));
        v.push_back(cat(Bytes(n / 2, 0), random_bytes(n / 2)));
        v.push_back(cat(make_text(n / 2, 7), random_bytes(n / 2)));
        v.push_back(cat(random_bytes(n / 2), Bytes(n / 2, 0x20)));
    }
    return v;
}

// The library's streams of the sample inputs, with the inputs they decode to.
struct Packed {
    Bytes stream;
    Bytes data;
};

inline std::vector<Packed> library_streams(uint32_t seed) {
    std::vector<Packed> v;
    for (const Bytes &in : sample_inputs(seed)) {
        v.push_back({pack(in, Packer::kFast), in});
        v.push_back({pack(in, Packer::kFast15), in});
        if (in.size() <= 70000) v.push_back({pack(in, Packer::k999Optimized, in.size() % 9 + 1), in});
    }
    return v;
}

// A well-formed stream of random instructions, of every kind, decoding to about `target`
// bytes. Some stretches expand a few bytes into long matches, others are dense literal runs
// and short matches whose input is longer than their output.
inline Bytes crafted_stream(std::mt19937 &rng, size_t target) {
    using kav1x_reference::put_match;
    using kav1x_reference::put_run;
    Bytes s;
    size_t produced = 0;
    auto literals = [&](size_t n) {
        Bytes lit(n);
        for (auto &c : lit) c = static_cast<uint8_t>(rng());
        return lit;
    };
    const size_t first = 4 + rng() % 40;
    if (rng() % 2 == 0) {
        const Bytes lit = literals(first);
        s.push_back(static_cast<uint8_t>(17 + first));  // the start form
        s.insert(s.end(), lit.begin(), lit.end());
    } else {
        const Bytes lit = literals(first);
        put_run(s, lit.data(), static_cast<uint32_t>(first));
    }
    produced = first;
    size_t tail = 4;  // literals before the next match: 0 free, 1..3 trailing, 4+ a run
    // Half of the streams end in a dense stretch, after their expansions.
    const size_t dense_from = rng() % 2 == 0 ? target / 8 : SIZE_MAX;
    bool dense = false;
    while (produced < target) {
        dense = produced >= dense_from || (dense_from == SIZE_MAX && rng() % 64 == 0 ? !dense : dense);
        const auto reach = static_cast<uint32_t>(std::min<size_t>(produced, 49151));
        uint32_t d = 1 + static_cast<uint32_t>(rng() % reach);
        uint32_t n;
        if (tail >= 1 && tail <= 3 && rng() % 4 == 0 && produced >= 1) {
            d = 1 + static_cast<uint32_t>(rng() % std::min<size_t>(produced, 1024));  // tiny match
            s.push_back(static_cast<uint8_t>(((d - 1) & 3) << 2));
            s.push_back(static_cast<uint8_t>((d - 1) >> 2));
            n = 2;
        } else if (!dense && tail >= 4 && produced >= 2049 && rng() % 4 == 0) {
            d = 2049 + static_cast<uint32_t>(rng() % std::min<size_t>(produced - 2048, 1024));  // post-run match
            s.push_back(static_cast<uint8_t>(((d - 2049) & 3) << 2));
            s.push_back(static_cast<uint8_t>((d - 2049) >> 2));
            n = 3;
        } else if (dense) {
            // A medium match of 3 bytes (3 bytes of instruction, at any distance up to 16384)
            // after each 4-byte run: 8 bytes of input for 7 of output.
            d = std::min<uint32_t>(d, 16384);
            s.push_back(33);
            s.push_back(static_cast<uint8_t>((d - 1) << 2));
            s.push_back(static_cast<uint8_t>((d - 1) >> 6));
            n = 3;
        } else {
            const uint32_t pick = static_cast<uint32_t>(rng() % 16);
            n = pick < 10   ? 3 + static_cast<uint32_t>(rng() % 6)
                : pick < 14 ? 9 + static_cast<uint32_t>(rng() % 60)
                            : 100 + static_cast<uint32_t>(rng() % std::min<size_t>(4000, target / 8 + 1));
            put_match(s, n, d);
        }
        produced += n;
        tail = dense ? 4 : rng() % 3 == 0 ? 0 : 1 + rng() % 24;
        if (tail > 0) {
            const Bytes lit = literals(tail);
            put_run(s, lit.data(), static_cast<uint32_t>(tail));
            produced += tail;
        }
    }
    s.insert(s.end(), {0x11, 0x00, 0x00});
    return s;
}

// A copy of `s` with bytes changed, cut, inserted or replaced by noise.
inline Bytes damaged(Bytes s, std::mt19937 &rng) {
    switch (rng() % 6) {
        case 0:  // flipped bytes
            for (int k = static_cast<int>(rng() % 4) + 1; k > 0 && !s.empty(); k--)
                s[rng() % s.size()] ^= static_cast<uint8_t>(rng() | 1);
            break;
        case 1:  // cut
            s.resize(s.empty() ? 0 : rng() % s.size());
            break;
        case 2:  // random bytes
            s.resize(rng() % 64);
            for (auto &b : s) b = static_cast<uint8_t>(rng());
            break;
        case 3:  // random small values, many zero bytes (length extensions)
            s.resize(rng() % 64);
            for (auto &b : s) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 24);
            break;
        case 4:  // small values planted in the stream
            for (int k = static_cast<int>(rng() % 8) + 1; k > 0 && !s.empty(); k--)
                s[rng() % s.size()] = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng() % 24);
            break;
        default:  // a byte inserted
            if (!s.empty()) s.insert(s.begin() + static_cast<long>(rng() % s.size()), static_cast<uint8_t>(rng()));
            break;
    }
    return s;
}

// One decoder's result: code, length and the bytes up to that length.
struct Outcome {
    int rc;
    uint32_t len;
    Bytes out;                 // the first `len` bytes written
    bool clean_after = false;  // nothing after the first `len` bytes changed
};

using Decoder = int (*)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, void *);

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// Runs a decoder with the stream and the output in heap blocks of exactly their size plus, for
// the output, guard bytes that must survive; the input must not change.
inline Outcome run_apart(Decoder dec, const Bytes &stream, uint32_t capacity) {
    const auto n = static_cast<uint32_t>(stream.size());
    std::unique_ptr<uint8_t[]> in(new uint8_t[n == 0 ? 1 : n]);
    if (n) std::memcpy(in.get(), stream.data(), n);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + kGuardBytes]);
    std::memset(out.get(), kGuard, capacity + kGuardBytes);
    uint32_t len = capacity;
    const int rc = dec(in.get(), n, out.get(), &len, nullptr);
    for (size_t i = capacity; i < capacity + kGuardBytes; i++) {
        if (out[i] != kGuard) {
            ADD_FAILURE() << "write past the capacity at " << i;
            break;
        }
    }
    EXPECT_TRUE(n == 0 || std::memcmp(in.get(), stream.data(), n) == 0) << "the input changed";
    Outcome r{rc, len, {}};
    if (len <= capacity) r.out.assign(out.get(), out.get() + len);
    r.clean_after = len <= capacity;
    for (size_t i = len; r.clean_after && i < capacity + kGuardBytes; i++) r.clean_after = out[i] == kGuard;
    return r;
}

}  // namespace kav1x_streams

#endif
