// The levels of KAV1X-999 against an independent model of the compressor built from the
// level table: the library's stream must be the model's, byte for byte, at every level. For
// the thorough levels 7, 8 and 9 each parameter of the row has inputs made for it (a match
// exactly as deep in its hash chain as the budget reaches, a held match exactly as long as a
// threshold, a better match exactly as far ahead as the look-ahead goes), and the model
// shows that moving that one parameter by one step changes the stream of its input. A level
// whose search were a little shallower or whose look-ahead stopped a little sooner would
// still round-trip, only pack worse: these tests are what notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kav1x.h"
#include "kav1x_999_model.h"
#include "kav1x_test_util.h"
#include "prng.h"

namespace {

namespace model = kav1x_999_model;
using bytes = std::vector<uint8_t>;

bytes library_stream(const bytes &in, int level) {
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS, 0);
    bytes out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
    uint32_t len = 0;
    EXPECT_EQ(kav1x_999_compress_level(in.data(), (uint32_t)in.size(), out.data(), &len, wrk.data(), nullptr, 0,
                                       nullptr, level),
              KAV_E_OK);
    out.resize(len);
    return out;
}

// ---- inputs made for one parameter each ----

// Random bytes from the lower half of the byte values; the upper half is kept for the bytes
// that must occur nowhere else.
struct builder {
    bytes v;
    prng r;
    explicit builder(uint64_t seed) : r{seed} {}
    void random(size_t n) {
        for (size_t k = 0; k < n; ++k) v.push_back((uint8_t)(r.next() & 0x7F));
    }
    void put(const bytes &b) { v.insert(v.end(), b.begin(), b.end()); }
    void put(std::initializer_list<uint8_t> b) { v.insert(v.end(), b.begin(), b.end()); }
    // A byte of the lower half other than `not_this`.
    uint8_t other(uint8_t not_this) {
        uint8_t c;
        do c = (uint8_t)(r.next() & 0x7F);
        while (c == not_this);
        return c;
    }
    bytes block(size_t n) {
        bytes b;
        for (size_t k = 0; k < n; ++k) b.push_back((uint8_t)(r.next() & 0x7F));
        return b;
    }
};

uint32_t key3(const bytes &v, size_t p) {
    const uint32_t x = (((uint32_t)v[p] << 5 ^ v[p + 1]) << 5) ^ v[p + 2];
    return ((x * 0x9F5Fu) >> 5) & 0x3FFF;
}

// How many positions from `from` up to `to` share the hash chain of the three bytes at `to`:
// the depth, counted from the newest, at which the search from `to` meets position `from`.
size_t chain_depth(const bytes &v, size_t from, size_t to) {
    size_t n = 0;
    for (size_t p = from; p < to; ++p) n += key3(v, p) == key3(v, to);
    return n;
}

constexpr uint8_t X = 0xD1, Y = 0xD2, Z = 0xD3;  // the start of the deep match
constexpr uint8_t LONE = 0xC0;                   // a byte that stands once before the held match

// The search at the target meets the whole match, "XYZ" + tail, `depth` entries down its
// chain, behind decoys "XYZ" + two other bytes and nothing else: with a budget of `depth` it
// finds the whole match, with one entry less only three bytes. The decoys are counted
// exactly; a seed whose random bytes share the chain by chance is passed over.
bytes deep_match(size_t depth, size_t tail) {
    for (uint64_t seed = 1;; ++seed) {
        builder b(seed * 7919 + depth);
        b.random(8);
        const size_t first = b.v.size();
        const bytes t = b.block(tail);
        b.put({X, Y, Z});
        b.put(t);
        b.put({b.other(0)});
        for (size_t k = 1; k < depth; ++k) b.put({X, Y, Z, b.other(t[0]), b.other(0)});
        b.random(8);
        const size_t target = b.v.size();
        b.put({X, Y, Z});
        b.put(t);
        b.put({b.other(b.v[first + 3 + tail])});
        b.random(7);
        if (chain_depth(b.v, first, target) == depth) return b.v;
    }
}

