// KAV1X stream decoders.
//
// One decoding core, instantiated for four decoders:
//  - kav1x_decompress_safe: every read tested against the input end, every write against the
//    output capacity, every match source against the start of the output, in the documented
//    order, so that result code and length are exact. Writes exactly the bytes it reports.
//  - kav1x_decompress_safe_scratch: the same tests and results, but copies may write scratch
//    past their end inside the capacity.
//  - kav1x_decompress_guarded: scratch copies and the same guards, less the end-of-input test
//    after trailing literals, which only decides between two error codes.
//  - kav1x_decompress: no tests at all; the caller vouches for the stream and the output room.
//
// Most instructions take a table-driven path, entered only when the input left and the output
// left are large enough for every test of the instruction to pass; then only the match source
// is tested. Elsewhere the step-by-step path with every test runs.
//
// When the input lies inside the output area (decoding in place), a checked decoder runs its
// in-place form: the output must never reach input not yet read. A write that would is refused
// as an output overrun, before anything is written; the table-driven path is entered only when
// the unread input lies far enough ahead of the output. Scratch writes then also stay below the
// unread input. Buffers that do not overlap take the form without these tests.
//
// Copies read each source byte before writing the destination byte it feeds and proceed in
// increasing address order, so the result equals a byte-by-byte forward copy. Scratch copies
// write at most 28 bytes past the end of a copy (a 4-byte literal run moved as two 16-byte
// pieces), always inside the capacity, and the following output overwrites them.
#include <cstddef>
#include <cstdint>

#include "decode_copy.h"
#include "kav1x.h"

