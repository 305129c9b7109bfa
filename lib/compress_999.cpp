/* KAV1X-999: the slow, thorough compressor with nine levels. */
#include "compress_999.h"

#include <algorithm>
#include <cstring>

#include "kav1x.h"
#include "window.h"

namespace kav1x {

namespace {

// Zero bytes that the length extension of e >= 1 needs before its last byte.
[[nodiscard]] constexpr int extension_zeros(uint32_t e) {
    // 255 still fits in one byte, so e = 255 gives 0 zeros, while 256 gives 1.
    return (int)((e - 1) / 255);
}

[[nodiscard]] uint8_t *write_extension(uint8_t *op, uint32_t e) {
    // Each zero byte stands for 255. The strict comparison leaves 1 to 255 for the last byte, so
    // it never looks like another zero: 600 becomes 0, 0, 90.
    while (e > 255) {
        *op++ = 0;
        e -= 255;
    }
    *op++ = (uint8_t)e;
    return op;
}

}  // namespace

// The tests must keep the same order and limits as write_match, or the lazy evaluation weighs
// sizes that are not the ones written. For m = 300 at d = 5000 the extension is 267, which needs
// one zero, so the result is 5.
int coded_match_len(uint32_t m, uint32_t d, uint32_t lit) {
    if (m < 2) return -1;
    if (m == 2) return (d <= 1024 && lit >= 1 && lit <= 3) ? 2 : -1;
    if (m <= 8 && d <= 2048) return 2;
    if (m == 3 && d <= 3072) return lit >= 4 ? 2 : 3;
    if (d <= 16384) return m <= 33 ? 3 : 4 + extension_zeros(m - 33);
    if (d <= WINDOW_SIZE) return m <= 9 ? 3 : 4 + extension_zeros(m - 9);
    return -1;
}

// Extra instruction bytes count double, and so does the header byte needed when the run grows past
// 3 or 18 literals. With ahead = 1, a run going from 3 to 4 and l1 = l2 = 3, the later match must
// be 3 longer.
int lazy_min_gain(int ahead, int lit1, int lit2, int l1, int l2, int l3) {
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

// Relies on off_by_len holding a distance per match length, with 0 for none. Each swap reaches a
// shorter instruction: length 9 at 5000 takes 3 bytes, length 8 within 2048 takes 2. Length 10 may
// drop by two, and 34 is the limit because 33 is the longest that needs no extension at up to
// 16384.
void prefer_shorter_match(const match_window *w, uint32_t &m, uint32_t &d) {
    if (m <= 3 || d <= 2048) return;
    const auto &obl = w->off_by_len;
    if (m >= 4 && m <= 9 && obl[m - 1] != 0 && obl[m - 1] <= 2048) {
        d = obl[m - 1];
        m -= 1;
    } else if (d > 16384 && m == 10 && obl[8] != 0 && obl[8] <= 2048) {
        m = 8;
        d = obl[8];
    } else if (d > 16384 && m >= 10 && m <= 34 && obl[m - 1] != 0 && obl[m - 1] <= 16384) {
        d = obl[m - 1];
        m -= 1;
    }
}

uint8_t *write_run(const compress_state &s, uint8_t *op, const uint8_t *lits, uint32_t n) {
    // The opening run has to be tested first: there is no earlier match, so op[-2] would lie
    // before the buffer. 238 is the limit because 17 + 238 = 255.
    if (op == s.out && n <= 238) {
        *op++ = (uint8_t)(17 + n);
    } else if (n <= 3) {
        op[-2] |= (uint8_t)n;  // trailing literals of the match just written
    } else if (n <= 18) {
        *op++ = (uint8_t)(n - 3);
    } else {
        *op++ = 0;
        op = write_extension(op, n - 18);
    }
    std::memcpy(op, lits, n);
    return op + n;
}

uint8_t *write_run_before_match(compress_state &s, uint8_t *op, const uint8_t *lits, uint32_t lit, uint32_t m) {
    (void)m;
    // Stored even when it is 0, because write_match reads it to choose the post-run form. This
    // call must therefore precede every write_match.
    s.run_before_match = lit;
    return lit > 0 ? write_run(s, op, lits, lit) : op;
}

// Every form leaves the low two bits of its second-to-last byte clear, where write_run later puts
// a count of 1 to 3 literals. Length 2 is handled first, since the next form would give it a first
// byte below 64, in the range of the 32-based form.
uint8_t *write_match(const compress_state &s, uint8_t *op, uint32_t m, uint32_t d) {
    if (m == 2) {  // tiny match, only after 1..3 literals
        *op++ = (uint8_t)(((d - 1) & 3) << 2);
        *op++ = (uint8_t)((d - 1) >> 2);
    } else if (m <= 8 && d <= 2048) {
        *op++ = (uint8_t)(((m - 1) << 5) | (((d - 1) & 7) << 2));
        *op++ = (uint8_t)((d - 1) >> 3);
    } else if (m == 3 && d <= 3072 && s.run_before_match >= 4) {  // post-run match
        *op++ = (uint8_t)(((d - 2049) & 3) << 2);
        *op++ = (uint8_t)((d - 2049) >> 2);
    } else if (d <= 16384) {
        if (m <= 33) {
            *op++ = (uint8_t)(32 | (m - 2));
        } else {
            *op++ = 32;
            op = write_extension(op, m - 33);
        }
        const uint32_t word = (d - 1) << 2;
        *op++ = (uint8_t)word;
        *op++ = (uint8_t)(word >> 8);
    } else {
        // The distance is stored less 16384, its bit 14 in the first byte and the rest in the
        // word: 40000 gives 23616, so h = 1 and 7232 remain.
        const uint32_t h = ((d - 16384) >> 14) & 1;
        if (m <= 9) {
            *op++ = (uint8_t)(16 | (h << 3) | (m - 2));
        } else {
            *op++ = (uint8_t)(16 | (h << 3));
            op = write_extension(op, m - 9);
        }
        const uint32_t word = ((d - 16384) & 0x3FFF) << 2;
        *op++ = (uint8_t)word;
        *op++ = (uint8_t)(word >> 8);
    }
    return op;
}

extern "C" int kav1x_999_compress_internal(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                                           void *wrkmem, const uint8_t *dict, uint32_t dict_len, kav_callback *cb,
                                           int lazy_depth, uint32_t good_length, uint32_t max_lazy,
                                           uint32_t nice_length, uint32_t max_chain, uint32_t flags) {
    if (lazy_depth < 0) lazy_depth = 1;
    if (good_length == 0) good_length = 32;
    if (max_lazy == 0) max_lazy = 32;
    if (max_chain == 0) max_chain = 2048;

    compress_state s{};
    s.in_pos = in;
    s.in_end = in + in_len;
    s.out = out;
    s.callback = cb;
    s.run_before_match = 0;

    match_window *w = window_from_wrkmem(wrkmem);
    const bool keep_offsets = (flags & 1) != 0;

    uint8_t *op = out;
    const uint8_t *lits = in;  // start of the pending literals
    uint32_t lit = 0;

    match_init(&s, w, dict, dict_len, flags);
    w->max_chain = max_chain;
    if (nice_length > 0) w->nice_length = nice_length;
    match_next(&s, w, 0, 0);

    while (s.look > 0) {
        s.code_size = (uint32_t)(op - out);
        uint32_t m = s.m_len;
        uint32_t d = s.m_off;
        // Also needed when a match is found here, because the lazy loop may turn its first bytes
        // into literals.
        if (lit == 0) lits = s.cur;

        const bool nothing_written = op == out;
        // A stream must open with literals, and length 2 can be coded only after 1 to 3 of them.
        // Length 3 beyond 3072 takes 3 bytes, so it saves nothing over extending a run that
        // already has its header.
        const bool literal = m < 2 || (m == 2 && (d > 1024 || lit == 0 || lit >= 4)) || (m == 2 && nothing_written) ||
                             (nothing_written && lit == 0) || (m == 3 && d > 3072 && lit >= 4);
        if (literal) {
            ++lit;
            w->max_chain = max_chain;
            match_next(&s, w, 1, 0);
            continue;
        }

        if (keep_offsets) prefer_shorter_match(w, m, d);

        // Lazy evaluation: a match found a little later may pay more.
        uint32_t ahead = 0;
        uint32_t max_ahead = 0;
        int l1 = 0;
        if (lazy_depth > 0 && m < max_lazy) {
            l1 = coded_match_len(m, d, lit);
            // The clamp keeps an uncodable match (-1) from wrapping to a huge unsigned count. As
            // l1 never exceeds m, ahead stays below m.
            max_ahead = (uint32_t)std::max(0, std::min(lazy_depth, l1 - 1));
        }
        bool later_won = false;
        while (ahead < max_ahead && s.look > m) {
            w->max_chain = m >= good_length ? max_chain / 4 : max_chain;
            match_next(&s, w, 1, 0);
            ++ahead;
            if (s.m_len < m || (s.m_len == m && s.m_off >= d)) continue;
            if (keep_offsets) prefer_shorter_match(w, s.m_len, s.m_off);
            // The skipped bytes would join the pending run, hence lit + ahead.
            const int l2 = coded_match_len(s.m_len, s.m_off, lit + ahead);
            if (l2 < 0) continue;
            // The first bytes of the current match also match at distance d, so they may be coded
            // as a short match instead of literals.
            const int l3 = op == out ? -1 : coded_match_len(ahead, d, lit);
            const int gain = lazy_min_gain((int)ahead, (int)lit, (int)(lit + ahead), l1, l2, l3);
            if ((int64_t)s.m_len >= (int64_t)m + gain) {
                if (l3 > 0) {
                    op = write_run_before_match(s, op, lits, lit, ahead);
                    op = write_match(s, op, ahead, d);
                    lit = 0;
                } else {
                    lit += ahead;
                }
                later_won = true;
                break;
            }
        }
        // The winner stays in s.m_len and s.m_off, and the next round may in turn pass it over for
        // a later one.
        if (later_won) continue;

        op = write_run_before_match(s, op, lits, lit, m);
        lit = 0;
        op = write_match(s, op, m, d);
        w->max_chain = max_chain;
        // The lazy loop has already advanced ahead positions into this match, so they are passed
        // along to be left out.
        match_next(&s, w, m, 1 + ahead);
    }

    // The end marker below has the far form with a zero distance field, meaning 16384. write_match
    // codes that distance in the nearer form, so no match can look like the marker.
    if (lit > 0) op = write_run(s, op, lits, lit);
    *op++ = 0x11;
    *op++ = 0;
    *op++ = 0;
    s.code_size = (uint32_t)(op - out);
    *out_len = s.code_size;
    if (cb != nullptr && cb->progress != nullptr) cb->progress(cb, s.text_size, s.code_size, 0);
    return KAV_E_OK;
}

extern "C" int kav1x_999_compress_level(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                                        void *wrkmem, const uint8_t *dict, uint32_t dict_len, kav_callback *cb,
                                        int level) {
    // Returns before *out_len is written.
    if (level < 1 || level > 9) return KAV_E_ERROR;
    const level_params &p = level_table[(size_t)(level - 1)];
    // A nice_length of 0 keeps the window's own value. Levels 1 to 3 have lazy_depth 0, so the
    // defaults replacing their zero limits have no effect.
    return kav1x_999_compress_internal(in, in_len, out, out_len, wrkmem, dict, dict_len, cb, p.lazy_depth,
                                       p.good_length, p.max_lazy, 0, p.max_chain, p.flags);
}

}  // namespace kav1x
