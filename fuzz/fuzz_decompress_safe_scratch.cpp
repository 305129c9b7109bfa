// The scratch decoder against the safe decoder on arbitrary bytes with an arbitrary capacity:
// the same result code, the same length and the same bytes up to that length, with the input
// and both outputs in heap blocks of exactly their size, so that the address sanitizer sees
// any access outside them.
//
// Input: 3 bytes capacity (little-endian, at most 2^20), then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_decoder_input.h"
#include "kav1x.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DecoderInput in;
    if (!read_decoder_input(data, size, in)) return 0;
    const uint32_t capacity = in.capacity;
    const auto want = exact_block(capacity), got = exact_block(capacity);
    uint32_t want_len = capacity, got_len = capacity;
    const int want_rc = kav1x_decompress_safe(in.stream.get(), in.n, want.get(), &want_len, nullptr);
    const int got_rc = kav1x_decompress_safe_scratch(in.stream.get(), in.n, got.get(), &got_len, nullptr);
    if (got_rc != want_rc || got_len != want_len || got_len > capacity) std::abort();
    if (got_len && std::memcmp(got.get(), want.get(), got_len) != 0) std::abort();
    if (in.n && std::memcmp(in.stream.get(), data + 3, in.n) != 0) std::abort();
    return 0;
}
