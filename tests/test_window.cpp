// The sliding-window match finder: set-up, clearing, and the matches it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kav1x_test_util.h"
#include "window.h"

namespace {

using namespace kav1x;

// Bundles the work memory, the state and the input for one search. The window lives inside wrk,
// and the state holds raw pointers into input, so both vectors must keep their buffers while the
// search runs.
struct window_fixture {
    // The 0xAA fill makes match_init work on dirty memory, so a field it wrongly takes for zero
    // can show up. This member has to stay above w, whose initializer reads it.
    std::vector<uint8_t> wrk = std::vector<uint8_t>(KAV1X_999_MEM_COMPRESS, 0xAA);
    compress_state s{};
    match_window *w = window_from_wrkmem(wrk.data());
    std::vector<uint8_t> input;

    // The data is moved into input before the pointers are taken, since they must point into the
    // vector that outlives this call. The last match_next consumes nothing and searches position
    // 0, so a test can read m_len and m_off right after start().
    void start(std::vector<uint8_t> data, uint32_t flags = 0, const std::vector<uint8_t> &dict = {}) {
        input = std::move(data);
        s = compress_state{};
        s.in_pos = input.data();
        s.in_end = input.data() + input.size();
        match_init(&s, w, dict.empty() ? nullptr : dict.data(), (uint32_t)dict.size(), flags);
        // Zero puts no limit on the chain search. It is set after match_init and before the first
        // search.
        w->max_chain = 0;
        match_next(&s, w, 0, 0);
    }
    // The position that m_len and m_off describe, as an index into input.
    [[nodiscard]] size_t pos() const { return (size_t)(s.cur - input.data()); }
    void step() { match_next(&s, w, 1, 0); }
};

// Longest earlier match at p within the window, brute force.
uint32_t longest_match(const std::vector<uint8_t> &v, size_t p) {
    // A match can reach neither past the end of the data nor past the lookahead, so the reference
    // is capped like the finder.
    const size_t limit = std::min<size_t>(v.size() - p, LOOKAHEAD_SIZE);
    uint32_t best = 0;
    // Stopping at p keeps p - d from going below zero, and position 0 yields 0. A distance shorter
    // than the match is fine: the two ranges then overlap, as in a run of one byte.
    for (size_t d = 1; d <= std::min<size_t>(p, WINDOW_SIZE); ++d) {
        uint32_t i = 0;
        while (i < limit && v[p - d + i] == v[p + i]) ++i;
        best = std::max(best, i);
    }
    return best;
}

// Counts the bytes that agree at p and d bytes before it, under the same cap as longest_match. The
// caller must make sure that d is not above p, or the index wraps around.
uint32_t common_prefix(const std::vector<uint8_t> &v, size_t p, size_t d) {
    const size_t limit = std::min<size_t>(v.size() - p, LOOKAHEAD_SIZE);
    uint32_t i = 0;
    while (i < limit && v[p - d + i] == v[p + i]) ++i;
    return i;
}

TEST(WindowKeys, FirstTwoBytesAndHashDetermineTheThird) {
    // The chain search skips comparing the third byte because of this.
    std::vector<uint8_t> b(4);
    for (uint32_t pair = 0; pair < 65536; ++pair) {
        b[0] = (uint8_t)pair;
        b[1] = (uint8_t)(pair >> 8);
        // Starts afresh for each pair: keys may collide between different pairs, but not between
        // two third bytes after the same pair.
        std::vector<bool> seen(CHAIN_KEYS, false);
        for (uint32_t c = 0; c < 256; ++c) {
            b[2] = (uint8_t)c;
            const uint32_t k = window_key3(b.data(), 0);
            ASSERT_FALSE(seen[k]) << "pair " << pair << " third byte " << c;
            // The one-load form used on the hot paths gives the same keys.
            const window_keys both = window_keys_at(b.data(), 0);
            ASSERT_EQ(both.key3, k);
            // The pair key is the two bytes with the first one lowest: 0x34, 0x12 gives 0x1234.
            ASSERT_EQ(both.key2, pair);
            seen[k] = true;
        }
    }
}

// Fills the memory with a known pattern, so that what match_init wrote can be told from what it
// left alone.
TEST(WindowSetup, ClearsOnlyChainLengthsAndPairHeads) {
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS, 0x5C);
    match_window *w = window_from_wrkmem(wrk.data());
    std::vector<uint8_t> data(100, 'x');
    compress_state s{};
    s.in_pos = data.data();
    s.in_end = data.data() + data.size();
    match_init(&s, w, nullptr, 0, 0);
    EXPECT_TRUE(std::all_of(w->chain_len.begin(), w->chain_len.end(), [](uint16_t v) { return v == 0; }));
    // 0xFFFF lies beyond the last ring index, 51198, so it cannot be mistaken for a position.
    EXPECT_TRUE(std::all_of(w->pair_head.begin(), w->pair_head.end(), [](uint16_t v) { return v == 0xFFFF; }));
    // The surviving pattern shows that these three tables are not initialized; code that reads
    // them must not count on zeros.
    EXPECT_TRUE(std::all_of(w->chain_head.begin(), w->chain_head.end(), [](uint16_t v) { return v == 0x5C5C; }));
    EXPECT_TRUE(std::all_of(w->chain_next.begin(), w->chain_next.end(), [](uint16_t v) { return v == 0x5C5C; }));
    EXPECT_TRUE(std::all_of(w->chain_best.begin(), w->chain_best.end(), [](uint16_t v) { return v == 0x5C5C; }));
    EXPECT_EQ(w->look, 100u);
    EXPECT_EQ(w->window_size, 49151u);
    EXPECT_EQ(w->lookahead_size, 2048u);
    // The ring holds the window and the lookahead together: 49151 + 2048 = 51199.
    EXPECT_EQ(w->ring_size, 51199u);
    EXPECT_EQ(w->nice_length, 2048u);
    EXPECT_EQ(w->mirror, w->ring.data() + 51199);
}

