// Reversible delta filters applied to each block before compression.
#pragma once

#include <cstdint>

#include "container/header.h"

enum filter_direction { FILTER_ENCODE, FILTER_DECODE };

// Applies the header's filter in place, forward before compression and inverse after decoding;
// false for a filter number above 16 (which only a damaged or foreign header can hold).
[[nodiscard]] bool filter_apply(uint8_t *buf, uint32_t len, const header_rec *h, filter_direction dir);
void delta1_encode(uint8_t *buf, uint32_t len);
void delta1_decode(uint8_t *buf, uint32_t len);
void delta_n_encode(uint8_t *buf, uint32_t len, int n);
void delta_n_decode(uint8_t *buf, uint32_t len, int n);
