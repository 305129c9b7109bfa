// Test helpers for the KAV1X streams: a small, independent stream reader that
// checks every bound and lists the instructions (so tests can assert
// properties of the instruction choice, not only the round trip), and
// generators of inputs with matches of every kind.
#ifndef KAV1X_TEST_UTIL_H
#define KAV1X_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kav1x.h"

// An independent decoder for the stream format, seeded generators of test data, and a round-trip
// check of the library's decoders. The walker keeps a read offset, the output so far and a
// three-way state; it needs the state because an instruction byte below 16 means a literal run, a
// tiny match or a post-run match depending on what came just before. It logs runs and matches as
// it decodes, so a test can examine both the bytes and the encoding choices. The generators append
// pieces until they reach the wanted size, then cut to it exactly, and the corpus generator builds
// on the others.
enum class instr_kind { start_run, run, short_match, medium_match, far_match, tiny_match, post_run_match };

struct instr {
    instr_kind kind;
    uint32_t length;        // bytes produced
    uint32_t distance;      // matches only
    uint32_t lit_before;    // literal bytes directly before a match (run or trailing literals)
    uint32_t out_pos;       // output position where the instruction's bytes begin
    uint32_t stream_pos;    // offset of the instruction byte
    // Zero here means that the length came from extension bytes; other values encode length - 2.
    // The other kinds leave it at 0.
    uint32_t length_field;  // the length field of medium and far matches
};

// After a failure, ok stays false, error gives the reason, and instrs and out hold what was
// gathered up to that point.
struct walk_result {
    bool ok = false;
    std::string error;
    std::vector<instr> instrs;
    std::vector<uint8_t> out;  // decoded bytes, without the prefix
};

// Defined by exclusion: a new literal kind added to the enum would count as a match until it is
// listed here.
[[nodiscard]] inline bool is_match(instr_kind k) {
    return k != instr_kind::start_run && k != instr_kind::run;
}

