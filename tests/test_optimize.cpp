// The optimizer: each rewrite on a stream made for it, streams it must leave
// alone, its result codes, and round trips of compressed data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kav1x.h"
#include "kav1x_test_util.h"
#include "sanitized.h"

namespace {

using bytes = std::vector<uint8_t>;

struct optimized {
    int result;
    bytes stream;
    bytes out;
};

optimized optimize(bytes stream, uint32_t expected_len) {
    bytes out(expected_len + 64, 0xEE);
    uint32_t out_len = expected_len;
    const int r = kav1x_optimize(stream.data(), (uint32_t)stream.size(), out.data(), &out_len, nullptr);
    out.resize(out_len);
    return {r, std::move(stream), std::move(out)};
}

bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

struct rewrite_case {
    const char *name;
    bytes stream;
    bytes rewritten;
    bytes data;
};

TEST(OptimizeRewrites, EachPatternBecomesLiterals) {
    const rewrite_case cases[] = {
        // 1: a tiny match after one trailing literal, before a match, joins the
        // trailing literals.
        {"tiny after one literal",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6D, 0x00, 0x65, 0x04, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00},
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6F, 0x00, 0x65, 0x64, 0x65, 0x40, 0x00, 0x11, 0x00, 0x00},
         text("abcdabcdedeeee")},
        // 2: a tiny match before a short run merges with both literal groups.
        {"tiny before a run",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6D, 0x00, 0x65, 0x04, 0x00,
          0x01, 0x66, 0x67, 0x68, 0x69, 0x40, 0x00, 0x11, 0x00, 0x00},
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00, 0x04, 0x65, 0x64,
          0x65, 0x66, 0x67, 0x68, 0x69, 0x40, 0x00, 0x11, 0x00, 0x00},
         text("abcdabcdedefghiiii")},
        // 3: run, three-byte short match, run: one run.
        {"short match between runs",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x4C, 0x00, 0x01, 0x65, 0x66, 0x67, 0x68, 0x11, 0x00, 0x00},
         {0x08, 0x61, 0x62, 0x63, 0x64, 0x61, 0x62, 0x63, 0x65, 0x66, 0x67, 0x68, 0x11, 0x00, 0x00},
         text("abcdabcefgh")},
        // 4: a three-byte medium match right after a match, before a match,
        // becomes that match's trailing literals.
        {"medium between matches",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00, 0x21, 0x1C, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00},
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6F, 0x00, 0x61, 0x62, 0x63, 0x40, 0x00, 0x11, 0x00, 0x00},
         text("abcdabcdabcccc")},
        // 5: a three-byte medium match after trailing literals, before a run.
        {"medium before a run",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6D, 0x00, 0x65, 0x21, 0x1C, 0x00, 0x01, 0x66, 0x67, 0x68, 0x69, 0x11, 0x00,
          0x00},
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00, 0x05, 0x65, 0x62, 0x63, 0x64, 0x66, 0x67, 0x68, 0x69, 0x11, 0x00,
          0x00},
         text("abcdabcdebcdfghi")},
        // 5 with no literal in between: the match directly follows a match.
        {"medium right after a match before a run",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00, 0x21, 0x1C, 0x00, 0x01, 0x66, 0x67, 0x68, 0x69, 0x11, 0x00, 0x00},
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00, 0x04, 0x61, 0x62, 0x63, 0x66, 0x67, 0x68, 0x69, 0x11, 0x00, 0x00},
         text("abcdabcdabcfghi")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_decodes_to(c.stream, c.data);
        const optimized o = optimize(c.stream, (uint32_t)c.data.size());
        EXPECT_EQ(o.result, KAV_E_OK);
        EXPECT_EQ(o.out, c.data);
        EXPECT_EQ(o.stream, c.rewritten);
        expect_decodes_to(o.stream, c.data);
    }
}

