/*
 * Replaces each byte by its difference from the byte a fixed distance back, modulo 256, and
 * restores it by adding the differences up again. The header's filter number is that distance: 0
 * leaves the data alone, 1 takes the single-byte loops and 2 to 16 the ring-buffer loops. All work
 * is in place.
 */
#include "container/delta.h"

#include "util/check.h"

// Every block starts from a zero state, so blocks stay independent.

void delta1_encode(uint8_t *buf, uint32_t len) {
    uint8_t p = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint8_t x = buf[i];
        // With input 10, 12, 11 this yields 10, 2, 255; decoding wraps 255 + 12 back to 11.
        buf[i] = static_cast<uint8_t>(x - p);
        p = x;
    }
}

void delta1_decode(uint8_t *buf, uint32_t len) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < len; i++) {
        s = static_cast<uint8_t>(buf[i] + s);
        buf[i] = s;
    }
}

// b[j] holds the byte n positions back; j walks the ring downwards.
void delta_n_encode(uint8_t *buf, uint32_t len, int n) {
    uint8_t b[16];
    KAVP_ASSERT(n > 0 && n <= (int)sizeof(b));
    // The first n bytes are subtracted from zero and so never change, which makes a block this
    // short its own result.
    if (len <= static_cast<uint32_t>(n)) return;
    for (int k = 0; k < n; k++) b[k] = 0;
    int j = n - 1;
    for (uint32_t i = 0; i < len; i++) {
        uint8_t y = static_cast<uint8_t>(buf[i] - b[j]);
        buf[i] = y;
        // Old value plus difference gives back the original byte, which buf[i] no longer holds.
        b[j] = static_cast<uint8_t>(b[j] + y);
        if (--j < 0) j = n - 1;
    }
}

void delta_n_decode(uint8_t *buf, uint32_t len, int n) {
    uint8_t b[16];
    KAVP_ASSERT(n > 0 && n <= (int)sizeof(b));
    if (len <= static_cast<uint32_t>(n)) return;
    for (int k = 0; k < n; k++) b[k] = 0;
    int j = n - 1;
    for (uint32_t i = 0; i < len; i++) {
        uint8_t s = static_cast<uint8_t>(buf[i] + b[j]);
        b[j] = s;
        buf[i] = s;
        if (--j < 0) j = n - 1;
    }
}

bool filter_apply(uint8_t *buf, uint32_t len, const header_rec *h, filter_direction dir) {
    uint32_t f = h->filter;
    if (f == 0 || len == 0) return true;
    bool forward = dir == FILTER_ENCODE;
    if (f == 1) {
        if (forward)
            delta1_encode(buf, len);
        else
            delta1_decode(buf, len);
    } else if (f <= 16) {
        if (forward)
            delta_n_encode(buf, len, static_cast<int>(f));
        else
            delta_n_decode(buf, len, static_cast<int>(f));
    } else {
        return false;
    }
    return true;
}
