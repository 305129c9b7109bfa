// A plain, slow model of the thorough compressor KAV1X-999, written step by step from its
// rules with none of the library's shortcuts (no word-wide compares, no positions cached in
// locals, no combined key loads) and with its own copy of the level table. The tests compare
// the library's streams with it byte for byte, and use it to show that their inputs tell
// every level's parameters apart.
#ifndef KAVP_TESTS_KAV1X_999_MODEL_H
#define KAVP_TESTS_KAV1X_999_MODEL_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kav1x_999_model {

struct level_row {
    int lazy_depth;        // following positions that may be examined for a better match
    uint32_t good_length;  // from this held length on, look-ahead searches get a quarter of the chain budget
    uint32_t max_lazy;     // a match this long is coded at once
    uint32_t max_chain;    // chain entries one search may examine
    uint32_t flags;        // bit 0: keep the nearest offset of every length, prefer a near shorter match
};

inline constexpr std::array<level_row, 9> LEVELS = {{
    {0, 0, 0, 4, 0},
    {0, 0, 0, 8, 0},
    {0, 0, 0, 16, 0},
    {1, 4, 4, 16, 0},
    {1, 8, 16, 32, 0},
    {1, 8, 16, 128, 0},
    {2, 8, 32, 256, 0},
    {2, 32, 128, 2048, 1},
    {2, 2048, 2048, 4096, 1},
}};

inline constexpr uint32_t WINDOW = 49151;    // the farthest distance
inline constexpr uint32_t LOOKAHEAD = 2048;  // the longest match
inline constexpr uint32_t RING = WINDOW + LOOKAHEAD;
inline constexpr uint32_t NOT_SEARCHED = LOOKAHEAD + 1;
inline constexpr uint16_t NO_PAIR = 0xFFFF;

// The match finder and the compressor's view of it, in one record.
struct model {
    const std::vector<uint8_t> &in;
    size_t in_pos = 0;  // next input byte not yet in the ring

    std::vector<uint8_t> ring = std::vector<uint8_t>(RING + LOOKAHEAD + 2, 0);
    std::vector<uint16_t> chain_head = std::vector<uint16_t>(16384, 0);
    std::vector<uint16_t> chain_next = std::vector<uint16_t>(RING, 0);
    std::vector<uint16_t> chain_best = std::vector<uint16_t>(RING, 0);
    std::vector<uint16_t> chain_len = std::vector<uint16_t>(16384, 0);
    std::vector<uint16_t> pair_head = std::vector<uint16_t>(65536, NO_PAIR);
    uint32_t max_chain = 2048;
    uint32_t nice_length = LOOKAHEAD;
    bool keep_offsets = false;
    uint32_t w_m_len = 0, w_m_off = 0, m_pos = 0;
    uint32_t w_look = 0;  // bytes from cur_pos on
    int cur_char = 0;
    std::array<uint32_t, 34> off_by_len{}, pos_by_len{};
    uint32_t fill_pos = 0, cur_pos = 0, remove_pos = 0, free_nodes = WINDOW;

    // The compressor's side: the position being decided and its best match.
    uint32_t look = 0, m_len = 0, m_off = 0;
    size_t cur = 0;

    explicit model(const std::vector<uint8_t> &input) : in(input) {}

    [[nodiscard]] uint32_t key3(uint32_t p) const {
        const uint32_t x = ((((uint32_t)ring[p] << 5) ^ ring[p + 1]) << 5) ^ ring[p + 2];
        return ((x * 0x9F5Fu) >> 5) & 0x3FFF;
    }
    [[nodiscard]] uint32_t key2(uint32_t p) const { return ring[p] | ((uint32_t)ring[p + 1] << 8); }
    [[nodiscard]] uint32_t distance(uint32_t q) const { return cur_pos > q ? cur_pos - q : RING - (q - cur_pos); }
    static uint32_t wrap(uint32_t p) { return p + 1 == RING ? 0 : p + 1; }