// The start is one byte off the allocation's alignment. The window has to be moved up to an
// aligned address and still end within KAV1X_999_MEM_COMPRESS bytes, so that size must include
// room for the shift.
TEST(WindowSetup, WorksInMisalignedWorkMemory) {
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS + 1);
    match_window *w = window_from_wrkmem(wrk.data() + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % alignof(match_window), 0u);
    EXPECT_LE(reinterpret_cast<uint8_t *>(w) + sizeof(match_window), wrk.data() + 1 + KAV1X_999_MEM_COMPRESS);
}

TEST(WindowSearch, EmptyInputFinishesAtOnce) {
    window_fixture f;
    f.start({});
    EXPECT_EQ(f.s.look, 0u);
    EXPECT_EQ(f.s.m_len, 0u);
}

TEST(WindowSearch, OneOrTwoBytesGiveNoMatch) {
    for (const auto &data : {std::vector<uint8_t>{7}, std::vector<uint8_t>{7, 7}}) {
        window_fixture f;
        f.start(data);
        size_t steps = 0;
        while (f.s.look > 0) {
            EXPECT_LT(f.s.m_len, 2u);
            // look counts the current byte too: for two bytes it is 2, then 1, and 0 once
            // everything is consumed, which ends the loops here.
            EXPECT_EQ(f.s.look, data.size() - f.pos());
            f.step();
            ++steps;
        }
        EXPECT_EQ(steps, data.size());
    }
}

TEST(WindowSearch, RepeatedByteMatchesAtDistanceOne) {
    window_fixture f;
    f.start(std::vector<uint8_t>(5000, 0x41));
    EXPECT_LT(f.s.m_len, 2u);  // nothing before the first byte
    f.step();
    while (f.s.look > 0) {
        const size_t remaining = 5000 - f.pos();
        // The length stays at 2048 up to position 2952, then shrinks with the remaining bytes:
        // 2047 at 2953, and 1 at the last byte, where the offset is not checked.
        ASSERT_EQ(f.s.m_len, remaining >= 2 ? std::min<size_t>(remaining, 2048) : 1) << "at " << f.pos();
        if (f.s.m_len >= 2) {
            ASSERT_EQ(f.s.m_off, 1u) << "at " << f.pos();
        }
        f.step();
    }
}