// Decodes `s`; matches may reach into `prefix` (a preset dictionary), which
// is taken as output already produced.
inline walk_result walk_stream(const std::vector<uint8_t> &s, const std::vector<uint8_t> &prefix = {}) {
    walk_result r;
    std::vector<uint8_t> out(prefix);
    const size_t base = prefix.size();
    size_t ip = 0;
    // The reported offset is where reading stopped, which may be past the first byte of the
    // instruction concerned.
    auto fail = [&](const std::string &why) {
        r.error = why + " at stream offset " + std::to_string(ip);
        r.out.assign(out.begin() + (long)base, out.end());
        return r;
    };
    auto byte = [&](uint32_t &v) {
        if (ip >= s.size()) return false;
        v = s[ip++];
        return true;
    };
    // Each zero byte adds 255 and the first nonzero byte ends the number, so 0, 0, 5 gives 515. A
    // medium match with that extension has length 33 + 515 = 548.
    auto extension = [&](uint32_t &e) {
        e = 0;
        uint32_t v;
        for (;;) {
            if (!byte(v)) return false;
            if (v != 0) break;
            e += 255;
        }
        e += v;
        return true;
    };
    auto literals = [&](uint32_t n) {
        // The subtraction cannot wrap, because ip moves only after a bounds check and so never
        // exceeds s.size().
        if (s.size() - ip < n) return false;
        out.insert(out.end(), s.begin() + (long)ip, s.begin() + (long)(ip + n));
        ip += n;
        return true;
    };

    enum { free_state, after_run, after_tail } st = free_state;
    uint32_t lit = 0;
    if (s.empty()) return fail("empty stream");
    // Only the first byte of the stream has this meaning. 20 gives 3 literals and the state that
    // trailing literals leave; 21 gives 4 and the state after a run. A first byte of 17 or less
    // goes to the loop as an ordinary instruction.
    if (s[0] >= 18) {
        const uint32_t n = s[0] - 17u;
        ip = 1;
        r.instrs.push_back({instr_kind::start_run, n, 0, 0, (uint32_t)(out.size() - base), 0, 0});
        if (!literals(n)) return fail("truncated start run");
        lit = n;
        st = n <= 3 ? after_tail : after_run;
    }
    for (;;) {
        const auto at = (uint32_t)ip;
        uint32_t t;
        if (!byte(t)) return fail("no end marker");
        instr in{};
        in.stream_pos = at;
        in.out_pos = (uint32_t)(out.size() - base);
        in.lit_before = lit;
        // Values 1 to 15 give runs of 4 to 18 bytes; 0 starts an extended run of at least 19.
        // Shorter literal groups travel as trailing literals of a match instead.
        if (st == free_state && t < 16) {
            uint32_t n = t + 3;
            if (t == 0) {
                uint32_t e;
                if (!extension(e)) return fail("truncated run length");
                n = 18 + e;
            }
            in.kind = instr_kind::run;
            in.length = n;
            // Logged before its bytes are read, so a truncated run is still in the list.
            r.instrs.push_back(in);
            if (!literals(n)) return fail("truncated run");
            lit = n;
            st = after_run;
            continue;
        }
        uint32_t b;
        if (t >= 64) {
            if (!byte(b)) return fail("truncated short match");
            // Length 3 to 8, distance 1 to 2048. For t = 109 and b = 2, the length is 3 + 1 = 4,
            // the distance is 1 + 3 + 16 = 20, and the low two bits announce 1 trailing literal.
            in.kind = instr_kind::short_match;
            in.length = (t >> 5) + 1;
            in.distance = 1 + ((t >> 2) & 7) + 8 * b;
        } else if (t >= 32) {
            uint32_t f = t & 31;
            in.length_field = f;
            uint32_t n = f + 2;
            if (f == 0) {
                uint32_t e;
                if (!extension(e)) return fail("truncated medium length");
                n = 33 + e;
            }
            uint32_t lo, hi;
            if (!byte(lo) || !byte(hi)) return fail("truncated medium distance");
            in.kind = instr_kind::medium_match;
            in.length = n;
            // The shift drops the two low bits, which hold the trailing literal count, leaving 14
            // bits for distances 1 to 16384.
            in.distance = 1 + ((lo | (hi << 8)) >> 2);
        } else if (t >= 16) {
            uint32_t f = t & 7;
            in.length_field = f;
            uint32_t n = f + 2;
            if (f == 0) {
                uint32_t e;
                if (!extension(e)) return fail("truncated far length");
                n = 9 + e;
            }
            uint32_t lo, hi;
            if (!byte(lo) || !byte(hi)) return fail("truncated far distance");
            // Bit 3 of the instruction adds 16384, so far matches cover 16385 to 49151. A base of
            // zero would mean distance 16384, which the medium form already reaches, so that value
            // is free to serve as the end marker.
            const uint32_t dbase = 16384 * ((t >> 3) & 1) + ((lo | (hi << 8)) >> 2);
            if (dbase == 0) {
                // The marker has to be the last thing in the stream; reaching it is the only way
                // to succeed.
                if (ip != s.size()) return fail("bytes after the end marker");
                r.ok = true;
                r.out.assign(out.begin() + (long)base, out.end());
                return r;
            }
            in.kind = instr_kind::far_match;
            in.length = n;
            in.distance = 16384 + dbase;
        } else if (st == after_tail) {
            if (!byte(b)) return fail("truncated tiny match");
            in.kind = instr_kind::tiny_match;
            in.length = 2;
            in.distance = 1 + (t >> 2) + 4 * b;
        } else {
            // A value below 16 in the free state was taken as a run above, so only the state after
            // a run gets here. Distances are 2049 to 3072, starting just beyond the reach of a
            // short match.
            if (!byte(b)) return fail("truncated post-run match");
            in.kind = instr_kind::post_run_match;
            in.length = 3;
            in.distance = 2049 + (t >> 2) + 4 * b;
        }
        // out still includes the prefix, so a distance may reach back into it.
        if (in.distance > out.size()) return fail("match reaches before the start");
        if (in.distance > 49151) return fail("distance beyond the window");
        // Must go byte by byte: when the distance is smaller than the length, the copy reads bytes
        // it has just written. Distance 1 with length 5 repeats the last byte five times.
        for (uint32_t k = 0; k < in.length; ++k) out.push_back(out[out.size() - in.distance]);
        r.instrs.push_back(in);
        // The count sits in the second-to-last byte of every match form: the instruction byte when
        // one distance byte follows it, the low distance byte in medium and far matches.
        const uint32_t trailing = s[ip - 2] & 3u;
        lit = trailing;
        if (trailing == 0) {
            st = free_state;
        } else {
            // Trailing literals get no entry of their own; they show up as lit_before of the next
            // instruction.
            if (!literals(trailing)) return fail("truncated trailing literals");
            st = after_tail;
        }
    }
}

