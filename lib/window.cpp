/* KAV1X-999 sliding-window match finder. */
#include "window.h"

#include <algorithm>
#include <cstring>

namespace kav1x {

namespace {

// Count of equal bytes of a and b, at most `limit`, comparing from byte `from` on (a count
// below `from` is never returned unless `limit` is). Nothing at or past `limit` is read: the
// bytes past the lookahead may never have been written.
[[nodiscard]] inline uint32_t common_length(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t limit) {
    // A search with just 3 bytes of lookahead ends here: those bytes are already known to be
    // equal.
    if (from >= limit) return limit;
    uint32_t i = from;
    while (i + 8 <= limit) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        const uint64_t diff = x ^ y;
        // In a little-endian load the lowest differing bit lies in the first differing byte. A
        // diff of 0x10000 has 16 trailing zeros, so 16 >> 3 = 2 more bytes are equal.
        if (diff != 0) return i + ((uint32_t)__builtin_ctzll(diff) >> 3);
        i += 8;
    }
    while (i < limit && a[i] == b[i]) i++;
    return i;
}

// Used for equality tests, so byte order does not matter; memcpy allows odd addresses.
[[nodiscard]] inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The first LOOKAHEAD_SIZE bytes are repeated behind the ring, so that a comparison starting near
// its end can read straight on without wrapping. Both copies must change together.
inline void store_ring_byte(match_window *w, uint32_t pos, uint8_t c) {
    w->ring[pos] = c;
    if (pos < LOOKAHEAD_SIZE) w->ring[RING_SIZE + pos] = c;
}

// Puts p at the front of its key's chain, so chains run from newest to oldest. They have no end
// mark: chain_len bounds the walk, and links beyond that count may be stale.
inline void insert_position(match_window *w, uint32_t p) {
    const uint32_t key = window_key3(w->ring.data(), p);
    w->chain_next[p] = w->chain_head[key];
    w->chain_head[key] = (uint16_t)p;
    w->chain_best[p] = BEST_NOT_SEARCHED;
    w->chain_len[key]++;
    w->pair_head[window_key2(w->ring.data(), p)] = (uint16_t)p;
}

}  // namespace

match_window *window_from_wrkmem(void *wrkmem) {
    const auto addr = reinterpret_cast<uintptr_t>(wrkmem);
    // The outer remainder turns a full step into zero: with an alignment of 4, an address
    // remainder of 3 gives a gap of 1, and a remainder of 0 gives 0 instead of 4.
    const uintptr_t gap = (alignof(match_window) - addr % alignof(match_window)) % alignof(match_window);
    return reinterpret_cast<match_window *>(static_cast<uint8_t *>(wrkmem) + gap);
}

void window_preset(match_window *w, const uint8_t *dict, uint32_t dict_len) {
    // Set even without a dictionary, because window_init tests it and the work memory may hold
    // anything.
    w->preset_len = 0;
    if (dict == nullptr || dict_len == 0) return;
    if (dict_len > WINDOW_SIZE) {
        // Keeps the tail of a long dictionary, the part nearest to the input.
        dict += dict_len - WINDOW_SIZE;
        dict_len = WINDOW_SIZE;
    }
    for (uint32_t k = 0; k < dict_len; ++k) store_ring_byte(w, k, dict[k]);
    w->preset_len = dict_len;
    w->fill_pos = dict_len;
}

void window_init(match_window *w, compress_state *s, const uint8_t *dict, uint32_t dict_len) {
    w->window_size = WINDOW_SIZE;
    w->lookahead_size = LOOKAHEAD_SIZE;
    w->max_chain = 2048;
    w->nice_length = LOOKAHEAD_SIZE;
    w->keep_offsets_by_length = false;
    w->ring_size = RING_SIZE;
    w->mirror = w->ring.data() + RING_SIZE;
    w->free_nodes = WINDOW_SIZE;
    w->state = s;

    // Only these two tables are cleared: every other table is read only
    // through entries made in this call.
    w->chain_len.fill(0);
    w->pair_head.fill(PAIR_NONE);

    w->fill_pos = 0;
    // Must follow the reset of fill_pos, which a dictionary moves forward so that the input lands
    // directly behind it in the ring.
    window_preset(w, dict, dict_len);
    w->cur_pos = w->first_remove_pos = w->fill_pos;

    const auto remaining = (uint32_t)(s->in_end - s->in_pos);
    w->look = std::min(LOOKAHEAD_SIZE, remaining);
    for (uint32_t k = 0; k < w->look; ++k) store_ring_byte(w, w->fill_pos + k, s->in_pos[k]);
    s->in_pos += w->look;
    w->fill_pos += w->look;
    if (w->fill_pos == RING_SIZE) w->fill_pos = 0;

    // The keys of the last dictionary positions take in the first input bytes, so the lookahead is
    // loaded first and must hold at least two bytes.
    if (w->look >= 2 && w->preset_len > 0) {
        w->free_nodes = WINDOW_SIZE - w->preset_len;
        w->first_remove_pos = 0;
        for (uint32_t p = 0; p < w->preset_len; ++p) insert_position(w, p);
    }

    // remove_pos starts free_nodes steps behind the oldest entry. Both count one step per position
    // entered, so it reaches that entry just as the free nodes run out.
    const int64_t r = (int64_t)w->first_remove_pos - (int64_t)w->free_nodes;
    w->remove_pos = (uint32_t)(r < 0 ? r + RING_SIZE : r);
}

