/* KAV1X-999 sliding-window match finder: hash chains over the last 49151
 * input bytes, kept entirely in the caller's work memory. Internal to the
 * library. */
#ifndef KAV1X_WINDOW_H
#define KAV1X_WINDOW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kav1x.h"

namespace kav1x {

inline constexpr uint32_t WINDOW_SIZE = 49151;    // the largest distance the stream can code
inline constexpr uint32_t LOOKAHEAD_SIZE = 2048;  // the longest match
inline constexpr uint32_t THRESHOLD = 1;          // a match must be longer than this
inline constexpr uint32_t RING_SIZE = WINDOW_SIZE + LOOKAHEAD_SIZE;
inline constexpr uint32_t CHAIN_KEYS = 16384;
inline constexpr uint32_t PAIR_KEYS = 65536;
inline constexpr uint16_t PAIR_NONE = 0xFFFF;
inline constexpr uint16_t BEST_NOT_SEARCHED = LOOKAHEAD_SIZE + 1;
inline constexpr uint32_t OFFSETS_BY_LENGTH = 34;

// Word-wide compares may read a few bytes past the mirror; they stay inside the
// record and are clipped to the lookahead before use.
inline constexpr uint32_t RING_SLACK = 16;

/* The compressor's per-call state; the window reads input and reports its
 * result through it. */
struct compress_state {
    uint32_t look;  // bytes in the lookahead from `cur` on; 0 once the input is finished
    uint32_t m_len;
    uint32_t m_off;
    const uint8_t *cur;     // the byte being decided
    const uint8_t *in_pos;  // next byte not yet read into the window
    const uint8_t *in_end;
    uint8_t *out;
    kav_callback *callback;
    uint32_t text_size;
    uint32_t code_size;
    uint32_t next_report;
    uint32_t run_before_match;
};

struct match_window {
    uint32_t window_size;
    uint32_t lookahead_size;
    uint32_t max_chain;  // 0: no limit
    uint32_t nice_length;
    bool keep_offsets_by_length;
    uint32_t m_len;
    uint32_t m_off;
    uint32_t look;  // bytes from `cur_pos` on
    int cur_char;   // -1 once the lookahead is empty
    std::array<uint32_t, OFFSETS_BY_LENGTH> off_by_len;
    compress_state *state;
    uint32_t m_pos;
    std::array<uint32_t, OFFSETS_BY_LENGTH> pos_by_len;  // position + 1, 0 if none
    uint32_t preset_len;
    uint32_t fill_pos;
    uint32_t cur_pos;
    uint32_t remove_pos;
    uint32_t ring_size;
    uint8_t *mirror;
    uint32_t free_nodes;
    uint32_t first_remove_pos;
    // The ring is mirrored by LOOKAHEAD_SIZE bytes so hashes and compares never wrap.
    std::array<uint8_t, RING_SIZE + LOOKAHEAD_SIZE + RING_SLACK> ring;
    std::array<uint16_t, CHAIN_KEYS> chain_head;
    std::array<uint16_t, RING_SIZE> chain_next;
    std::array<uint16_t, RING_SIZE> chain_best;
    std::array<uint16_t, CHAIN_KEYS> chain_len;
    std::array<uint16_t, PAIR_KEYS> pair_head;
};

// The record is placed at the first suitably aligned address of the work area.
static_assert(sizeof(match_window) + alignof(match_window) - 1 <= KAV1X_999_MEM_COMPRESS,
              "the window must fit in the work memory");
static_assert(RING_SIZE < PAIR_NONE, "positions must stay below the empty mark");
static_assert(LOOKAHEAD_SIZE + 1 <= UINT16_MAX, "best lengths are stored in 16 bits");

[[nodiscard]] inline uint32_t window_key3(const uint8_t *b, uint32_t p) {
    const uint32_t x = ((((uint32_t)b[p] << 5) ^ b[p + 1]) << 5) ^ b[p + 2];
    return ((x * 0x9F5Fu) >> 5) & (CHAIN_KEYS - 1);
}

[[nodiscard]] inline uint32_t window_key2(const uint8_t *b, uint32_t p) {
    return b[p] | ((uint32_t)b[p + 1] << 8);
}

// Both keys from one little-endian load of the bytes at p (the ring's slack
// makes the fourth byte readable).
struct window_keys {
    uint32_t key3;
    uint32_t key2;
};

[[nodiscard]] inline window_keys window_keys_at(const uint8_t *b, uint32_t p) {
    uint32_t v;
    std::memcpy(&v, b + p, 4);
    const uint32_t x = ((v & 0xFF) << 10) ^ (((v >> 8) & 0xFF) << 5) ^ ((v >> 16) & 0xFF);
    return {((x * 0x9F5Fu) >> 5) & (CHAIN_KEYS - 1), v & 0xFFFF};
}

// Distance from the current position back to position q.
[[nodiscard]] inline uint32_t window_distance(const match_window *w, uint32_t q) {
    return w->cur_pos > q ? w->cur_pos - q : w->ring_size - (q - w->cur_pos);
}

/* The work area seen as a window: the record starts at the first aligned
 * address, so any KAV1X_999_MEM_COMPRESS bytes will do. */
[[nodiscard]] match_window *window_from_wrkmem(void *wrkmem);

void window_init(match_window *w, compress_state *s, const uint8_t *dict, uint32_t dict_len);
void window_preset(match_window *w, const uint8_t *dict, uint32_t dict_len);
void window_next_byte(match_window *w);
void window_remove(match_window *w);
void window_enter(match_window *w, uint32_t k);
[[nodiscard]] bool window_search_pair(match_window *w);
void window_search(match_window *w, uint32_t node, uint32_t cnt);
void window_find_best(match_window *w);

int match_init(compress_state *s, match_window *w, const uint8_t *dict, uint32_t dict_len, uint32_t flags);
int match_next(compress_state *s, match_window *w, uint32_t this_len, uint32_t skip);

}  // namespace kav1x

#endif
