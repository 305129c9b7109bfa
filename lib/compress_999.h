/* KAV1X-999, the thorough compressor: internal entry and the pieces of its
 * instruction choice. */
#ifndef KAV1X_COMPRESS_999_H
#define KAV1X_COMPRESS_999_H

#include <array>
#include <cstdint>

#include "kav1x.h"
#include "window.h"

extern "C" int kav1x_999_compress_internal(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                                           void *wrkmem, const uint8_t *dict, uint32_t dict_len, kav_callback *cb,
                                           int lazy_depth, uint32_t good_length, uint32_t max_lazy,
                                           uint32_t nice_length, uint32_t max_chain, uint32_t flags);

namespace kav1x {

struct level_params {
    int lazy_depth;
    uint32_t good_length;
    uint32_t max_lazy;
    uint32_t max_chain;
    uint32_t flags;
};

inline constexpr std::array<level_params, 9> level_table = {{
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

// Bytes of the instruction coding a match of length m at distance d after
// `lit` literals, or -1 when it cannot be coded.
[[nodiscard]] int coded_match_len(uint32_t m, uint32_t d, uint32_t lit);

// How much longer a match found `ahead` positions later must be to win.
[[nodiscard]] int lazy_min_gain(int ahead, int lit1, int lit2, int l1, int l2, int l3);

// May trade one byte of length for a nearer, cheaper match.
void prefer_shorter_match(const match_window *w, uint32_t &m, uint32_t &d);

// Writers; each returns the new output position.
[[nodiscard]] uint8_t *write_run(const compress_state &s, uint8_t *op, const uint8_t *lits, uint32_t n);
[[nodiscard]] uint8_t *write_run_before_match(compress_state &s, uint8_t *op, const uint8_t *lits, uint32_t lit,
                                              uint32_t m);
[[nodiscard]] uint8_t *write_match(const compress_state &s, uint8_t *op, uint32_t m, uint32_t d);

}  // namespace kav1x

#endif