TEST(OptimizeRewrites, FarMatchOfLengthThreeBetweenMatches) {
    // A run of 16400 bytes, a short match ending without literals, then a far
    // match of 3 bytes before a match: rewrite 4 on a far match.
    std::mt19937 rng(1);
    bytes lits(16400);
    for (auto &c : lits) c = (uint8_t)rng();
    bytes stream = {0x00};
    for (uint32_t e = 16400 - 18; e > 255; e -= 255) stream.push_back(0);
    stream.push_back((uint8_t)((16400 - 18 - 1) % 255 + 1));
    stream.insert(stream.end(), lits.begin(), lits.end());
    const size_t match_at = stream.size();
    stream.insert(stream.end(), {0x6C, 0x00, 0x11, 0x18, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00});
    const walk_result w = walk_stream(stream);
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_EQ(w.instrs[2].kind, instr_kind::far_match);
    const optimized o = optimize(stream, (uint32_t)w.out.size());
    ASSERT_EQ(o.result, KAV_E_OK);
    bytes expected = stream;
    expected[match_at] = 0x6F;
    std::copy(w.out.end() - 6, w.out.end() - 3, expected.begin() + (long)match_at + 2);
    EXPECT_EQ(o.stream, expected);
    expect_decodes_to(o.stream, w.out);
}

TEST(OptimizeRewrites, StreamsWithoutThePatternsStayUnchanged) {
    const struct {
        const char *name;
        bytes stream;
        size_t len;
    } cases[] = {
        // A run and one long match.
        {"long match",
         {0x02, 0x61, 0x61, 0x61, 0x61, 0x61, 0x20, 0x00, 0x00, 0x00, 0xC5, 0x00, 0x00, 0x11, 0x00, 0x00},
         1000},
        // A tiny match right after a start-form literal: there is no run mark.
        {"after the start form", {0x12, 0x61, 0x00, 0x00, 0x11, 0x00, 0x00}, 3},
        // A three-byte short match after a run, but the run it would join is too long.
        {"merged run too long",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x4C, 0x00, 0x09, 0x65, 0x66, 0x67, 0x68,
          0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x11, 0x00, 0x00},
         19},
        // A tiny match after two literals, before a match: only one literal qualifies.
        {"tiny after two literals",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6E, 0x00, 0x65, 0x66, 0x04, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00},
         15},
        // A match with trailing literals of its own is kept.
        {"match with its own literals",
         {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00, 0x21, 0x1D, 0x00, 0x7A, 0x40, 0x00, 0x11, 0x00, 0x00},
         15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const walk_result w = walk_stream(c.stream);
        ASSERT_TRUE(w.ok) << w.error;
        ASSERT_EQ(w.out.size(), c.len);
        const optimized o = optimize(c.stream, (uint32_t)c.len);
        EXPECT_EQ(o.result, KAV_E_OK);
        EXPECT_EQ(o.out, w.out);
        EXPECT_EQ(o.stream, c.stream);
    }
}