    void store(uint32_t pos, uint8_t c) {
        ring[pos] = c;
        if (pos < LOOKAHEAD) ring[RING + pos] = c;
    }

    void init(uint32_t flags) {
        w_look = (uint32_t)std::min<size_t>(LOOKAHEAD, in.size());
        for (uint32_t k = 0; k < w_look; ++k) store(k, in[k]);
        in_pos = w_look;
        fill_pos = w_look;
        cur_pos = 0;
        free_nodes = WINDOW;
        remove_pos = RING - WINDOW;  // the first position removed, 0 - free_nodes on the ring
        keep_offsets = (flags & 1) != 0;
    }

    void next_byte() {
        if (in_pos < in.size()) {
            store(fill_pos, in[in_pos++]);
        } else if (w_look > 0) {
            --w_look;
        }
        fill_pos = wrap(fill_pos);
        cur_pos = wrap(cur_pos);
        remove_pos = wrap(remove_pos);
    }

    void remove_oldest() {
        if (free_nodes > 0) {
            --free_nodes;
            return;
        }
        const uint32_t q = remove_pos;
        chain_len[key3(q)]--;
        if (pair_head[key2(q)] == q) pair_head[key2(q)] = NO_PAIR;
    }

    void enter(uint32_t k) {
        for (; k > 0; --k) {
            remove_oldest();
            const uint32_t key = key3(cur_pos);
            chain_next[cur_pos] = chain_head[key];
            chain_head[key] = (uint16_t)cur_pos;
            chain_best[cur_pos] = NOT_SEARCHED;
            chain_len[key]++;
            pair_head[key2(cur_pos)] = (uint16_t)cur_pos;
            next_byte();
        }
    }

    bool search_pair() {
        const uint32_t q = pair_head[key2(cur_pos)];
        if (q == NO_PAIR) return false;
        if (pos_by_len[2] == 0) pos_by_len[2] = q + 1;
        if (w_m_len < 2) {
            w_m_len = 2;
            m_pos = q;
        }
        return true;
    }

    void search(uint32_t node, uint32_t cnt) {
        uint32_t len = w_m_len;
        const uint32_t p1 = cur_pos;
        uint8_t e = ring[p1 + len - 1];
        for (; cnt > 0; --cnt, node = chain_next[node]) {
            if (ring[node + len - 1] != e || ring[node + len] != ring[p1 + len] || ring[node] != ring[p1] ||
                ring[node + 1] != ring[p1 + 1])
                continue;
            uint32_t i = 3;
            while (i < w_look && ring[p1 + i] == ring[node + i]) ++i;
            if (i < 34 && pos_by_len[i] == 0) pos_by_len[i] = node + 1;
            if (i > len) {
                w_m_len = len = i;
                m_pos = node;
                if (len == w_look || len >= nice_length || len > chain_best[node]) break;
                e = ring[p1 + len - 1];
            }
        }
    }

    void find_best() {
        const uint32_t p = cur_pos;
        const uint32_t key = key3(p);
        const uint32_t node = chain_head[key];
        chain_next[p] = (uint16_t)node;
        uint32_t cnt = chain_len[key];
        chain_len[key]++;
        if (cnt > max_chain && max_chain > 0) cnt = max_chain;
        chain_head[key] = (uint16_t)p;

        cur_char = ring[p];
        const uint32_t start_len = w_m_len;
        if (w_m_len >= w_look) {
            if (w_look == 0) cur_char = -1;
            w_m_off = 0;
            chain_best[p] = NOT_SEARCHED;
        } else {
            if (search_pair() && w_look >= 3) search(node, cnt);
            if (w_m_len > start_len) w_m_off = distance(m_pos);
            chain_best[p] = (uint16_t)w_m_len;
            if (keep_offsets) {
                for (uint32_t i = 2; i < 34; ++i) off_by_len[i] = pos_by_len[i] > 0 ? distance(pos_by_len[i] - 1) : 0;
            }
        }
        remove_oldest();
        pair_head[key2(p)] = (uint16_t)p;
    }