// Text-like data: words from a small vocabulary, numbers and line breaks.
inline std::vector<uint8_t> make_text(size_t n, uint32_t seed) {
    static const char *const words[] = {"the",    "window", "match", "of",   "a",      "literal",  "run",
                                        "stream", "and",    "to",    "byte", "length", "distance", "chain",
                                        "hash",   "level",  "in",    "is",   "block",  "output"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    while (v.size() < n) {
        const uint32_t r = rng() % 100;
        if (r < 80) {
            // The modulus must equal the number of entries in words.
            for (const char *w = words[rng() % 20]; *w != 0; ++w) v.push_back((uint8_t)*w);
            v.push_back(' ');
        } else if (r < 92) {
            for (uint32_t k = rng() % 6 + 1; k > 0; --k) v.push_back((uint8_t)('0' + rng() % 10));
            v.push_back(' ');
        } else {
            v.push_back('\n');
        }
    }
    // The last piece may overshoot n, so the final word or number can be cut short.
    v.resize(n);
    return v;
}

// Sections of random bytes, text, byte runs, short periods and copies from
// far back, so that every kind of match and run appears.
inline std::vector<uint8_t> make_mixed(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 4096);
    while (v.size() < n) {
        const uint32_t len = rng() % 3000 + 1;
        switch (rng() % 6) {
            case 0:
                for (uint32_t k = 0; k < len; ++k) v.push_back((uint8_t)rng());
                break;
            case 1: {
                const auto t = make_text(len, rng());
                v.insert(v.end(), t.begin(), t.end());
                break;
            }
            case 2:
                v.insert(v.end(), rng() % 300 + 1, (uint8_t)rng());
                break;
            case 3: {
                const uint32_t period = rng() % 5 + 2;
                const size_t start = v.size();
                for (uint32_t k = 0; k < period; ++k) v.push_back((uint8_t)rng());
                // Reads from the growing vector itself, so the first period bytes repeat for len
                // more bytes.
                for (uint32_t k = 0; k < len; ++k) v.push_back(v[start + k]);
                break;
            }
            default: {
                // A copy, with a few changed bytes, from up to 60000 bytes back.
                if (v.size() < 64) break;
                // Distances over 49151 lie outside the format's window, so some of these copies
                // cannot be coded as matches to their source. When back is smaller than len, the
                // copy overlaps itself and repeats.
                const size_t back = rng() % std::min<size_t>(v.size(), 60000) + 1;
                const size_t from = v.size() - back;
                for (uint32_t k = 0; k < len; ++k) {
                    const uint8_t c = v[from + k];
                    v.push_back(rng() % 50 == 0 ? (uint8_t)rng() : c);
                }
                break;
            }
        }
    }
    v.resize(n);
    return v;
}

// Binary-like data: fixed-size records of counters, small numbers, flags and
// padding, the way tables and object files look.
inline std::vector<uint8_t> make_records(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 32);
    // Record sizes are 8, 12, 16, 20 or 24 bytes; the first 8 are the fixed fields written below.
    const uint32_t record = 8 + rng() % 5 * 4;
    uint32_t counter = rng() % 1000;
    while (v.size() < n) {
        counter += 1 + rng() % 3;
        for (int k = 0; k < 4; ++k) v.push_back((uint8_t)(counter >> (8 * k)));
        const uint32_t small = rng() % 300;
        v.push_back((uint8_t)small);
        v.push_back((uint8_t)(small >> 8));
        v.push_back(rng() % 4 == 0 ? 0x80 : 0x00);
        v.push_back((uint8_t)(rng() % 16));
        // Padding is mostly zero, with about one byte in eight drawn at random; 8-byte records
        // have none.
        for (uint32_t k = 8; k < record; ++k) v.push_back(rng() % 8 == 0 ? (uint8_t)rng() : 0);
    }
    v.resize(n);
    return v;
}

// A corpus of sections of every kind above, from a few bytes to tens of
// kilobytes each, so that cuts of it cross from one kind into another.
inline std::vector<uint8_t> make_corpus(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 65536);
    while (v.size() < n) {
        // Powers of two from 2 to 65536, each equally likely, so short sections are as frequent as
        // long ones.
        const size_t len = (size_t)1 << (rng() % 16 + 1);
        const uint32_t s = rng();
        std::vector<uint8_t> part;
        switch (rng() % 5) {
            case 0:
                part = make_text(len, s);
                break;
            case 1:
                part = make_records(len, s);
                break;
            case 2:
                part = make_mixed(len, s);
                break;
            case 3:  // short runs of a few byte values
                while (part.size() < len) part.insert(part.end(), rng() % 12 + 1, (uint8_t)('a' + rng() % 4));
                part.resize(len);
                break;
            default:
                part.resize(len);
                for (auto &c : part) c = (uint8_t)rng();
                break;
        }
        v.insert(v.end(), part.begin(), part.end());
    }
    v.resize(n);
    return v;
}

// Both library decoders must give `expected` back from `stream`.
inline void expect_decodes_to(const std::vector<uint8_t> &stream, const std::vector<uint8_t> &expected) {
    for (const bool safe : {true, false}) {
        std::vector<uint8_t> out(expected.size() + 64, 0xEE);
        // Passes the buffer size in and receives the decoded length, so it is set afresh for each
        // decoder.
        uint32_t out_len = (uint32_t)out.size();
        const int r = safe
                          ? kav1x_decompress_safe(stream.data(), (uint32_t)stream.size(), out.data(), &out_len, nullptr)
                          : kav1x_decompress(stream.data(), (uint32_t)stream.size(), out.data(), &out_len, nullptr);
        // A failed ASSERT leaves only this function: the second decoder is then not run, but the
        // calling test continues.
        ASSERT_EQ(r, KAV_E_OK) << (safe ? "safe" : "fast") << " decoder";
        ASSERT_EQ(out_len, expected.size());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << (safe ? "safe" : "fast");
    }
}

#endif
