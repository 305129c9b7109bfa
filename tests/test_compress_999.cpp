// KAV1X-999: refused levels, concrete streams, the properties of the
// instruction choice, round trips at every level and independence from the
// content of the work memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compress_999.h"
#include "kav1x.h"
#include "kav1x_test_util.h"
#include "window.h"

namespace {

using namespace kav1x;

using bytes = std::vector<uint8_t>;

bytes compress(const bytes &in, int level, std::vector<uint8_t> *wrk = nullptr, const bytes &dict = {},
               kav_callback *cb = nullptr) {
    std::vector<uint8_t> own;
    if (wrk == nullptr) {
        own.assign(KAV1X_999_MEM_COMPRESS, 0);
        wrk = &own;
    }
    bytes out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
    uint32_t out_len = 0;
    const int r = kav1x_999_compress_level(in.data(), (uint32_t)in.size(), out.data(), &out_len, wrk->data(),
                                           dict.empty() ? nullptr : dict.data(), (uint32_t)dict.size(), cb, level);
    EXPECT_EQ(r, KAV_E_OK);
    EXPECT_LE(out_len, out.size());
    out.resize(out_len);
    return out;
}

std::vector<bytes> sample_inputs() {
    std::mt19937 rng(11);
    bytes four_letters(20000);
    for (auto &c : four_letters) c = (uint8_t)('a' + rng() % 4);
    return {make_text(70000, 1), make_mixed(90000, 2), four_letters};
}

TEST(Compress999Levels, OutsideOneToNineAreRefusedWithoutWriting) {
    const bytes in = make_text(1000, 3);
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    for (const int level : {0, 10, -1, 100}) {
        bytes out(KAV1X_MAX_COMPRESSED_SIZE(in.size()), 0xEE);
        uint32_t out_len = 12345;
        EXPECT_EQ(kav1x_999_compress_level(in.data(), (uint32_t)in.size(), out.data(), &out_len, wrk.data(), nullptr, 0,
                                           nullptr, level),
                  KAV_E_ERROR)
            << "level " << level;
        EXPECT_EQ(out_len, 12345u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0xEE; }));
    }
}

TEST(Compress999Streams, ConcreteCasesAtEveryLevel) {
    struct {
        const char *input;
        bytes stream;
    } const cases[] = {
        {"", {0x11, 0x00, 0x00}},
        {"a", {0x12, 0x61, 0x11, 0x00, 0x00}},
        // Three literals in the start form, then a medium match of 9 at distance 3.
        {"abcabcabcabc", {0x14, 0x61, 0x62, 0x63, 0x27, 0x08, 0x00, 0x11, 0x00, 0x00}},
        // The match may follow the first literal already: one and two literals in the start form.
        {"aaaaaaaaaa", {0x12, 0x61, 0x27, 0x00, 0x00, 0x11, 0x00, 0x00}},
        {"abababababab", {0x13, 0x61, 0x62, 0x28, 0x04, 0x00, 0x11, 0x00, 0x00}},
    };
    for (int level = 1; level <= 9; ++level) {
        for (const auto &c : cases) {
            const std::string s = c.input;
            EXPECT_EQ(compress(bytes(s.begin(), s.end()), level), c.stream) << "level " << level << " '" << s << "'";
        }
    }
}

TEST(Compress999Streams, RunsAreCodedAtEveryLength) {
    // No three-byte repeat: the whole input is one run, in the start form up
    // to 238 bytes and with a length extension beyond.
    for (const size_t n : {1u, 3u, 4u, 18u, 19u, 238u, 239u, 300u}) {
        bytes in(n);
        for (size_t k = 0; k < n; ++k) in[k] = (uint8_t)(k % 2 == 0 ? k / 2 : 0);  // 3-byte groups all differ
        const bytes out = compress(in, 9);
        const walk_result w = walk_stream(out);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.out, in);
        ASSERT_EQ(w.instrs.size(), 1u) << n;
        EXPECT_EQ(w.instrs[0].kind, n <= 238 ? instr_kind::start_run : instr_kind::run) << n;
    }
}

