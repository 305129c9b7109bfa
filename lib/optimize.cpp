/* KAV1X optimizer: rewrites a stream in place, without changing its length,
 * so that short matches standing between literals become literals. */
#include <cstring>

#include "kav1x.h"

namespace {

// free_state means the next byte below 16 opens a literal run. In after_run the same values mean a
// 3-byte match, and in after_tail, entered after 1 to 3 trailing literals with t already loaded, a
// 2-byte match. Values from 16 up are matches in all three states.
enum class decode_state { free_state, after_run, after_tail };

// Byte-by-byte forward copy, so that short distances repeat their pattern.
inline uint8_t *copy_match(uint8_t *op, uint32_t d, uint32_t n) {
    const uint8_t *src = op - d;
    while (n-- > 0) *op++ = *src++;
    return op;
}

// Advances the caller's ip through the reference and returns the new output position. memcpy
// requires that the stream and the output do not overlap.
inline uint8_t *copy_literals(uint8_t *op, uint8_t *&ip, uint32_t n) {
    std::memcpy(op, ip, n);
    ip += n;
    return op + n;
}

// Moves the `lit` literal bytes after the run mark one byte towards the end and
// makes the freed byte the instruction of one merged run of run_len + 3 bytes.
inline uint8_t *open_merged_run(uint8_t *mark, uint32_t lit, uint32_t run_len) {
    *mark &= (uint8_t)~3u;
    // The literals start at mark + 2, behind the last distance byte, and overlap their new place,
    // hence memmove. Their last byte lands on the first byte of the match instruction being
    // replaced.
    std::memmove(mark + 3, mark + 2, lit);
    mark[2] = (uint8_t)run_len;
    return mark + 2;
}

}  // namespace