// While input remains, each byte read replaces the one passed and look stays constant; afterwards
// look shrinks to 0. The ring positions advance in both cases, which keeps their spacing.
void window_next_byte(match_window *w) {
    compress_state *s = w->state;
    if (s->in_pos < s->in_end) {
        store_ring_byte(w, w->fill_pos, *s->in_pos++);
    } else if (w->look > 0) {
        --w->look;
    }
    if (++w->fill_pos == RING_SIZE) w->fill_pos = 0;
    if (++w->cur_pos == RING_SIZE) w->cur_pos = 0;
    if (++w->remove_pos == RING_SIZE) w->remove_pos = 0;
}

void window_remove(match_window *w) {
    if (w->free_nodes > 0) {
        --w->free_nodes;
        return;
    }
    const uint32_t q = w->remove_pos;
    const window_keys keys = window_keys_at(w->ring.data(), q);
    // The oldest position is the last in its chain, so lowering the count drops it without
    // touching a link. The keys are recomputed from the ring, so its bytes must not have been
    // overwritten yet.
    w->chain_len[keys.key3]--;
    // A newer position with the same two bytes may have taken this entry, and must then stay.
    if (w->pair_head[keys.key2] == q) w->pair_head[keys.key2] = PAIR_NONE;
}

// Enters k positions without searching them, as for the inside of a match already chosen. They get
// BEST_NOT_SEARCHED because no best length is known for them.
void window_enter(match_window *w, uint32_t k) {
    // The same steps as remove, insert and read one byte, with the window's
    // positions kept in locals: the byte stores into the ring would otherwise
    // force them to be reloaded from memory at every step.
    compress_state *s = w->state;
    uint8_t *const b = w->ring.data();
    uint32_t cur = w->cur_pos;
    uint32_t rem = w->remove_pos;
    uint32_t fill = w->fill_pos;
    uint32_t free_nodes = w->free_nodes;
    uint32_t look = w->look;
    const uint8_t *in_pos = s->in_pos;
    const uint8_t *const in_end = s->in_end;
    for (; k > 0; --k) {
        // All ring reads come before the table stores, which could alias them.
        const window_keys kc = window_keys_at(b, cur);
        if (free_nodes > 0) {
            --free_nodes;
        } else {
            const window_keys kr = window_keys_at(b, rem);
            w->chain_len[kr.key3]--;
            if (w->pair_head[kr.key2] == rem) w->pair_head[kr.key2] = PAIR_NONE;
        }
        w->chain_next[cur] = w->chain_head[kc.key3];
        w->chain_head[kc.key3] = (uint16_t)cur;
        w->chain_best[cur] = BEST_NOT_SEARCHED;
        w->chain_len[kc.key3]++;
        w->pair_head[kc.key2] = (uint16_t)cur;
        if (in_pos < in_end) {
            const uint8_t c = *in_pos++;
            b[fill] = c;
            if (fill < LOOKAHEAD_SIZE) b[RING_SIZE + fill] = c;
        } else if (look > 0) {
            --look;
        }
        fill = fill + 1 == RING_SIZE ? 0 : fill + 1;
        cur = cur + 1 == RING_SIZE ? 0 : cur + 1;
        rem = rem + 1 == RING_SIZE ? 0 : rem + 1;
    }
    w->cur_pos = cur;
    w->remove_pos = rem;
    w->fill_pos = fill;
    w->free_nodes = free_nodes;
    w->look = look;
    s->in_pos = in_pos;
}

// Finds the latest position with the same two bytes. False also rules out longer matches, since
// those would begin with that pair. pos_by_len stores the position plus 1, leaving 0 for none.
bool window_search_pair(match_window *w) {
    const uint32_t q = w->pair_head[window_key2(w->ring.data(), w->cur_pos)];
    if (q == PAIR_NONE) return false;
    if (w->keep_offsets_by_length && w->pos_by_len[2] == 0) w->pos_by_len[2] = q + 1;
    if (w->m_len < 2) {
        w->m_len = 2;
        w->m_pos = q;
    }
    return true;
}

