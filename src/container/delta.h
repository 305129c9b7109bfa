// Reversible delta filters applied to each block before compression.
#pragma once

#include <cstdint>

#include "container/header.h"

void filter_apply(uint8_t *buf, uint32_t len, const header_rec *h);
void delta1_encode(uint8_t *buf, uint32_t len);
void delta1_decode(uint8_t *buf, uint32_t len);
void delta_n_encode(uint8_t *buf, uint32_t len, int n);
void delta_n_decode(uint8_t *buf, uint32_t len, int n);