// Every reported match is real and inside the window; with no chain limit a
// match of 2 or 3 bytes is found whenever one exists; with offsets kept, each
// length's distance matches exactly that many bytes.
void check_reported_matches(const std::vector<uint8_t> &data, uint32_t max_chain, bool brute_force) {
    // Steps through the data one position at a time. A failed ASSERT leaves only this function,
    // not the test that called it.
    window_fixture f;
    f.start(data, 1);
    // The search at position 0 has already run without a limit, but nothing precedes it to be
    // found.
    f.w->max_chain = max_chain;
    while (f.s.look > 0) {
        const size_t p = f.pos();
        const uint32_t m = f.s.m_len;
        if (m >= 2) {
            const uint32_t d = f.s.m_off;
            ASSERT_GE(d, 1u);
            ASSERT_LE(d, WINDOW_SIZE);
            ASSERT_LE(d, p);
            ASSERT_LE(m, std::min<size_t>(data.size() - p, 2048));
            ASSERT_GE(common_prefix(data, p, d), m) << "at " << p;
            for (uint32_t i = 2; i < OFFSETS_BY_LENGTH; ++i) {
                const uint32_t od = f.w->off_by_len[i];
                // Zero means that no distance was recorded for this length.
                if (od == 0) continue;
                ASSERT_LE(od, std::min<size_t>(p, WINDOW_SIZE));
                // Length 2 is taken from the pair table, which knows only two bytes.
                if (i == 2) {
                    ASSERT_GE(common_prefix(data, p, od), 2u) << "at " << p;
                } else {
                    ASSERT_EQ(common_prefix(data, p, od), i) << "length " << i << " at " << p;
                }
            }
        }
        if (brute_force) {
            const uint32_t best = longest_match(data, p);
            // Only the thresholds 2 and 3 are compared, so a match of three or more bytes that is
            // shorter than the best one still passes.
            ASSERT_EQ(m >= 2, best >= 2) << "at " << p;
            ASSERT_EQ(m >= 3, best >= 3) << "at " << p;
        }
        f.w->max_chain = max_chain;
        f.step();
    }
}

TEST(WindowSearch, ReportsRealMatchesAndMissesNoShortOnes) {
    std::mt19937 rng(3);
    std::vector<uint8_t> small_alphabet(3000);
    // Four letters give just 16 pairs and 64 triples, so short matches turn up almost everywhere.
    for (auto &c : small_alphabet) c = (uint8_t)('a' + rng() % 4);
    check_reported_matches(small_alphabet, 0, true);
    check_reported_matches(make_text(3000, 4), 0, true);
}

TEST(WindowSearch, WrapsTheRingWithoutReachingTooFar) {
    // Longer than the ring, with copies across the wrap point and near the
    // largest distance.
    auto data = make_mixed(140000, 5);
    // Copies bytes 1849 to 4848 to 51000, exactly 49151 back; the copy crosses the ring's end at
    // position 51199.
    for (size_t k = 0; k < 3000; ++k) data[51000 + k] = data[51000 + k - 49151];
    // Brute force would try up to 49151 distances at each of 140000 positions, so only the
    // reported matches are verified.
    check_reported_matches(data, 64, false);
}