    void next(uint32_t this_len, uint32_t skip) {
        if (skip > 0 && this_len > skip) enter(this_len - skip);
        w_m_len = 1;
        if (keep_offsets) pos_by_len.fill(0);
        find_best();
        m_len = w_m_len;
        m_off = w_m_off;
        next_byte();
        if (cur_char == -1) {
            look = 0;
            m_len = 0;
        } else {
            look = w_look + 1;
        }
        cur = in_pos - look;
    }
};

[[nodiscard]] inline int coded_match_len(uint32_t m, uint32_t d, uint32_t lit) {
    auto zeros = [](uint32_t e) { return (int)((e - 1) / 255); };  // zero bytes of a length extension of e
    if (m < 2) return -1;
    if (m == 2) return d <= 1024 && lit >= 1 && lit <= 3 ? 2 : -1;
    if (m <= 8 && d <= 2048) return 2;
    if (m == 3 && d <= 3072) return lit >= 4 ? 2 : 3;
    if (d <= 16384) return m <= 33 ? 3 : 4 + zeros(m - 33);
    if (d <= 49151) return m <= 9 ? 3 : 4 + zeros(m - 9);
    return -1;
}

[[nodiscard]] inline int lazy_min_gain(int ahead, int lit1, int lit2, int l1, int l2, int l3) {
    int gain = ahead;
    if (lit1 <= 3) {
        if (lit2 > 3) gain += 2;
    } else if (lit1 <= 18) {
        if (lit2 > 18) gain += 1;
    }
    gain += 2 * (l2 - l1);
    if (l3 > 0) gain -= 2 * (ahead - l3);
    return gain < 0 ? 0 : gain;
}

inline void prefer_shorter(const model &w, uint32_t &m, uint32_t &d) {
    const auto &o = w.off_by_len;
    auto usable = [](uint32_t off, uint32_t limit) { return off != 0 && off <= limit; };
    if (m <= 3 || d <= 2048) return;
    if (m >= 4 && m <= 9 && usable(o[m - 1], 2048)) {
        d = o[m - 1];
        m -= 1;
    } else if (d > 16384 && m == 10 && usable(o[8], 2048)) {
        m = 8;
        d = o[8];
    } else if (d > 16384 && m >= 10 && m <= 34 && usable(o[m - 1], 16384)) {
        d = o[m - 1];
        m -= 1;
    }
}

struct writer {
    std::vector<uint8_t> out;
    uint32_t run_before_match = 0;

    void extension(uint32_t e) {
        while (e > 255) {
            out.push_back(0);
            e -= 255;
        }
        out.push_back((uint8_t)e);
    }
    void run(const uint8_t *lits, uint32_t n) {
        if (out.empty() && n <= 238) {
            out.push_back((uint8_t)(17 + n));
        } else if (n <= 3) {
            out[out.size() - 2] |= (uint8_t)n;
        } else if (n <= 18) {
            out.push_back((uint8_t)(n - 3));
        } else {
            out.push_back(0);
            extension(n - 18);
        }
        out.insert(out.end(), lits, lits + n);
    }
    void run_before(const uint8_t *lits, uint32_t lit) {
        run_before_match = lit;
        if (lit > 0) run(lits, lit);
    }
    void word(uint32_t w) {
        out.push_back((uint8_t)w);
        out.push_back((uint8_t)(w >> 8));
    }
    void match(uint32_t m, uint32_t d) {
        if (m == 2) {
            out.push_back((uint8_t)(((d - 1) & 3) << 2));
            out.push_back((uint8_t)((d - 1) >> 2));
        } else if (m <= 8 && d <= 2048) {
            out.push_back((uint8_t)(((m - 1) << 5) | (((d - 1) & 7) << 2)));
            out.push_back((uint8_t)((d - 1) >> 3));
        } else if (m == 3 && d <= 3072 && run_before_match >= 4) {
            out.push_back((uint8_t)(((d - 2049) & 3) << 2));
            out.push_back((uint8_t)((d - 2049) >> 2));
        } else if (d <= 16384) {
            if (m <= 33) {
                out.push_back((uint8_t)(32 | (m - 2)));
            } else {
                out.push_back(32);
                extension(m - 33);
            }
            word((d - 1) << 2);
        } else {
            const uint32_t h = ((d - 16384) >> 14) & 1;
            if (m <= 9) {
                out.push_back((uint8_t)(16 | (h << 3) | (m - 2)));
            } else {
                out.push_back((uint8_t)(16 | (h << 3)));
                extension(m - 9);
            }
            word(((d - 16384) & 0x3FFF) << 2);
        }
    }
};