namespace {

using namespace kav1x;

enum class Mode { kFast, kSafe, kScratch, kGuarded };

// Room that makes every test of a match without length extension and of the up to three
// literals after it, or of a literal run of up to 18 bytes, pass: input after the instruction
// byte (two 16-byte literal moves; a match needs 8), and output and distance from the output
// position to the unread input (a match copy of up to 33 + 15 bytes, then a 4-byte literal move).
constexpr size_t kZoneIn = 32;
constexpr size_t kZoneOut = 64;

// Decoding table of the match instructions without length extension, one per decoder state
// (free: 0..15 are literal runs; after-tail: 0..15 are tiny matches; 16..255 are the same in
// every state). With W the little-endian word after the instruction byte t:
//   distance  d = base + (((W & mask) * mul) >> 2): one operand byte b gives base + 8b (short
//             match) or base + 4b (tiny match), two give base + (W >> 2)
//   length    n (0: not handled by the table: literal run or length extension)
//   end       set for far matches with h = 0, whose distance 16384 means the end marker.
// The operand size and the trailing-literal count are taken from t and W themselves.
struct Op {
    uint16_t base;
    uint16_t mask;
    uint8_t mul;
    uint8_t n;
    uint8_t end;
};
static_assert(sizeof(Op) == 8, "one table entry is one 64-bit word");

struct OpTables {
    Op free_state[256];
    Op after_tail[256];
};

constexpr Op make_op(unsigned t, bool after_tail) {
    Op e{};
    if (t >= 64) {  // short match
        e.base = static_cast<uint16_t>(1 + ((t >> 2) & 7));
        e.n = static_cast<uint8_t>((t >> 5) + 1);
        e.mask = 0xFF;
        e.mul = 32;
    } else if (t >= 32) {  // medium match
        e.base = 1;
        e.n = (t & 31) != 0 ? static_cast<uint8_t>((t & 31) + 2) : 0;
        e.mask = 0xFFFC;
        e.mul = 1;
    } else if (t >= 16) {  // far match or end marker
        e.base = static_cast<uint16_t>(16384 + ((t & 8) << 11));
        e.n = (t & 7) != 0 ? static_cast<uint8_t>((t & 7) + 2) : 0;
        e.mask = 0xFFFC;
        e.mul = 1;
        e.end = (t & 8) == 0;
    } else if (after_tail) {  // tiny match
        e.base = static_cast<uint16_t>(1 + (t >> 2));
        e.n = 2;
        e.mask = 0xFF;
        e.mul = 16;
    }
    return e;
}

constexpr OpTables make_op_tables() {
    OpTables tables{};
    for (unsigned t = 0; t < 256; t++) {
        tables.free_state[t] = make_op(t, false);
        tables.after_tail[t] = make_op(t, true);
    }
    return tables;
}

constexpr OpTables kOps = make_op_tables();

// The input position lies at least k bytes past the output position.
[[nodiscard]] inline bool unread_ahead(const uint8_t *ip, const uint8_t *op, size_t k) {
    const uintptr_t i = reinterpret_cast<uintptr_t>(ip), o = reinterpret_cast<uintptr_t>(op);
    return i >= o && i - o >= k;
}

template <Mode kMode, bool kInPlace>
int decode(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len) {
    constexpr bool kChecked = kMode != Mode::kFast;
    constexpr bool kPrecise = kMode == Mode::kSafe || kMode == Mode::kScratch;
    // Scratch writes past a copy, inside the capacity; the safe and the unchecked decoders
    // write exactly the bytes they report.
    constexpr bool kScratch = kMode == Mode::kScratch || kMode == Mode::kGuarded;
    static_assert(kChecked || !kInPlace, "only the checked decoders watch the unread input");
    const uint8_t *ip = in;
    const uint8_t *const ip_end = in + in_len;
    uint8_t *op = out;
    uint8_t *op_end = nullptr;
    if constexpr (kChecked) op_end = out + *out_len;
    *out_len = 0;

    uint64_t t;
    size_t n, d, lits;
    int result;
    const Op *ops;
    // The table-driven path runs while ip and op are at or below these (0: never).
    const uintptr_t ip_zone = in_len >= kZoneIn ? reinterpret_cast<uintptr_t>(ip_end - kZoneIn) : 0;
    const uintptr_t op_zone = kChecked && op_end - out >= static_cast<ptrdiff_t>(kZoneOut)
                                  ? reinterpret_cast<uintptr_t>(op_end - kZoneOut)
                                  : 0;

    // Remaining input and output room. In place, the output must stay below the input not yet
    // read: KAV_AHEAD(k) tells that the unread input starts at least k bytes past op (always
    // true when the buffers do not overlap). A literal copy reads each byte before it writes
    // over it, so it only needs op <= ip; a match needs its whole length below ip. Output at or
    // past the end of the input, or once the input is used up, cannot reach unread input.
#define KAV_IN_LEFT() static_cast<size_t>(ip_end - ip)
#define KAV_OUT_LEFT() static_cast<size_t>(op_end - op)
#define KAV_AHEAD(k) (!kInPlace || unread_ahead(ip, op, k))
#define KAV_UNREAD_BELOW_END() (ip < ip_end && reinterpret_cast<uintptr_t>(op) < reinterpret_cast<uintptr_t>(ip_end))
#define KAV_NEED_IN(k)                                                        \
    do {                                                                      \
        if constexpr (kChecked) {                                             \
            if (KAV_IN_LEFT() < static_cast<uint64_t>(k)) goto input_overrun; \
        }                                                                     \
    } while (0)
#define KAV_NEED_OUT(k)                                                         \
    do {                                                                        \
        if constexpr (kChecked) {                                               \
            if (KAV_OUT_LEFT() < static_cast<uint64_t>(k)) goto output_overrun; \
        }                                                                       \
    } while (0)
    // Output test of a copy of k bytes whose writes end `reach` bytes past op: 0 for literals,
    // which read each byte before writing over it, k for a match. Room in the capacity, and in
    // place no write over unread input.
#define KAV_NEED_OUT_REACHING(k, reach)                                           \
    do {                                                                          \
        KAV_NEED_OUT(k);                                                          \
        if constexpr (kInPlace) {                                                 \
            if (!KAV_AHEAD(reach) && KAV_UNREAD_BELOW_END()) goto output_overrun; \
        }                                                                         \
    } while (0)
#define KAV_NEED_OUT_LITERALS(k) KAV_NEED_OUT_REACHING(k, 0)
#define KAV_NEED_OUT_MATCH(k) KAV_NEED_OUT_REACHING(k, k)
#define KAV_SOURCE_TEST(dist)                                                    \
    do {                                                                         \
        if constexpr (kChecked) {                                                \
            if (static_cast<size_t>(op - out) < (dist)) goto lookbehind_overrun; \
        }                                                                        \
    } while (0)
#define KAV_EXTENSION(acc)  \
    do {                    \
        KAV_NEED_IN(1);     \
        while (*ip == 0) {  \
            (acc) += 255;   \
            ip++;           \
            KAV_NEED_IN(1); \
        }                   \
        (acc) += *ip++;     \
    } while (0)

    if constexpr (kChecked) {
        if (in_len == 0) {
            result = KAV_E_EOF_NOT_FOUND;
            goto stop;
        }
    }
    if (*ip >= 18) {
        t = *ip++ - 17u;
        if (t <= 3) {
            lits = static_cast<size_t>(t);
            goto trailing;
        }
        n = static_cast<size_t>(t);
        KAV_NEED_OUT_LITERALS(n);
        KAV_NEED_IN(n + 1);
        goto copy_run;
    }

    for (;;) {
        // Free state.
        if constexpr (kChecked) {
            if (ip >= ip_end) {
                result = KAV_E_EOF_NOT_FOUND;
                goto stop;
            }
        }
        t = *ip++;
        if (t >= 16) goto match;
    literal_run:
        if (t == 0) {
            t = 15;
            KAV_EXTENSION(t);
        }
        KAV_NEED_OUT_LITERALS(t + 3);
        KAV_NEED_IN(t + 4);
        n = static_cast<size_t>(t) + 3;
    copy_run:
        if (kScratch && n + 16 <= KAV_OUT_LEFT() && n + 16 <= KAV_IN_LEFT() && KAV_AHEAD(16)) {
            copy_wild16(op, ip, n);
        } else {
            copy_exact(op, ip, n);
        }
        op += n;
        ip += n;

        // After-run state.
    after_run:
        t = *ip++;
    after_run_loaded:
        __attribute__((unused));
        if (t < 16) {
            KAV_NEED_IN(1);
            d = 2049 + static_cast<size_t>(t >> 2) + (static_cast<size_t>(*ip++) << 2);
            KAV_SOURCE_TEST(d);
            KAV_NEED_OUT_MATCH(3);
            lits = t & 3u;
            {
                const uint8_t *src = op - d;
                if (kScratch && KAV_OUT_LEFT() >= 4 && KAV_AHEAD(4)) {
                    st32(op, ld32(src));
                } else {
                    op[0] = src[0];
                    op[1] = src[1];
                    op[2] = src[2];
                }
            }
            op += 3;
            goto after_match;
        }

        for (;;) {
        match:
            // t is a match instruction (any state, or after-tail for 0..15).
            ops = kOps.after_tail;
        fast:
            if constexpr (kScratch && !kInPlace) {
                // The scratch decoders apart from their input. Literal runs are told from t
                // alone (below run_limit, which is 16 in the free state and 0 elsewhere), so
                // one table serves every state; length extensions are decoded here too when
                // they fit, and the end marker comes out of the source test as a distance
                // past any output.
                size_t run_limit = 0;
                // After a match: its trailing literals (0..3, moved as one word), then the next
                // instruction byte.
                auto next_instruction = [&] {
                    op += n;
                    st32(op, ld32(ip));
                    op += lits;
                    ip += lits;
                    t = *ip++;
                    run_limit = lits != 0 ? 0 : 16;
                };
                for (;;) {
                    const bool in_zone =
                        reinterpret_cast<uintptr_t>(ip) <= ip_zone && reinterpret_cast<uintptr_t>(op) <= op_zone;
                    if (!in_zone) [[unlikely]]
                        break;
                    if (t < run_limit) {
                        if (t == 0) break;
                        n = static_cast<size_t>(t) + 3;
                        st128(op, ld128(ip));
                        st128(op + 16, ld128(ip + 16));
                        op += n;
                        ip += n;
                        t = *ip++;
                        if (t < 16) goto after_run_loaded;
                        run_limit = 0;
                        continue;
                    }
                    const Op e = kOps.after_tail[t];
                    if (e.n == 0) [[unlikely]] {
                        // Length extension: zero bytes, its last byte, then W; up to 24 bytes
                        // of it keep every read inside the zone.
                        const uint8_t *q = ip;
                        size_t ext = 0;
                        while (*q == 0 && q < ip + 24) {
                            ext += 255;
                            q++;
                        }
                        if (*q == 0) break;
                        n = ext + *q++ + (t >= 32 ? 33 : 9);
                        const uint32_t w = load16(q);
                        d = (t >= 32 ? 1 : 16384 + ((t & 8) << 11)) + (w >> 2);
                        // The end marker, a copy without its room, or one reaching before the
                        // output: the step-by-step path decodes it again from t.
                        if (d == 16384 || n + 20 > KAV_OUT_LEFT() || static_cast<size_t>(op - out) < d) break;
                        lits = w & 3u;
                        ip = q + 2;
                        match_wild(op, d, n);
                        next_instruction();
                        continue;
                    }
                    {
                        const uint32_t w = load16(ip);
                        // For the far matches that may be the end marker (end = 1) a distance
                        // field of 0 gives a distance above 2^32.
                        d = size_t{e.base} + e.end + static_cast<uint32_t>(((w & e.mask) * e.mul >> 2) - e.end);
                        n = e.n;
                        const size_t two = t - 16 < 48;  // medium and far matches have a 2-byte operand
                        lits = (two != 0 ? w : static_cast<uint32_t>(t)) & 3u;
                        ip += 1 + two;
                        if (static_cast<size_t>(op - out) < d) [[unlikely]] {
                            if (d > UINT32_MAX) goto end_marker;
                            goto lookbehind_overrun;
                        }
                        const uint8_t *src = op - d;
                        if (d >= 16) [[likely]] {
                            st128(op, ld128(src));
                            if (n > 16) [[unlikely]] {
                                st128(op + 16, ld128(src + 16));
                                st128(op + 32, ld128(src + 32));
                            }
                        } else {
                            match_wild(op, d, n);
                        }
                    }
                    next_instruction();
                }
                if (t < run_limit) goto literal_run;
                goto match_general;
            }
            // Common case, table-driven: a match without length extension, with room for every
            // test of it and of its trailing literals to pass. Then only the source test
            // remains, copies may write scratch beyond their end, and the trailing literals
            // (0..3) are moved without branching on their count. `ops` is the table of the
            // current state; a free-state literal run leaves through the table too.
            if (!kChecked || (KAV_IN_LEFT() >= kZoneIn && KAV_OUT_LEFT() >= kZoneOut && KAV_AHEAD(kZoneOut))) {
                const Op e = ops[t];
                if (e.n == 0) {
                    if (t - 1 < 15) {
                        // Free-state literal run of 4..18 bytes (an after-tail 0..15 is a tiny
                        // match): the zone has room for two 16-byte moves.
                        n = static_cast<size_t>(t) + 3;
                        if constexpr (kScratch) {
                            st128(op, ld128(ip));
                            st128(op + 16, ld128(ip + 16));
                        } else {
                            copy_exact(op, ip, n);
                        }
                        op += n;
                        ip += n;
                        goto after_run;
                    }
                    if (t < 16) goto literal_run;
                    goto match_general;
                }
                const uint32_t w = load16(ip);
                d = e.base + ((static_cast<size_t>(w & e.mask) * e.mul) >> 2);
                if (d == static_cast<size_t>(e.end) << 14) goto end_marker_far;
                n = e.n;
                // The input position is the decoder's critical path: derive its advance from t
                // and W directly rather than through the table entry.
                {
                    const size_t two = t - 16 < 48;  // medium and far matches have a 2-byte operand
                    lits = (two != 0 ? w : static_cast<uint32_t>(t)) & 3u;
                    ip += 1 + two;
                }
                KAV_SOURCE_TEST(d);
                if constexpr (kScratch) {
                    match_wild(op, d, n);
                    op += n;
                    st32(op, ld32(ip));
                } else {
                    match_short_exact(op, d, n);
                    op += n;
                    if (lits != 0) {
                        const uint32_t v = ld32(ip);
                        op[0] = static_cast<uint8_t>(v);
                        op[lits >> 1] = static_cast<uint8_t>(v >> (8 * (lits >> 1)));
                        op[lits - 1] = static_cast<uint8_t>(v >> (8 * (lits - 1)));
                    }
                }
                op += lits;
                ip += lits;
                t = *ip++;
                ops = lits != 0 ? kOps.after_tail : kOps.free_state;
                goto fast;
            }
            // Out of the zone: the state decides where the exact path takes over.
            if (t < 16 && ops == kOps.free_state) goto literal_run;
        match_general:
            if (t >= 64) {
                KAV_NEED_IN(1);
                n = static_cast<size_t>(t >> 5) + 1;
                d = 1 + static_cast<size_t>((t >> 2) & 7) + (static_cast<size_t>(*ip++) << 3);
            } else if (t >= 32) {
                n = static_cast<size_t>(t & 31);
                if (n == 0) {
                    t = 33;
                    KAV_EXTENSION(t);
                    n = static_cast<size_t>(t);
                } else {
                    n += 2;
                }
                KAV_NEED_IN(2);
                d = 1 + static_cast<size_t>(load16(ip) >> 2);
                ip += 2;
            } else if (t >= 16) {
                n = static_cast<size_t>(t & 7);
                if (n == 0) {
                    uint64_t e = 9;
                    KAV_EXTENSION(e);
                    n = static_cast<size_t>(e);
                } else {
                    n += 2;
                }
                KAV_NEED_IN(2);
                d = static_cast<size_t>((t & 8) << 11) + static_cast<size_t>(load16(ip) >> 2);
                ip += 2;
                if (d == 0) goto end_marker;
                d += 16384;
            } else {
                KAV_NEED_IN(1);
                n = 2;
                d = 1 + static_cast<size_t>(t >> 2) + (static_cast<size_t>(*ip++) << 2);
            }
            KAV_SOURCE_TEST(d);
            KAV_NEED_OUT_MATCH(n);
            // The trailing-literal count is part of the instruction: take it before the copy,
            // which in place may write over the instruction's bytes.
            lits = ip[-2] & 3u;
            if (kScratch && n + 16 <= KAV_OUT_LEFT() && KAV_AHEAD(n + 16)) {
                match_wild(op, d, n);
            } else {
                match_exact(op, d, n);
            }
            op += n;

        after_match:
            if (lits == 0) break;
        trailing:
            KAV_NEED_OUT_LITERALS(lits);
            KAV_NEED_IN(lits + 1);
            if (kScratch && KAV_OUT_LEFT() >= 4 && KAV_IN_LEFT() >= 4 && KAV_AHEAD(4)) {
                st32(op, ld32(ip));
            } else {
                op[0] = ip[0];
                op[lits >> 1] = ip[lits >> 1];
                op[lits - 1] = ip[lits - 1];
            }
            op += lits;
            ip += lits;
            t = *ip++;
            if constexpr (kPrecise) {
                if (ip >= ip_end) {
                    result = KAV_E_EOF_NOT_FOUND;
                    goto stop;
                }
            }
        }
    }

end_marker_far:
    ip += 2;
end_marker:
    if (ip == ip_end) {
        result = KAV_E_OK;
    } else if (reinterpret_cast<uintptr_t>(ip) < reinterpret_cast<uintptr_t>(ip_end)) {
        result = KAV_E_INPUT_NOT_CONSUMED;
    } else {
        result = KAV_E_INPUT_OVERRUN;
    }
    goto stop;
input_overrun:
    __attribute__((unused));
    result = KAV_E_INPUT_OVERRUN;
    goto stop;
output_overrun:
    __attribute__((unused));
    result = KAV_E_OUTPUT_OVERRUN;
    goto stop;
lookbehind_overrun:
    __attribute__((unused));
    result = KAV_E_LOOKBEHIND_OVERRUN;
stop:
    *out_len = static_cast<uint32_t>(op - out);
    return result;

#undef KAV_IN_LEFT
#undef KAV_OUT_LEFT
#undef KAV_AHEAD
#undef KAV_UNREAD_BELOW_END
#undef KAV_NEED_IN
#undef KAV_NEED_OUT
#undef KAV_NEED_OUT_REACHING
#undef KAV_NEED_OUT_LITERALS
#undef KAV_NEED_OUT_MATCH
#undef KAV_SOURCE_TEST
#undef KAV_EXTENSION
}

// True when the input lies (partly) inside out[0, capacity): the decoder then runs its
// in-place form.
[[nodiscard]] bool overlapping(const uint8_t *in, uint32_t in_len, const uint8_t *out, uint32_t capacity) {
    const uintptr_t i = reinterpret_cast<uintptr_t>(in), o = reinterpret_cast<uintptr_t>(out);
    return in_len != 0 && capacity != 0 && i < o + capacity && o < i + in_len;
}

template <Mode kMode>
int decode_checked(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len) {
    if (overlapping(in, in_len, out, *out_len)) return decode<kMode, true>(in, in_len, out, out_len);
    return decode<kMode, false>(in, in_len, out, out_len);
}

}  // namespace

extern "C" int kav1x_decompress_safe(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                                     void *wrkmem) {
    (void)wrkmem;
    return decode_checked<Mode::kSafe>(in, in_len, out, out_len);
}

extern "C" int kav1x_decompress_safe_scratch(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                                             void *wrkmem) {
    (void)wrkmem;
    // Overlapping buffers leave no room for scratch: they get the exact decoder.
    if (overlapping(in, in_len, out, *out_len)) return decode<Mode::kSafe, true>(in, in_len, out, out_len);
    return decode<Mode::kScratch, false>(in, in_len, out, out_len);
}

extern "C" int kav1x_decompress_guarded(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                                        void *wrkmem) {
    (void)wrkmem;
    return decode_checked<Mode::kGuarded>(in, in_len, out, out_len);
}

extern "C" int kav1x_decompress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem) {
    (void)wrkmem;
    return decode<Mode::kFast, false>(in, in_len, out, out_len);
}