TEST(WindowSearch, FindsTheMatchAtTheLargestDistanceOnly) {
    std::mt19937 rng(6);
    std::vector<uint8_t> data(60000);
    for (auto &c : data) c = (uint8_t)rng();
    for (size_t k = 0; k < 40; ++k) data[55000 + k] = data[55000 + k - 49151];  // reachable
    // The source at 8848 is 49152 back, just outside the window.
    for (size_t k = 0; k < 40; ++k) data[58000 + k] = data[58000 + k - 49152];  // one byte too far
    window_fixture f;
    f.start(data);
    while (f.s.look > 0 && f.pos() < 59000) {
        if (f.pos() == 55000) {
            EXPECT_EQ(f.s.m_len, 40u);
            EXPECT_EQ(f.s.m_off, 49151u);
        }
        if (f.pos() == 58000) {
            // Random bytes repeat pairs, and now and then triples, by chance, so the bound is 4
            // rather than 2.
            EXPECT_LT(f.s.m_len, 4u);
        }
        f.step();
    }
}

TEST(WindowSearch, SkippedPositionsStillServeAsCandidates) {
    // "abcdefgh" is passed over inside a match and must be found later.
    std::vector<uint8_t> data;
    const std::string a = "0123456789abcdefghij0123456789abcdefghijXYZ--abcdefgh";
    data.assign(a.begin(), a.end());
    window_fixture f;
    f.start(data);
    while (f.pos() < 20) f.step();
    ASSERT_EQ(f.s.m_len, 20u);
    // Takes the whole match at 20, covering positions 20 to 39, without stopping at the positions
    // in between.
    match_next(&f.s, f.w, 20, 1);
    while (f.pos() < 45) f.step();
    EXPECT_EQ(f.s.m_len, 8u);
    // The copy at 30 is 15 back from 45; the original at 10 would be 35 back.
    EXPECT_EQ(f.s.m_off, 15u);  // the copy inside the skipped match is nearer than the original
}

TEST(WindowPreset, OnlyTheLast49151BytesOfALongDictionaryCount) {
    std::mt19937 rng(7);
    // One hundred bytes more than the window holds, so the first 100 cannot be reached.
    std::vector<uint8_t> dict(49151 + 100);
    for (auto &c : dict) c = (uint8_t)rng();
    const std::vector<uint8_t> dropped(dict.begin(), dict.begin() + 40);
    // Begins at dictionary index 100, the oldest byte kept. The dictionary counts as lying
    // directly before the input, which puts this byte 49151 back from position 0.
    const std::vector<uint8_t> kept(dict.end() - 49151, dict.end() - 49151 + 40);
    {
        window_fixture f;
        f.start(kept, 0, dict);
        EXPECT_EQ(f.s.m_len, 40u);
        EXPECT_EQ(f.s.m_off, 49151u);
    }
    {
        window_fixture f;
        f.start(dropped, 0, dict);
        // A chance match of two bytes is allowed, as a random dictionary this long holds many of
        // the possible pairs.
        EXPECT_LT(f.s.m_len, 3u);
    }
}

TEST(WindowOffsets, NearestPositionPerLength) {
    // From the last "abcde": "abcX" 9 back matches 3 bytes, "abcdY" 19 back 4,
    // "abcde" 29 back 5.
    const std::string a = "abcde.....abcdY.....abcX.....abcde";
    std::vector<uint8_t> data(a.begin(), a.end());
    window_fixture f;
    // Flag 1 makes the finder keep a distance for each length in off_by_len.
    f.start(data, 1);
    while (f.pos() < data.size() - 5) f.step();
    ASSERT_EQ(f.s.m_len, 5u);
    EXPECT_EQ(f.s.m_off, 29u);
    EXPECT_EQ(f.w->off_by_len[2], 9u);  // length 2 comes from the newest pair, whatever follows
    // "abcX" at 20 is the nearest position matching exactly three bytes from 29; the longer
    // matches are filed under their own lengths.
    EXPECT_EQ(f.w->off_by_len[3], 9u);
    EXPECT_EQ(f.w->off_by_len[4], 19u);
    EXPECT_EQ(f.w->off_by_len[5], 29u);
    // Only five bytes remain, so length 6 is impossible. Position 26 did have a six-byte match, so
    // the zero also shows that distances from earlier searches do not linger.
    EXPECT_EQ(f.w->off_by_len[6], 0u);
}

}  // namespace
