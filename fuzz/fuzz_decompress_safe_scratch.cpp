// The scratch decoder against the safe decoder on arbitrary bytes with an arbitrary capacity:
// the same result code, the same length and the same bytes up to that length, with the input
// and both outputs in heap blocks of exactly their size, so that the address sanitizer sees
// any access outside them.
//
// Input: 3 bytes capacity (little-endian, at most 2^20), then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kav1x.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint32_t capacity = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0xFFFFF;
    data += 3;
    size -= 3;
    if (size > 0x40000) size = 0x40000;
    const auto n = static_cast<uint32_t>(size);

    std::unique_ptr<uint8_t[]> in(new uint8_t[n == 0 ? 1 : n]);
    if (n) std::memcpy(in.get(), data, n);
    std::unique_ptr<uint8_t[]> want(new uint8_t[capacity == 0 ? 1 : capacity]);
    std::unique_ptr<uint8_t[]> got(new uint8_t[capacity == 0 ? 1 : capacity]);
    uint32_t want_len = capacity, got_len = capacity;
    const int want_rc = kav1x_decompress_safe(in.get(), n, want.get(), &want_len, nullptr);
    const int got_rc = kav1x_decompress_safe_scratch(in.get(), n, got.get(), &got_len, nullptr);
    if (got_rc != want_rc || got_len != want_len || got_len > capacity) std::abort();
    if (got_len && std::memcmp(got.get(), want.get(), got_len) != 0) std::abort();
    if (n && std::memcmp(in.get(), data, n) != 0) std::abort();
    return 0;
}