// The rules the instruction choice must keep, read back from the stream.
void expect_stream_rules(const bytes &in, const bytes &stream, int level) {
    const walk_result w = walk_stream(stream);
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_EQ(w.out, in);
    if (in.empty()) return;
    ASSERT_FALSE(is_match(w.instrs.front().kind)) << "the first byte is always a literal";
    for (size_t k = 0; k < w.instrs.size(); ++k) {
        const instr &i = w.instrs[k];
        if (i.kind == instr_kind::tiny_match) {
            EXPECT_GE(i.lit_before, 1u) << "level " << level << " at " << i.out_pos;
            EXPECT_LE(i.lit_before, 3u) << "level " << level << " at " << i.out_pos;
            EXPECT_LE(i.distance, 1024u) << "level " << level << " at " << i.out_pos;
            // Never before anything else has been written.
            EXPECT_NE(w.instrs[k - 1].kind, instr_kind::start_run) << "level " << level << " at " << i.out_pos;
        }
        if (is_match(i.kind) && i.length == 3 && i.distance > 3072) {
            EXPECT_LT(i.lit_before, 4u) << "far three-byte match after a run, level " << level << " at " << i.out_pos;
        }
    }
}

TEST(Compress999Rules, HoldAtEveryLevel) {
    for (const bytes &in : sample_inputs()) {
        for (int level = 1; level <= 9; ++level) expect_stream_rules(in, compress(in, level), level);
    }
}

// Replays the stream's parse with a window of the level's chain budget: a
// parse without look-ahead takes at each match position exactly the match the
// window reports, and leaves no literal where the window offers 4 bytes or
// more. Returns the number of positions where that does not hold.
size_t greedy_deviations(const bytes &in, const bytes &stream, int level) {
    const walk_result wr = walk_stream(stream);
    EXPECT_TRUE(wr.ok) << wr.error;
    std::vector<const instr *> match_at(in.size() + 1, nullptr);
    for (const instr &i : wr.instrs) {
        if (is_match(i.kind)) match_at[i.out_pos] = &i;
    }
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    match_window *w = window_from_wrkmem(wrk.data());
    compress_state s{};
    s.in_pos = in.data();
    s.in_end = in.data() + in.size();
    match_init(&s, w, nullptr, 0, 0);
    const uint32_t chain = level_table[(size_t)(level - 1)].max_chain;
    w->max_chain = chain;
    match_next(&s, w, 0, 0);
    size_t deviations = 0;
    while (s.look > 0) {
        const auto pos = (size_t)(s.cur - in.data());
        w->max_chain = chain;
        if (const instr *i = match_at[pos]) {
            if (i->length != s.m_len || i->distance != s.m_off) ++deviations;
            match_next(&s, w, i->length, 1);
        } else {
            if (pos > 0 && s.m_len >= 4) ++deviations;
            match_next(&s, w, 1, 0);
        }
    }
    return deviations;
}

TEST(Compress999Rules, LevelsOneToThreeNeverLookAhead) {
    for (const bytes &in : sample_inputs()) {
        for (int level = 1; level <= 3; ++level) {
            EXPECT_EQ(greedy_deviations(in, compress(in, level), level), 0u) << "level " << level;
        }
        // The replay does tell a parse that looks ahead.
        EXPECT_GT(greedy_deviations(in, compress(in, 6), 6), 0u);
    }
}

TEST(Compress999Rules, LevelsEightAndNinePreferANearShorterMatch) {
    // At `at` the longest match is 10 bytes more than 16384 back; 8 of them
    // also stand 100 bytes back, which codes in 2 bytes instead of 4.
    std::mt19937 rng(21);
    bytes in(30000);
    for (auto &c : in) c = (uint8_t)rng();
    const size_t far = 1000;
    const size_t at = 25000;
    for (size_t k = 0; k < 10; ++k) in[at + k] = in[far + k];
    for (size_t k = 0; k < 8; ++k) in[at - 100 + k] = in[far + k];
    for (int level = 1; level <= 9; ++level) {
        const walk_result w = walk_stream(compress(in, level));
        ASSERT_TRUE(w.ok) << w.error;
        auto it = std::find_if(w.instrs.begin(), w.instrs.end(), [&](const instr &i) { return i.out_pos == at; });
        ASSERT_NE(it, w.instrs.end()) << "level " << level;
        if (level >= 8) {
            EXPECT_EQ(it->kind, instr_kind::short_match) << "level " << level;
            EXPECT_EQ(it->length, 8u);
            EXPECT_EQ(it->distance, 100u);
        } else {
            EXPECT_EQ(it->kind, instr_kind::far_match) << "level " << level;
            EXPECT_EQ(it->length, 10u);
            EXPECT_EQ(it->distance, at - far);
        }
    }
}