// Decodes the stream while looking for short matches whose own bytes, plus the following run's
// instruction byte where runs are merged, are exactly enough to hold the match as literals. The
// decoded text stays the same, so the distances of later matches remain valid.
extern "C" int kav1x_optimize(uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem) {
    (void)wrkmem;
    const uint8_t *const op_end = out + *out_len;  // expected decoded length
    const uint8_t *const ip_end = in + in_len;
    uint8_t *ip = in;
    uint8_t *op = out;

    uint8_t *mark = nullptr;  // the byte that records the literal count `lit`
    uint32_t lit = 0;
    int override_trailing = -1;  // set by the rewrites that fold a match into trailing literals

    auto finish = [&](int result) {
        *out_len = (uint32_t)(op - out);
        return result;
    };

    if (ip >= ip_end) return finish(KAV_E_EOF_NOT_FOUND);

    decode_state st = decode_state::free_state;
    uint32_t t = 0;
    // A first byte of 18 or more holds a literal count plus 17: 21 gives 4 literals. These
    // literals leave mark null, so no rewrite can extend them.
    if (*ip >= 18) {
        const uint32_t n = *ip++ - 17u;
        op = copy_literals(op, ip, n);
        if (n <= 3) {
            t = *ip++;
            if (ip >= ip_end || op > op_end) return finish(KAV_E_EOF_NOT_FOUND);
            st = decode_state::after_tail;
        } else {
            st = decode_state::after_run;
        }
    }

    for (;;) {
        if (st == decode_state::free_state) {
            // KAV_E_EOF_NOT_FOUND also reports output that has passed the expected decoded length.
            if (ip >= ip_end || op > op_end) return finish(KAV_E_EOF_NOT_FOUND);
            t = *ip++;
            if (t < 16) {
                mark = ip - 1;
                uint32_t n = t;
                if (n == 0) {
                    // Zero bytes add 255 each and the first non-zero byte ends the count: after
                    // the instruction, 0 and 5 give 255 + 15 + 5, plus 3, so 278 literals.
                    while (*ip == 0) {
                        n += 255;
                        ++ip;
                    }
                    n += 15u + *ip++;
                }
                n += 3;
                lit = n;
                op = copy_literals(op, ip, n);
                st = decode_state::after_run;
                continue;
            }
        } else if (st == decode_state::after_run) {
            t = *ip++;
            if (t < 16) {  // post-run match: never rewritten
                const uint32_t d = 2049 + (t >> 2) + ((uint32_t)*ip++ << 2);
                op = copy_match(op, d, 3);
                goto after_match;
            }
        }

        {
            uint8_t *const inst = ip - 1;
            uint32_t n;
            uint32_t d;
            bool length_field_one = false;
            if (t >= 64) {
                n = (t >> 5) + 1;
                d = 1 + ((t >> 2) & 7) + ((uint32_t)*ip++ << 3);
            } else if (t >= 32) {
                uint32_t f = t & 31;
                length_field_one = f == 1;
                if (f == 0) {
                    while (*ip == 0) {
                        f += 255;
                        ++ip;
                    }
                    f += 31u + *ip++;
                }
                n = f + 2;
                // The low two bits of this little-endian word count the trailing literals; the
                // upper 14 belong to the distance.
                const uint32_t word = ip[0] | ((uint32_t)ip[1] << 8);
                ip += 2;
                d = 1 + (word >> 2);
            } else if (t >= 16) {
                uint32_t f = t & 7;
                length_field_one = f == 1;
                if (f == 0) {
                    while (*ip == 0) {
                        f += 255;
                        ++ip;
                    }
                    f += 7u + *ip++;
                }
                n = f + 2;
                const uint32_t word = ip[0] | ((uint32_t)ip[1] << 8);
                ip += 2;
                const uint32_t base = (((t >> 3) & 1) << 14) + (word >> 2);
                if (base == 0) {  // end marker
                    *out_len = (uint32_t)(op - out);
                    if (ip == ip_end) return KAV_E_OK;
                    return ip < ip_end ? KAV_E_INPUT_NOT_CONSUMED : KAV_E_INPUT_OVERRUN;
                }
                d = 16384 + base;
            } else {  // tiny match, after trailing literals only
                n = 2;
                d = 1 + (t >> 2) + ((uint32_t)*ip++ << 2);
            }

            // The second-last instruction byte carries the trailing count in every match form: it
            // is t itself in two-byte instructions and the low distance byte in longer ones. A
            // match with literals of its own is left alone.
            const bool own_trailing_zero = (ip[-2] & 3) == 0;
            if (mark != nullptr && own_trailing_zero && ip < ip_end) {
                // Kept in a local because a merge overwrites this byte with match data before the
                // run's length is used.
                const uint32_t next = *ip;
                const bool next_is_match = next >= 16;
                const bool next_is_short_run = next >= 1 && next <= 15;
                uint8_t *produced = op;

                if (t < 16) {
                    // One literal and the two instruction bytes make three trailing literals. The
                    // next instruction must be 16 or more, since a smaller value would change its
                    // meaning after trailing literals.
                    if (lit == 1 && next_is_match) {
                        // The match becomes the 2nd and 3rd trailing literals of the previous match.
                        *mark |= 3;
                        lit = 3;
                        op = copy_match(op, d, 2);
                        std::memcpy(inst, produced, 2);
                        override_trailing = 0;
                        goto after_match;
                    }
                    if (next_is_short_run && lit + 2 + next < 16) {
                        // A run instruction holds its length less 3. With lit 2 and next 4, run is
                        // 8, which means 11 literals: 2 trailing, 2 from the match and 7 from the
                        // old run. The sum must stay below 16 to fit a one-byte instruction.
                        const uint32_t run = lit + 2 + next;
                        mark = open_merged_run(mark, lit, run);
                        op = copy_match(op, d, 2);
                        std::memcpy(inst + 1, produced, 2);
                        lit = run + 3;
                        ++ip;
                        op = copy_literals(op, ip, next + 3);
                        st = decode_state::after_run;
                        continue;
                    }
                } else if (t >= 64 && n == 3) {
                    // lit above 3 shows that mark is a run instruction, which can simply grow. The
                    // two match bytes and the next run's instruction make room for the three
                    // decoded bytes: lit 4 and next 1 give run 8, or 4 + 3 + 4 literals.
                    if (lit > 3 && next_is_short_run && lit + 3 + next < 16) {
                        // Run, match and run become one run under the first run's instruction.
                        const uint32_t run = lit + 3 + next;
                        op = copy_match(op, d, 3);
                        std::memcpy(inst, produced, 3);
                        *mark = (uint8_t)run;
                        lit = run + 3;
                        ++ip;
                        op = copy_literals(op, ip, next + 3);
                        st = decode_state::after_run;
                        continue;
                    }
                } else if (t < 64 && length_field_one) {
                    // A length field of 1 means a 3-byte match in a 3-byte instruction, so its
                    // bytes can become three trailing literals where the previous match had none.
                    if (lit == 0 && next_is_match) {
                        *mark |= 3;
                        lit = 3;
                        op = copy_match(op, d, 3);
                        std::memcpy(inst, produced, 3);
                        override_trailing = 0;
                        goto after_match;
                    }
                    if (lit <= 3 && next_is_short_run && lit + 3 + next < 16) {
                        const uint32_t run = lit + 3 + next;
                        // The three instruction bytes and the old run's instruction give four
                        // bytes: one for the merged instruction, three for the decoded match.
                        mark = open_merged_run(mark, lit, run);
                        op = copy_match(op, d, 3);
                        std::memcpy(inst + 1, produced, 3);
                        lit = run + 3;
                        ++ip;
                        op = copy_literals(op, ip, next + 3);
                        st = decode_state::after_run;
                        continue;
                    }
                }
            }
            op = copy_match(op, d, n);
        }

    after_match : {
        uint32_t trailing;
        // After a fold, ip[-2] holds decoded data instead of a count, and the folded literals are
        // already in the output. mark and lit keep describing the enlarged group, so a later match
        // can still merge with it.
        if (override_trailing >= 0) {
            trailing = (uint32_t)override_trailing;
            override_trailing = -1;
        } else {
            trailing = ip[-2] & 3u;
            lit = trailing;
            mark = ip - 2;
        }
        if (trailing == 0) {
            st = decode_state::free_state;
            continue;
        }
        op = copy_literals(op, ip, trailing);
        // Loaded here because after_tail skips both fetches at the top of the loop.
        t = *ip++;
        if (ip >= ip_end || op > op_end) return finish(KAV_E_EOF_NOT_FOUND);
        st = decode_state::after_tail;
    }
    }
}
