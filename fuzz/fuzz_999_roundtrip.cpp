// Arbitrary input, compressed by KAV1X-999 at a level taken from its first
// byte, optimized in place, must come back from both decoders unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kav1x.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int level = data[0] % 9 + 1;
    const bool optimize = (data[0] / 9) % 2 == 0;
    ++data;
    --size;
    if (size > 0x40000) size = 0x40000;  // one block, as the program compresses
    const auto n = (uint32_t)size;

    // Work memory keeps whatever earlier runs left in it: its content must not matter.
    static std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    std::vector<uint8_t> stream(KAV1X_MAX_COMPRESSED_SIZE(n));
    uint32_t len = 0;
    if (kav1x_999_compress_level(data, n, stream.data(), &len, wrk.data(), nullptr, 0, nullptr, level) != KAV_E_OK)
        std::abort();
    if (len > stream.size()) std::abort();
    stream.resize(len);

    if (optimize) {
        std::vector<uint8_t> scratch(n);
        uint32_t m = n;
        if (kav1x_optimize(stream.data(), len, scratch.data(), &m, nullptr) != KAV_E_OK || m != n) std::abort();
        if (n > 0 && std::memcmp(scratch.data(), data, n) != 0) std::abort();
        if (stream.size() != len) std::abort();
    }

    std::vector<uint8_t> out(n + 1);
    for (const bool safe : {true, false}) {
        uint32_t m = n + 1;
        const int r = safe ? kav1x_decompress_safe(stream.data(), len, out.data(), &m, nullptr)
                           : kav1x_decompress(stream.data(), len, out.data(), &m, nullptr);
        if (r != KAV_E_OK || m != n) std::abort();
        if (n > 0 && std::memcmp(out.data(), data, n) != 0) std::abort();
    }
    return 0;
}
