// The guarded decoder (the one the program uses when checks are off) on arbitrary bytes, with
// the input and the output in heap blocks of exactly their size, so that the address sanitizer
// sees any access outside them. Whatever the stream holds it must stay inside both; when the
// bounds-checking decoder accepts the stream, the guarded one must give the same bytes.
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
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
    uint32_t len = capacity;
    const int rc = kav1x_decompress_guarded(in.get(), n, out.get(), &len, nullptr);
    if (rc > 0 || len > capacity) std::abort();

    std::unique_ptr<uint8_t[]> check(new uint8_t[capacity == 0 ? 1 : capacity]);
    uint32_t len2 = capacity;
    if (kav1x_decompress_safe(in.get(), n, check.get(), &len2, nullptr) == KAV_E_OK) {
        if (rc != KAV_E_OK || len != len2) std::abort();
        if (len && std::memcmp(out.get(), check.get(), len) != 0) std::abort();
    }
    return 0;
}