// A match of exactly `held` bytes at the decision point p, and at p + 1 a match of 3 + tail
// bytes that lies `depth` entries down its chain. Whether the look-ahead from p finds it
// depends on whether it searches with the whole chain budget or with a quarter of it.
bytes held_then_deep(size_t held, size_t depth, size_t tail) {
    for (uint64_t seed = 1;; ++seed) {
        builder b(seed * 104729 + held);
        b.random(8);
        const size_t first = b.v.size();
        const bytes t = b.block(tail);
        b.put({X, Y, Z});
        b.put(t);
        b.put({b.other(0)});
        // The newest entry of the chain at p + 1 is the copy of the held match.
        for (size_t k = 2; k < depth; ++k) b.put({X, Y, Z, b.other(t[0]), b.other(0)});
        b.put({LONE, X, Y, Z});
        b.put(bytes(t.begin(), t.begin() + (long)(held - 4)));
        b.put({b.other(t[held - 4])});
        b.random(8);
        const size_t p = b.v.size();
        b.put({LONE, X, Y, Z});
        b.put(t);
        b.put({b.other(b.v[first + 3 + tail])});
        b.random(7);
        if (chain_depth(b.v, first, p + 1) == depth) return b.v;
    }
}

// A match of exactly `held` bytes at p, and `ahead` positions later a match `longer` bytes
// longer, near by. With `far`, the held match lies more than 16384 bytes back, where it
// codes in four bytes and so allows a look-ahead of three positions.
bytes held_then_better(size_t held, size_t ahead, size_t longer, bool far) {
    builder b(held * 31 + ahead);
    const bytes blk = b.block(held + longer + ahead + 8);
    b.random(8);
    auto held_copy = [&] {
        b.put(bytes(blk.begin(), blk.begin() + (long)held));
        b.put({b.other(blk[held])});
    };
    if (far) {
        held_copy();
        b.random(17000);
    }
    // The better match, starting `ahead` bytes into the block.
    b.put({b.other(blk[ahead - 1])});
    b.put(bytes(blk.begin() + (long)ahead, blk.begin() + (long)(ahead + held + longer)));
    b.put({b.other(blk[ahead + held + longer])});
    b.random(4);
    if (!far) held_copy();
    b.random(8);
    b.put(bytes(blk.begin(), blk.begin() + (long)(ahead + held + longer)));
    b.random(8);
    return b.v;
}

// At p a match of the longest length, 2048 bytes, which level 9 codes at once. Were it looked
// ahead of all the same, p + 1 would be searched, with a quarter of the budget that sees only
// decoys, and would keep that 3-byte result as its best, where a position passed over inside
// a match keeps "not searched". The search at q meets p + 1 first, with 10 bytes: it stops
// there when 10 beats that best, and otherwise goes on to 43 bytes deeper in the chain.
bytes longest_held_then_probe() {
    for (uint64_t seed = 1;; ++seed) {
        builder b(seed * 15485863);
        b.random(8);
        const bytes c = b.block(model::LOOKAHEAD - 4);
        bytes d(c.begin(), c.begin() + 7);
        d.push_back(b.other(c[7]));
        const bytes rest = b.block(32);
        d.insert(d.end(), rest.begin(), rest.end());
        const size_t p0 = b.v.size();
        b.put({LONE, X, Y, Z});
        b.put(c);
        b.put({b.other(0)});
        b.random(4);
        const size_t r = b.v.size();
        b.put({X, Y, Z});
        b.put(d);
        const uint8_t after_r = b.other(0);
        b.put({after_r});
        for (size_t k = 0; k < 1500; ++k) b.put({X, Y, Z, b.other(c[0]), b.other(0)});
        b.random(8);
        const size_t p = b.v.size();
        b.put(bytes(b.v.begin() + (long)p0, b.v.begin() + (long)(p0 + model::LOOKAHEAD)));
        b.put({b.other(b.v[p0 + model::LOOKAHEAD])});
        b.random(16);
        const size_t q = b.v.size();
        b.put({X, Y, Z});
        b.put(d);
        b.put({b.other(after_r)});
        b.random(7);
        if (chain_depth(b.v, r, p + 1) > 1024 && chain_depth(b.v, r, q) <= 4096 && chain_depth(b.v, p + 2, q) == 0)
            return b.v;
    }
}

