// Reversible delta filters applied to each block before compression and undone after
// decoding: every byte becomes its difference from the byte a fixed distance (1..16)
// before it, each block from a zero state.
#pragma once

#include <cstdint>

namespace kav1x {

enum class filter_direction { encode, decode };

// Applies filter `filter` in place, forward before compression and inverse after decoding;
// false for a filter number above 16 (which only a damaged or foreign header holds).
[[nodiscard]] bool filter_apply(uint8_t *buf, uint32_t len, uint32_t filter, filter_direction dir);

}  // namespace kav1x