void window_search(match_window *w, uint32_t node, uint32_t cnt) {
    const uint8_t *b = w->ring.data();
    const uint32_t p1 = w->cur_pos;
    const uint8_t *pp = b + p1;
    const uint32_t look = w->look;
    const uint32_t nice = w->nice_length;
    const uint16_t head2 = load16(pp);
    const bool keep = w->keep_offsets_by_length;
    uint32_t len = w->m_len;
    // The bytes at the best length so far and the one after it tell most
    // candidates apart before anything else is compared.
    uint16_t scan_end = load16(pp + len - 1);

    for (; cnt > 0; --cnt, node = w->chain_next[node]) {
        const uint8_t *np = b + node;
        if (load16(np + len - 1) != scan_end || load16(np) != head2) continue;
        // Equal first two bytes and an equal hash imply an equal third byte.
        const uint32_t i = common_length(pp, np, 3, look);
        // The chain runs from newest to oldest, so the first position recorded for a length is the
        // nearest one met.
        if (keep && i < OFFSETS_BY_LENGTH && w->pos_by_len[i] == 0) w->pos_by_len[i] = node + 1;
        if (i > len) {
            w->m_len = len = i;
            w->m_pos = node;
            // Stops when nothing longer is possible or wanted, or when the match exceeds what node
            // itself found. If node's best was 5 and 8 bytes match here, an older 9-byte match
            // would have shared 8 bytes with node too.
            if (len == look || len >= nice || len > w->chain_best[node]) break;
            scan_end = load16(pp + len - 1);
        }
    }
}

void window_find_best(match_window *w) {
    const uint32_t p = w->cur_pos;
    const window_keys keys = window_keys_at(w->ring.data(), p);
    const uint32_t key = keys.key3;
    const uint32_t node = w->chain_head[key];
    w->chain_next[p] = (uint16_t)node;
    // The count is taken before the current position is added, and the walk starts at the old
    // head, so a position never finds itself. A max_chain of 0 means no limit.
    uint32_t cnt = w->chain_len[key]++;
    if (cnt > w->max_chain && w->max_chain > 0) cnt = w->max_chain;
    w->chain_head[key] = (uint16_t)p;

    w->cur_char = w->ring[p];
    const uint32_t start_len = w->m_len;
    // No match can beat the starting length within so little lookahead. With none left, cur_char
    // of -1 tells match_next that the input is finished.
    if (w->m_len >= w->look) {
        if (w->look == 0) w->cur_char = -1;
        w->m_off = 0;
        w->chain_best[p] = BEST_NOT_SEARCHED;
    } else {
        if (window_search_pair(w) && w->look >= 3) {
            window_search(w, node, cnt);
        }
        // m_off keeps its former value when nothing longer was found, so it must be read together
        // with m_len.
        if (w->m_len > start_len) w->m_off = window_distance(w, w->m_pos);
        w->chain_best[p] = (uint16_t)w->m_len;
        if (w->keep_offsets_by_length) {
            for (uint32_t i = 2; i < OFFSETS_BY_LENGTH; ++i) {
                w->off_by_len[i] = w->pos_by_len[i] > 0 ? window_distance(w, w->pos_by_len[i] - 1) : 0;
            }
        }
    }
    // Removal follows the search, so the oldest position can still be matched. The pair entry is
    // set last: earlier, the search would find the current position itself.
    window_remove(w);
    w->pair_head[keys.key2] = (uint16_t)p;
}

int match_init(compress_state *s, match_window *w, const uint8_t *dict, uint32_t dict_len, uint32_t flags) {
    window_init(w, s, dict, dict_len);
    s->text_size = 0;
    s->code_size = 0;
    s->next_report = 0;
    w->state = s;
    // Follows window_init, which resets this switch to false.
    w->keep_offsets_by_length = (flags & 1) != 0;
    return KAV_E_OK;
}

// skip counts the positions of the coded bytes that earlier calls have already entered. With
// this_len 5 and skip 1, four positions are entered unsearched, text_size grows by 5, and the
// search runs at the byte after the match.
int match_next(compress_state *s, match_window *w, uint32_t this_len, uint32_t skip) {
    if (skip == 0) {
        s->text_size += this_len;
    } else {
        if (this_len > skip) window_enter(w, this_len - skip);
        s->text_size += this_len - skip + 1;
    }
    // A starting length of 1 means that matches count from 2 bytes up.
    w->m_len = 1;
    if (w->keep_offsets_by_length) w->pos_by_len.fill(0);
    window_find_best(w);
    s->m_len = w->m_len;
    s->m_off = w->m_off;
    window_next_byte(w);
    if (w->cur_char == -1) {
        s->look = 0;
        s->m_len = 0;
    } else {
        // window_next_byte has already stepped past the searched byte, so 1 is added back. At the
        // end of input a look of 4 drops to 3, s->look becomes 4 again, and cur points 4 bytes
        // before in_pos.
        s->look = w->look + 1;
    }
    s->cur = s->in_pos - s->look;
    if (s->callback != nullptr && s->callback->progress != nullptr && s->text_size > s->next_report) {
        s->callback->progress(s->callback, s->text_size, s->code_size, 0);
        // Moves by a fixed 1024 whatever the size of the step, with at most one report per call.
        s->next_report += 1024;
    }
    return KAV_E_OK;
}

}  // namespace kav1x