// A 10-byte match further back than 16384 whose first 8 bytes also stand 100 bytes back.
bytes far_match_with_near_prefix() {
    builder b(21);
    b.random(30000);
    for (size_t k = 0; k < 10; ++k) b.v[25000 + k] = b.v[1000 + k];
    for (size_t k = 0; k < 8; ++k) b.v[24900 + k] = b.v[1000 + k];
    return b.v;
}

// ---- the library against the model ----

std::string hex_diff(const bytes &got, const bytes &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
           " were expected, first difference at " + std::to_string(i);
}

TEST(Compress999Levels, EveryLevelWritesTheModelsStreamOnVariedInput) {
    std::vector<bytes> inputs = {make_text(60000, 31), make_mixed(80000, 32), make_records(40000, 33),
                                 make_corpus(120000, 34)};
    for (int level = 1; level <= 9; ++level) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            const bytes want = model::compress(inputs[k], level);
            const bytes got = library_stream(inputs[k], level);
            EXPECT_TRUE(got == want) << "level " << level << ", input " << k << ": " << hex_diff(got, want);
        }
    }
}

// Literal runs of every length up to 24 between copies of every length up to 40 (a few far
// longer) from distances on both sides of each limit of the instruction choice: 1024, 2048,
// 3072, 16384 and the window's end. The look-ahead meets its thresholds here at every count
// of pending literals.
bytes boundary_mix(uint64_t seed, size_t n) {
    prng r{seed};
    static constexpr uint32_t limits[] = {1024, 2048, 3072, 16384, 49151};
    bytes v;
    while (v.size() < n) {
        for (uint64_t k = r.next() % 25; k > 0; --k) v.push_back((uint8_t)r.next());
        const uint64_t pick = r.next() % 8;
        uint32_t d;
        if (pick < 3)
            d = (uint32_t)(r.next() % 8 + 1);
        else if (pick < 7)
            d = limits[r.next() % 5] - 3 + (uint32_t)(r.next() % 7);
        else
            d = (uint32_t)(r.next() % 49151 + 1);
        if (d > v.size()) continue;
        const uint64_t m = r.next() % 16 == 0 ? r.next() % 400 + 41 : r.next() % 39 + 2;
        for (uint64_t k = 0; k < m; ++k) v.push_back(v[v.size() - d]);
    }
    v.resize(n);
    return v;
}

TEST(Compress999Levels, EveryLevelWritesTheModelsStreamAtTheLimitsOfTheInstructionChoice) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        const bytes in = boundary_mix(seed, 60000);
        for (int level = 1; level <= 9; ++level) {
            const bytes want = model::compress(in, level);
            const bytes got = library_stream(in, level);
            EXPECT_TRUE(got == want) << "level " << level << ", seed " << seed << ": " << hex_diff(got, want);
        }
    }
}

// The instruction the stream holds at output position `at`, if one starts there.
const instr *instr_at(const walk_result &w, size_t at) {
    for (const instr &i : w.instrs)
        if (i.out_pos == at) return &i;
    return nullptr;
}