// The stream of `in` compressed with the parameters of one row.
[[nodiscard]] inline std::vector<uint8_t> compress(const std::vector<uint8_t> &in, const level_row &row) {
    const int lazy_depth = row.lazy_depth;
    const uint32_t good_length = row.good_length, max_lazy = row.max_lazy, max_chain = row.max_chain;
    model w(in);
    writer o;
    w.init(row.flags);
    w.max_chain = max_chain;
    w.next(0, 0);
    size_t lits = 0;  // where the pending literals start
    uint32_t lit = 0;
    while (w.look > 0) {
        uint32_t m = w.m_len, d = w.m_off;
        if (lit == 0) lits = w.cur;
        const bool nothing_written = o.out.empty();
        if (m < 2 || (m == 2 && (d > 1024 || lit == 0 || lit >= 4)) || (m == 2 && nothing_written) ||
            (nothing_written && lit == 0) || (m == 3 && d > 3072 && lit >= 4)) {
            ++lit;
            w.max_chain = max_chain;
            w.next(1, 0);
            continue;
        }
        if (w.keep_offsets) prefer_shorter(w, m, d);

        uint32_t ahead = 0, max_ahead = 0;
        int l1 = 0;
        if (lazy_depth > 0 && m < max_lazy) {
            l1 = coded_match_len(m, d, lit);
            max_ahead = (uint32_t)std::min(lazy_depth, l1 - 1);
        }
        bool later_won = false;
        while (ahead < max_ahead && w.look > m) {
            w.max_chain = m >= good_length ? max_chain / 4 : max_chain;
            w.next(1, 0);
            ++ahead;
            if (w.m_len < m || (w.m_len == m && w.m_off >= d)) continue;
            if (w.keep_offsets) prefer_shorter(w, w.m_len, w.m_off);
            const int l2 = coded_match_len(w.m_len, w.m_off, lit + ahead);
            if (l2 < 0) continue;
            const int l3 = o.out.empty() ? -1 : coded_match_len(ahead, d, lit);
            if ((int64_t)w.m_len >= (int64_t)m + lazy_min_gain((int)ahead, (int)lit, (int)(lit + ahead), l1, l2, l3)) {
                if (l3 > 0) {
                    o.run_before(in.data() + lits, lit);
                    o.match(ahead, d);
                    lit = 0;
                } else {
                    lit += ahead;
                }
                later_won = true;
                break;
            }
        }
        if (later_won) continue;
        o.run_before(in.data() + lits, lit);
        lit = 0;
        o.match(m, d);
        w.max_chain = max_chain;
        w.next(m, 1 + ahead);
    }
    if (lit > 0) o.run(in.data() + lits, lit);
    o.out.insert(o.out.end(), {0x11, 0x00, 0x00});
    return o.out;
}

[[nodiscard]] inline std::vector<uint8_t> compress(const std::vector<uint8_t> &in, int level) {
    return compress(in, LEVELS[(size_t)(level - 1)]);
}

}  // namespace kav1x_999_model

#endif
