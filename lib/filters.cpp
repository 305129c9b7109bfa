#include "filters.h"

namespace kav1x {

namespace {

// Every block starts from a zero state, so blocks stay independent.

void delta1_encode(uint8_t *buf, uint32_t len) {
    uint8_t p = 0;
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t x = buf[i];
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

// b[j] holds the byte n positions back; j walks the ring downwards. A block of n bytes or
// fewer stays as it is.
void delta_n_encode(uint8_t *buf, uint32_t len, uint32_t n) {
    if (len <= n) return;
    uint8_t b[16] = {};
    uint32_t j = n - 1;
    for (uint32_t i = 0; i < len; i++) {
        const auto y = static_cast<uint8_t>(buf[i] - b[j]);
        buf[i] = y;
        b[j] = static_cast<uint8_t>(b[j] + y);
        j = j == 0 ? n - 1 : j - 1;
    }
}

void delta_n_decode(uint8_t *buf, uint32_t len, uint32_t n) {
    if (len <= n) return;
    uint8_t b[16] = {};
    uint32_t j = n - 1;
    for (uint32_t i = 0; i < len; i++) {
        const auto s = static_cast<uint8_t>(buf[i] + b[j]);
        b[j] = s;
        buf[i] = s;
        j = j == 0 ? n - 1 : j - 1;
    }
}

}  // namespace

bool filter_apply(uint8_t *buf, uint32_t len, uint32_t filter, filter_direction dir) {
    if (filter == 0 || len == 0) return true;
    if (filter > 16) return false;
    const bool forward = dir == filter_direction::encode;
    if (filter == 1) {
        if (forward)
            delta1_encode(buf, len);
        else
            delta1_decode(buf, len);
    } else if (forward) {
        delta_n_encode(buf, len, filter);
    } else {
        delta_n_decode(buf, len, filter);
    }
    return true;
}

}  // namespace kav1x