// After `lit` literals a 12-byte match, and one position later a match `k` bytes longer: the
// later one wins when k reaches the minimum gain, which is 1 for a step ahead, plus 2 when
// the step takes the pending literals from 3 to 4 and plus 1 when it takes them from 18 to
// 19 (where their run needs one byte more).
TEST(Compress999Levels, ALaterLongerMatchWinsByTheGainItsPendingLiteralsAsk) {
    for (const uint32_t lit : {0u, 1u, 2u, 3u, 4u, 17u, 18u, 19u}) {
        for (const uint32_t k : {1u, 2u, 3u}) {
            builder b(lit * 8 + k);
            const bytes blk = b.block(12 + k + 2);
            b.random(24);
            b.put({b.other(blk[0])});
            b.put(bytes(blk.begin() + 1, blk.begin() + 13 + k));  // the later match
            b.put({b.other(blk[13 + k])});
            b.random(6);
            b.put(bytes(blk.begin(), blk.begin() + 12));  // the held match
            b.put({b.other(blk[12])});
            b.random(6);
            b.put(bytes(b.v.begin(), b.v.begin() + 24));  // a match that ends where the literals begin
            for (uint32_t i = 0; i < lit; ++i) b.v.push_back((uint8_t)(0xE0 + i));  // bytes seen nowhere else
            const size_t p = b.v.size();
            b.put(blk);
            b.random(8);
            const uint32_t gain = 1 + (lit == 3 ? 2 : 0) + (lit == 18 ? 1 : 0);
            for (int level = 5; level <= 9; ++level) {
                SCOPED_TRACE(testing::Message() << lit << " literals, " << k << " bytes longer, level " << level);
                const bytes want = model::compress(b.v, level);
                const walk_result w = walk_stream(want);
                ASSERT_TRUE(w.ok) << w.error;
                const instr *held = instr_at(w, p), *later = instr_at(w, p + 1);
                if (k >= gain) {
                    ASSERT_TRUE(later != nullptr && is_match(later->kind));
                    EXPECT_EQ(later->length, 12 + k);
                } else {
                    ASSERT_TRUE(held != nullptr && is_match(held->kind));
                    EXPECT_EQ(held->length, 12u);
                }
                const bytes got = library_stream(b.v, level);
                EXPECT_TRUE(got == want) << hex_diff(got, want);
            }
        }
    }
}

// Levels 8 and 9 give up a byte of a far match for a nearer one that codes shorter: a match
// of 4..9 bytes further back than 2048 for one a byte shorter within 2048, a 10-byte match
// further back than 16384 for 8 bytes within 2048, one of 10..34 bytes further back than
// 16384 for one a byte shorter within 16384. Each limit is met exactly and missed by one.
TEST(Compress999Levels, LevelsEightAndNineTakeANearShorterMatchUpToEachLimit) {
    struct pref_case {
        uint32_t m, far, near_len, near;
        bool taken;
    } const cases[] = {
        {6, 5000, 5, 2048, true},     {6, 5000, 5, 2049, false},   {6, 2049, 5, 100, true},
        {6, 2048, 5, 100, false},     {4, 3000, 3, 1000, true},    {9, 5000, 8, 1000, true},
        {10, 5000, 9, 1000, false},   {10, 16385, 8, 2048, true},  {10, 16384, 8, 100, false},
        {10, 20000, 8, 2049, false},  {10, 20000, 9, 16384, true}, {10, 20000, 9, 16385, false},
        {34, 20000, 33, 16384, true}, {35, 20000, 34, 100, false}, {20, 30000, 19, 9000, true},
    };
    for (const pref_case &c : cases) {
        builder b(c.m * 100003 + c.far + c.near);
        const size_t t = c.far + 64;
        b.random(t + c.m + 8);
        const bytes blk = b.block(c.m + 1);
        auto place = [&](size_t at, size_t len) {
            std::copy(blk.begin(), blk.begin() + (long)len, b.v.begin() + (long)at);
            b.v[at + len] = b.other(blk[len]);
            b.v[at - 1] = b.other(b.v[t - 1]);
        };
        for (uint32_t i = 0; i < 4; ++i) b.v[t - 4 + i] = (uint8_t)(0xE0 + i);  // literals before the target
        place(t - c.far, c.m);
        place(t - c.near, c.near_len);
        std::copy(blk.begin(), blk.begin() + c.m, b.v.begin() + (long)t);
        for (int level = 7; level <= 9; ++level) {
            SCOPED_TRACE(testing::Message() << c.m << " bytes " << c.far << " back, " << c.near_len << " bytes "
                                            << c.near << " back, level " << level);
            const bytes want = model::compress(b.v, level);
            const walk_result w = walk_stream(want);
            ASSERT_TRUE(w.ok) << w.error;
            const instr *i = instr_at(w, t);
            ASSERT_TRUE(i != nullptr && is_match(i->kind));
            const bool taken = c.taken && level >= 8;
            EXPECT_EQ(i->length, taken ? c.near_len : c.m);
            EXPECT_EQ(i->distance, taken ? c.near : c.far);
            const bytes got = library_stream(b.v, level);
            EXPECT_TRUE(got == want) << hex_diff(got, want);
        }
    }
}