TEST(Compress999RoundTrip, EveryLevelWithBothDecoders) {
    for (const bytes &in : sample_inputs()) {
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE(level);
            const bytes out = compress(in, level);
            EXPECT_LE(out.size(), KAV1X_MAX_COMPRESSED_SIZE(in.size()));
            expect_decodes_to(out, in);
        }
    }
}

TEST(Compress999RoundTrip, IncompressibleInputStaysWithinTheBound) {
    std::mt19937 rng(8);
    bytes in(70000);
    for (auto &c : in) c = (uint8_t)rng();
    for (const int level : {1, 9}) {
        const bytes out = compress(in, level);
        EXPECT_LE(out.size(), KAV1X_MAX_COMPRESSED_SIZE(in.size()));
        expect_decodes_to(out, in);
    }
}

TEST(Compress999WorkMemory, ContentNeverChangesTheOutput) {
    const bytes in = make_mixed(120000, 9);
    const bytes other = make_text(60000, 10);
    std::mt19937 rng(12);
    for (int level = 1; level <= 9; ++level) {
        std::vector<uint8_t> zeroed(KAV1X_999_MEM_COMPRESS, 0);
        std::vector<uint8_t> random(KAV1X_999_MEM_COMPRESS);
        for (auto &c : random) c = (uint8_t)rng();
        std::vector<uint8_t> used(KAV1X_999_MEM_COMPRESS, 0xFF);
        (void)compress(other, level, &used);
        const bytes a = compress(in, level, &zeroed);
        EXPECT_EQ(compress(in, level, &random), a) << "level " << level;
        EXPECT_EQ(compress(in, level, &used), a) << "level " << level;
    }
}

TEST(Compress999WorkMemory, AnyAlignmentOfTheWorkArea) {
    const bytes in = make_mixed(60000, 16);
    const bytes expected = compress(in, 9);
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS + 8, 0x99);
    for (size_t shift = 1; shift < 8; shift += 3) {
        bytes out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
        uint32_t len = 0;
        ASSERT_EQ(kav1x_999_compress_level(in.data(), (uint32_t)in.size(), out.data(), &len, wrk.data() + shift,
                                           nullptr, 0, nullptr, 9),
                  KAV_E_OK);
        out.resize(len);
        EXPECT_EQ(out, expected) << shift;
        // Nothing outside the caller's 458752 bytes is touched.
        EXPECT_EQ(wrk[shift - 1], 0x99) << shift;
        EXPECT_TRUE(std::all_of(wrk.begin() + (long)(shift + KAV1X_999_MEM_COMPRESS), wrk.end(), [](uint8_t c) {
            return c == 0x99;
        })) << shift;
    }
}

TEST(Compress999Internal, ZeroParametersTakeTheDefaults) {
    const bytes in = make_mixed(40000, 13);
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    auto run = [&](int lazy, uint32_t good, uint32_t max_lazy, uint32_t nice, uint32_t chain, uint32_t flags) {
        bytes out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
        uint32_t out_len = 0;
        EXPECT_EQ(kav1x_999_compress_internal(in.data(), (uint32_t)in.size(), out.data(), &out_len, wrk.data(), nullptr,
                                              0, nullptr, lazy, good, max_lazy, nice, chain, flags),
                  KAV_E_OK);
        out.resize(out_len);
        return out;
    };
    EXPECT_EQ(run(-1, 0, 0, 0, 0, 1), run(1, 32, 32, 2048, 2048, 1));
    // A shorter stop length changes the choice on this input.
    const bytes nice8 = run(1, 32, 32, 8, 2048, 0);
    EXPECT_NE(nice8, run(1, 32, 32, 0, 2048, 0));
    expect_decodes_to(nice8, in);
}

