// Plain, slow reference forms of the KAV1X fast compressor and the bounds-checking decoder,
// written step by step for clarity rather than speed. The tests and fuzz targets compare the
// library's optimised code against them byte for byte (stream, result code and length).
#ifndef KAVP_TESTS_KAV1X_REFERENCE_H
#define KAVP_TESTS_KAV1X_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kav1x.h"

namespace kav1x_reference {

inline void put_extension(std::vector<uint8_t> &out, uint32_t e) {
    while (e > 255) {
        out.push_back(0);
        e -= 255;
    }
    out.push_back(static_cast<uint8_t>(e));
}

// Literal run of the match loop (n >= 1 bytes at src).
inline void put_run(std::vector<uint8_t> &out, const uint8_t *src, uint32_t n) {
    if (n <= 3) {
        out[out.size() - 2] |= static_cast<uint8_t>(n);
    } else if (n <= 18) {
        out.push_back(static_cast<uint8_t>(n - 3));
    } else {
        out.push_back(0);
        put_extension(out, n - 18);
    }
    out.insert(out.end(), src, src + n);
}

inline void put_match(std::vector<uint8_t> &out, uint32_t n, uint32_t d) {
    uint32_t w;
    if (n <= 8 && d <= 2048) {
        out.push_back(static_cast<uint8_t>(((n - 1) << 5) | (((d - 1) & 7) << 2)));
        out.push_back(static_cast<uint8_t>((d - 1) >> 3));
        return;
    }
    if (d <= 16384) {
        if (n <= 33) {
            out.push_back(static_cast<uint8_t>(32 | (n - 2)));
        } else {
            out.push_back(32);
            put_extension(out, n - 33);
        }
        w = (d - 1) << 2;
    } else {
        const uint32_t h = ((d - 16384) >> 14) & 1;
        if (n <= 8) {
            out.push_back(static_cast<uint8_t>(16 | (h << 3) | (n - 2)));
        } else if (n == 9) {
            out.push_back(static_cast<uint8_t>(16 | (h << 3) | 7));
        } else {
            out.push_back(static_cast<uint8_t>(16 | (h << 3)));
            put_extension(out, n - 9);
        }
        w = ((d - 16384) & 0x3FFF) << 2;
    }
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
}

// The fast compressor with a cleared dictionary of 2^bits entries (bits 14 or 15).
inline std::vector<uint8_t> compress(const uint8_t *in, uint32_t in_len, unsigned bits) {
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t secondary_xor = (1u << (bits - 1)) | 0x1F;
    const int64_t none = -1;
    std::vector<int64_t> dict(size_t{1} << bits, none);  // positions, -1: no position
    std::vector<uint8_t> out;
    size_t a = 0;
    if (in_len > 13) {
        size_t p = 4;
        const size_t limit = in_len - 13;
        for (;;) {
            // key = ((((in[p+3] << 6) ^ in[p+2]) << 5 ^ in[p+1]) << 5) ^ in[p]
            const uint32_t b3 = in[p + 3], b2 = in[p + 2], b1 = in[p + 1], b0 = in[p];
            const uint32_t key = (((((b3 << 6) ^ b2) << 5) ^ b1) << 5) ^ b0;
            uint32_t index = ((key * 33) >> 5) & mask;
            auto usable = [&](int64_t c, uint32_t *dist) {
                if (c < 0) return false;
                const int64_t d = static_cast<int64_t>(p) - c;
                if (d < 1 || d > 49151) return false;
                *dist = static_cast<uint32_t>(d);
                return true;
            };
            auto promising = [&](int64_t c, uint32_t d) { return d <= 2048 || in[c + 3] == in[p + 3]; };
            bool match = false;
            uint32_t d = 0;
            int64_t c = dict[index];
            if (usable(c, &d)) {
                bool compare = promising(c, d);
                if (!compare) {
                    index = (index & 0x7FF) ^ secondary_xor;
                    c = dict[index];
                    compare = usable(c, &d) && promising(c, d);
                }
                match = compare && in[c] == in[p] && in[c + 1] == in[p + 1] && in[c + 2] == in[p + 2];
            }
            dict[index] = static_cast<int64_t>(p);
            if (!match) {
                if (++p >= limit) break;
                continue;
            }
            if (p > a) put_run(out, in + a, static_cast<uint32_t>(p - a));
            uint32_t n = 3;
            while (n < 9 && in[c + n] == in[p + n]) n++;
            if (n == 9) {
                while (p + n < in_len && in[c + n] == in[p + n]) n++;
            }
            put_match(out, n, d);
            p += n;
            a = p;
            if (p >= limit) break;
        }
    }
    const uint32_t t = static_cast<uint32_t>(in_len - a);
    if (t > 0) {
        if (out.empty() && t <= 238) {
            out.push_back(static_cast<uint8_t>(17 + t));
            out.insert(out.end(), in + a, in + in_len);
        } else {
            put_run(out, in + a, t);
        }
    }
    out.push_back(0x11);
    out.push_back(0);
    out.push_back(0);
    return out;
}

struct Decoded {
    int result;
    uint32_t out_len;
    std::vector<uint8_t> out;  // the whole output area, `capacity` bytes
    // How far the output got ahead of the input position: the largest op - ip before a literal
    // copy and op + n - ip before a match of n bytes. Input placed at out + lead or later is
    // never overwritten before it is read.
    int64_t lead = INT64_MIN;
};

// Where the input lies when it shares memory with the output: byte i of the input is output
// position `at` + i (`at` may be negative).
struct InPlace {
    bool on = false;
    int64_t at = 0;
};

// The bounds-checking decoder, byte by byte, into an area of `capacity` bytes filled with
// `fill` beforehand. In place, a literal copy that starts past the input position, or a match
// that would reach it, stops with an output overrun, unless the input is used up or the
// output lies at or past the input's end: the output never overwrites unread input.
inline Decoded decompress_safe(const uint8_t *in, uint32_t in_len, uint32_t capacity, uint8_t fill = 0,
                               InPlace place = {}) {
    enum State { kFree, kAfterRun, kAfterTail };
    Decoded r{KAV_E_OK, 0, std::vector<uint8_t>(capacity, fill)};
    uint64_t ip = 0, op = 0;
    auto need_in = [&](uint64_t k) { return in_len - ip >= k; };
    // Output room for a copy of k bytes whose last written byte ends `reach` bytes past op.
    auto room = [&](uint64_t k, uint64_t reach) {
        const int64_t ahead = static_cast<int64_t>(op + reach) - static_cast<int64_t>(ip);
        r.lead = std::max(r.lead, ahead);
        const bool unread = ip < in_len && static_cast<int64_t>(op) < place.at + in_len;
        return capacity - op >= k && !(place.on && place.at < ahead && unread);
    };
    auto need_out_literals = [&](uint64_t k) { return room(k, 0); };
    auto need_out_match = [&](uint64_t n) { return room(n, n); };
    auto finish = [&](int code) {
        r.result = code;
        r.out_len = static_cast<uint32_t>(op);
        return r;
    };
    // Length extension added to acc; false when the input ends inside it.
    auto extension = [&](uint64_t &acc) {
        if (!need_in(1)) return false;
        while (in[ip] == 0) {
            acc += 255;
            ip++;
            if (!need_in(1)) return false;
        }
        acc += in[ip++];
        return true;
    };
    auto literals = [&](uint64_t k) {
        for (uint64_t i = 0; i < k; i++) r.out[op++] = in[ip++];
    };
    auto copy = [&](uint64_t n, uint64_t d) {
        for (uint64_t i = 0; i < n; i++, op++) r.out[op] = r.out[op - d];
    };

    State state = kFree;
    uint64_t t = 0;
    uint64_t lits = 0;  // trailing literals still to copy
    if (in_len == 0) return finish(KAV_E_EOF_NOT_FOUND);
    if (in[0] >= 18) {
        t = in[ip++] - 17u;
        if (t <= 3) {
            lits = t;
        } else {
            if (!need_out_literals(t)) return finish(KAV_E_OUTPUT_OVERRUN);
            if (!need_in(t + 1)) return finish(KAV_E_INPUT_OVERRUN);
            literals(t);
            state = kAfterRun;
        }
    }
    for (;;) {
        if (lits > 0) {  // trailing literals, then the instruction byte of the after-tail state
            if (!need_out_literals(lits)) return finish(KAV_E_OUTPUT_OVERRUN);
            if (!need_in(lits + 1)) return finish(KAV_E_INPUT_OVERRUN);
            literals(lits);
            lits = 0;
            t = in[ip++];
            if (ip >= in_len) return finish(KAV_E_EOF_NOT_FOUND);
            state = kAfterTail;
        } else if (state == kFree) {
            if (ip >= in_len) return finish(KAV_E_EOF_NOT_FOUND);
            t = in[ip++];
        } else if (state == kAfterRun) {
            t = in[ip++];
        }
        uint64_t n, d;
        if (state == kFree && t < 16) {  // literal run
            if (t == 0) {
                t = 15;
                if (!extension(t)) return finish(KAV_E_INPUT_OVERRUN);
            }
            if (!need_out_literals(t + 3)) return finish(KAV_E_OUTPUT_OVERRUN);
            if (!need_in(t + 4)) return finish(KAV_E_INPUT_OVERRUN);
            literals(t + 3);
            state = kAfterRun;
            continue;
        }
        if (state == kAfterRun && t < 16) {  // post-run match
            if (!need_in(1)) return finish(KAV_E_INPUT_OVERRUN);
            d = 2049 + (t >> 2) + (static_cast<uint64_t>(in[ip++]) << 2);
            n = 3;
        } else if (t >= 64) {  // short match
            if (!need_in(1)) return finish(KAV_E_INPUT_OVERRUN);
            n = (t >> 5) + 1;
            d = 1 + ((t >> 2) & 7) + (static_cast<uint64_t>(in[ip++]) << 3);
        } else if (t >= 32) {  // medium match
            n = t & 31;
            if (n == 0) {
                n = 33;
                if (!extension(n)) return finish(KAV_E_INPUT_OVERRUN);
            } else {
                n += 2;
            }
            if (!need_in(2)) return finish(KAV_E_INPUT_OVERRUN);
            d = 1 + ((in[ip] | (in[ip + 1] << 8)) >> 2);
            ip += 2;
        } else if (t >= 16) {  // far match or end marker
            n = t & 7;
            if (n == 0) {
                n = 9;
                if (!extension(n)) return finish(KAV_E_INPUT_OVERRUN);
            } else {
                n += 2;
            }
            if (!need_in(2)) return finish(KAV_E_INPUT_OVERRUN);
            const uint64_t base = 16384 * ((t >> 3) & 1) + ((in[ip] | (in[ip + 1] << 8)) >> 2);
            ip += 2;
            if (base == 0) {
                return finish(ip == in_len ? KAV_E_OK : ip < in_len ? KAV_E_INPUT_NOT_CONSUMED : KAV_E_INPUT_OVERRUN);
            }
            d = 16384 + base;
        } else {  // tiny match (after-tail state)
            if (!need_in(1)) return finish(KAV_E_INPUT_OVERRUN);
            n = 2;
            d = 1 + (t >> 2) + (static_cast<uint64_t>(in[ip++]) << 2);
        }
        if (op < d) return finish(KAV_E_LOOKBEHIND_OVERRUN);
        if (!need_out_match(n)) return finish(KAV_E_OUTPUT_OVERRUN);
        copy(n, d);
        lits = in[ip - 2] & 3;
        if (lits == 0) state = kFree;
    }
}

}  // namespace kav1x_reference

#endif