// One parameter of one level moved by one step, and the input on which that shows.
struct parameter_case {
    int level;
    const char *change;
    model::level_row changed;
    bytes input;
};

std::vector<parameter_case> parameter_cases() {
    std::vector<parameter_case> cases;
    for (int level = 7; level <= 9; ++level) {
        const model::level_row row = model::LEVELS[(size_t)(level - 1)];
        auto with = [&](auto edit) {
            model::level_row r = row;
            edit(r);
            return r;
        };
        const uint32_t n = row.max_chain, g = row.good_length, z = row.max_lazy;
        cases.push_back({level, "max_chain - 1", with([](auto &r) { r.max_chain -= 1; }), deep_match(n, 30)});
        cases.push_back({level, "max_chain + 1", with([](auto &r) { r.max_chain += 1; }), deep_match(n + 1, 30)});
        // The deep match lies beyond a quarter of the budget and within the whole of it.
        const size_t quarter_deep = n / 4 + n / 2;
        if (g < model::LOOKAHEAD) {
            cases.push_back({level, "good_length + 1", with([](auto &r) { r.good_length += 1; }),
                             held_then_deep(g, quarter_deep, g + 30)});
        }
        cases.push_back({level, "good_length - 1", with([](auto &r) { r.good_length -= 1; }),
                         held_then_deep(g - 1, quarter_deep, g < model::LOOKAHEAD ? g + 30 : model::LOOKAHEAD - 3)});
        if (z < model::LOOKAHEAD) {
            cases.push_back(
                {level, "max_lazy + 1", with([](auto &r) { r.max_lazy += 1; }), held_then_better(z, 1, 30, false)});
            cases.push_back(
                {level, "max_lazy - 1", with([](auto &r) { r.max_lazy -= 1; }), held_then_better(z - 1, 1, 30, false)});
        } else {
            // The longest match is also the look-ahead limit: one byte less still looks ahead,
            // one more looks ahead from a match that nothing can beat.
            cases.push_back({level, "max_lazy - 1", with([](auto &r) { r.max_lazy -= 1; }),
                             held_then_deep(z - 1, quarter_deep, model::LOOKAHEAD - 3)});
            cases.push_back({level, "max_lazy + 1", with([](auto &r) { r.max_lazy += 1; }), longest_held_then_probe()});
        }
        cases.push_back(
            {level, "lazy_depth - 1", with([](auto &r) { r.lazy_depth -= 1; }), held_then_better(12, 2, 30, false)});
        cases.push_back(
            {level, "lazy_depth + 1", with([](auto &r) { r.lazy_depth += 1; }), held_then_better(12, 3, 30, true)});
        cases.push_back({level, "flags bit 0", with([](auto &r) { r.flags ^= 1; }), far_match_with_near_prefix()});
    }
    return cases;
}

// At levels 7, 8 and 9 every parameter of the row decides the stream of an input made for
// it: the model with that one parameter moved writes another stream, and the library writes
// the model's. (Level 9's good_length raised by one is the one step no input can show: its
// held matches reach it only at the longest length, where no look-ahead is made at all.)
TEST(Compress999Levels, EachParameterOfTheThoroughLevelsShowsInItsStream) {
    for (const parameter_case &c : parameter_cases()) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.change);
        const bytes want = model::compress(c.input, c.level);
        ASSERT_FALSE(model::compress(c.input, c.changed) == want) << "the input does not tell the change";
        const bytes got = library_stream(c.input, c.level);
        EXPECT_TRUE(got == want) << hex_diff(got, want);
        expect_decodes_to(got, c.input);
    }
}

}  // namespace