TEST(Compress999Dictionary, MatchesReachIntoThePresetBytes) {
    const bytes dict = make_text(60000, 14);
    const bytes in(dict.begin() + 30000, dict.begin() + 34000);
    const bytes out = compress(in, 9, nullptr, dict);
    const bytes used(dict.end() - 49151, dict.end());  // only the last 49151 bytes count
    const walk_result w = walk_stream(out, used);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.out, in);
    EXPECT_LT(out.size(), 100u);  // the input is one copy from the dictionary
    EXPECT_TRUE(std::any_of(w.instrs.begin(), w.instrs.end(),
                            [](const instr &i) { return is_match(i.kind) && i.distance > i.out_pos; }));
}

struct progress_log {
    kav_callback cb{};
    std::vector<std::pair<uint32_t, uint32_t>> calls;
};

void on_progress(kav_callback *self, uint32_t in_bytes, uint32_t out_bytes, int flags) {
    EXPECT_EQ(flags, 0);
    auto *log = reinterpret_cast<progress_log *>(self);
    log->calls.emplace_back(in_bytes, out_bytes);
}

TEST(Compress999Progress, ReportsAboutEveryKibibyteAndAtTheEnd) {
    const bytes in = make_text(50000, 15);
    progress_log log;
    log.cb.progress = on_progress;
    static_assert(offsetof(progress_log, cb) == 0);
    const bytes out = compress(in, 5, nullptr, {}, &log.cb);
    ASSERT_GE(log.calls.size(), 2u);
    EXPECT_EQ(log.calls.back(), std::make_pair((uint32_t)in.size(), (uint32_t)out.size()));
    for (size_t k = 0; k + 1 < log.calls.size(); ++k) {
        EXPECT_GT(log.calls[k].first, 1024u * k) << k;  // each report passes the next KiB mark
        EXPECT_LE(log.calls[k].first, log.calls[k + 1].first);
        EXPECT_LE(log.calls[k].second, log.calls[k + 1].second);
    }
    EXPECT_GE(log.calls.size(), in.size() / 2048);
    // A record without a progress function is simply not called.
    kav_callback silent{};
    EXPECT_EQ(compress(in, 5, nullptr, {}, &silent), out);
}

TEST(Compress999Coding, CodedLengthsMatchTheWrittenInstructions) {
    // Each codable (length, distance, literals) is written as an instruction of
    // exactly the coded length, which reads back as that match when it stands
    // behind that many literals.
    const bytes prefix(50000, 0x33);
    compress_state s{};
    bytes buf(64);
    for (const uint32_t m : {2u, 3u, 4u, 8u, 9u, 10u, 33u, 34u, 288u, 289u, 2048u}) {
        for (const uint32_t d :
             {1u, 4u, 1024u, 1025u, 2048u, 2049u, 3072u, 3073u, 16384u, 16385u, 32768u, 32769u, 49151u}) {
            for (const uint32_t lit : {0u, 1u, 3u, 4u}) {
                const int coded = coded_match_len(m, d, lit);
                if (coded < 0) continue;
                SCOPED_TRACE(testing::Message() << "m " << m << " d " << d << " lit " << lit);
                s.run_before_match = lit;
                uint8_t *end = write_match(s, buf.data(), m, d);
                ASSERT_EQ(end - buf.data(), coded);
                // A far match of 3 bytes with `lit` trailing literals, or with none
                // and then a run of `lit`, then the instruction and the end marker.
                bytes stream = {0x11, (uint8_t)(0x04 | (lit <= 3 ? lit : 0)), 0x00};
                if (lit >= 4) stream.push_back((uint8_t)(lit - 3));
                stream.insert(stream.end(), lit, 0x77);
                stream.insert(stream.end(), buf.data(), end);
                stream.insert(stream.end(), {0x11, 0x00, 0x00});
                const walk_result w = walk_stream(stream, prefix);
                ASSERT_TRUE(w.ok) << w.error;
                const instr &i = w.instrs.back();
                EXPECT_TRUE(is_match(i.kind));
                EXPECT_EQ(i.length, m);
                EXPECT_EQ(i.distance, d);
                EXPECT_EQ(i.lit_before, lit);
            }
        }
    }
}

}  // namespace
