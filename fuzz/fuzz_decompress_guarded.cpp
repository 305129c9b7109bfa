// The guarded decoder (the one the program uses when checks are off) on arbitrary bytes, with
// the input and the output in heap blocks of exactly their size, so that the address sanitizer
// sees any access outside them. Whatever the stream holds it must stay inside both; when the
// bounds-checking decoder accepts the stream, the guarded one must give the same bytes.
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
    const auto out = exact_block(capacity);
    uint32_t len = capacity;
    const int rc = kav1x_decompress_guarded(in.stream.get(), in.n, out.get(), &len, nullptr);
    if (rc > 0 || len > capacity) std::abort();

    const auto check = exact_block(capacity);
    uint32_t len2 = capacity;
    if (kav1x_decompress_safe(in.stream.get(), in.n, check.get(), &len2, nullptr) == KAV_E_OK) {
        if (rc != KAV_E_OK || len != len2) std::abort();
        if (len && std::memcmp(out.get(), check.get(), len) != 0) std::abort();
    }
    return 0;
}