TEST(OptimizeResults, EndOfStreamCases) {
    const bytes example = {0x01, 0x61, 0x62, 0x63, 0x64, 0x6D, 0x00, 0x65, 0x04, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00};
    struct {
        const char *name;
        bytes stream;
        uint32_t given_len;  // stream bytes passed
        uint32_t capacity;
        int result;
        uint32_t decoded;
    } const cases[] = {
        {"exact", example, 15, 14, KAV_E_OK, 14},
        {"byte after the end marker",
         [&] {
             bytes b = example;
             b.push_back(0);
             return b;
         }(),
         16, 14, KAV_E_INPUT_NOT_CONSUMED, 14},
        {"end marker cut", example, 14, 14, KAV_E_INPUT_OVERRUN, 14},
        {"no end marker", {0x01, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x00}, 7, 8, KAV_E_EOF_NOT_FOUND, 8},
        {"output past its length", example, 15, 5, KAV_E_EOF_NOT_FOUND, 9},
        {"empty", {0x11}, 0, 0, KAV_E_EOF_NOT_FOUND, 0},
        {"empty output", {0x11, 0x00, 0x00}, 3, 0, KAV_E_OK, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes stream = c.stream;
        bytes out(64, 0);
        uint32_t out_len = c.capacity;
        EXPECT_EQ(kav1x_optimize(stream.data(), c.given_len, out.data(), &out_len, nullptr), c.result);
        EXPECT_EQ(out_len, c.decoded);
    }
}

size_t match_count(const bytes &stream) {
    const walk_result w = walk_stream(stream);
    EXPECT_TRUE(w.ok) << w.error;
    return (size_t)std::count_if(w.instrs.begin(), w.instrs.end(), [](const instr &i) { return is_match(i.kind); });
}

TEST(OptimizeRoundTrip, CompressedStreamsKeepLengthAndData) {
    std::mt19937 rng(2);
    bytes small_alphabet(60000);
    for (auto &c : small_alphabet) c = (uint8_t)('a' + rng() % 3);
    const std::vector<bytes> inputs = {make_text(80000, 3), make_mixed(100000, 4), small_alphabet};
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    size_t changed = 0;
    for (const bytes &in : inputs) {
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE(level);
            bytes stream(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
            uint32_t len = 0;
            ASSERT_EQ(kav1x_999_compress_level(in.data(), (uint32_t)in.size(), stream.data(), &len, wrk.data(), nullptr,
                                               0, nullptr, level),
                      KAV_E_OK);
            stream.resize(len);
            const optimized o = optimize(stream, (uint32_t)in.size());
            ASSERT_EQ(o.result, KAV_E_OK);
            ASSERT_EQ(o.out, in);
            ASSERT_EQ(o.stream.size(), stream.size());
            expect_decodes_to(o.stream, in);
            EXPECT_LE(match_count(o.stream), match_count(stream));
            if (o.stream != stream) ++changed;
        }
    }
    EXPECT_GT(changed, 0u);
}

TEST(OptimizeRoundTrip, ThoroughStreamsOfCorpusCutsDecodeWithTheCheckingDecoder) {
    // Cuts at random places, of lengths from 1 byte to a whole block (below
    // each power of two as often as below the next), at the levels that optimize.
    const bytes corpus = make_corpus(1u << 20, 11);
    const int cuts = KAVP_SANITIZED ? 120 : 240;
    std::mt19937 rng(12);
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    int bad = 0;
    for (int i = 0; i < cuts; ++i) {
        const uint32_t len = 1 + rng() % (2u << (rng() % 18));
        const size_t at = rng() % (corpus.size() - len + 1);
        const int level = 7 + i % 3;
        const bytes in(corpus.begin() + (long)at, corpus.begin() + (long)(at + len));
        bytes stream(KAV1X_MAX_COMPRESSED_SIZE(len));
        uint32_t stream_len = 0;
        ASSERT_EQ(kav1x_999_compress_level(in.data(), len, stream.data(), &stream_len, wrk.data(), nullptr, 0, nullptr,
                                           level),
                  KAV_E_OK);
        stream.resize(stream_len);
        const optimized o = optimize(stream, len);
        bytes back(len);
        uint32_t back_len = len;
        const int r = kav1x_decompress_safe(o.stream.data(), stream_len, back.data(), &back_len, nullptr);
        if (o.result == KAV_E_OK && o.out == in && r == KAV_E_OK && back_len == len && back == in) continue;
        if (++bad <= 3)
            ADD_FAILURE() << "cut of " << len << " bytes at " << at << ", level " << level << ": optimizer " << o.result
                          << ", checking decoder " << r << " with " << back_len << " bytes";
    }
    EXPECT_EQ(bad, 0) << "of " << cuts << " streams";
}

TEST(OptimizeRoundTrip, DecodesIntoTheBufferThatHoldsTheData) {
    // The block writer passes the block's own uncompressed bytes as scratch.
    bytes in = make_mixed(70000, 5);
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    bytes stream(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
    uint32_t len = 0;
    ASSERT_EQ(kav1x_999_compress_level(in.data(), (uint32_t)in.size(), stream.data(), &len, wrk.data(), nullptr, 0,
                                       nullptr, 9),
              KAV_E_OK);
    stream.resize(len);
    const bytes original = in;
    uint32_t n = (uint32_t)in.size();
    ASSERT_EQ(kav1x_optimize(stream.data(), len, in.data(), &n, nullptr), KAV_E_OK);
    EXPECT_EQ(n, original.size());
    EXPECT_EQ(in, original);
    expect_decodes_to(stream, original);
}

}  // namespace
