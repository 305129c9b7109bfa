// Both fast compressors on arbitrary input, with work memory whose content also comes from the
// fuzzer input: every stream must stay within the size bound and decode to the input with all
// three decoders, into exactly sized buffers and in place. With cleared work memory the
// stream must equal the plain reference form of the algorithm.
//
// Input: 1 flag byte, 1 byte n; then n * 4 bytes that are repeated over the work memory (none:
// cleared), then the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/kav1x_reference.h"
#include "kav1x.h"

namespace {

void check_decoders(const uint8_t *stream, uint32_t len, const uint8_t *data, uint32_t n) {
    using Decoder = int (*)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, void *);
    for (Decoder dec : {kav1x_decompress_safe, kav1x_decompress_guarded, kav1x_decompress}) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[n == 0 ? 1 : n]);
        uint32_t m = n;
        if (dec(stream, len, out.get(), &m, nullptr) != KAV_E_OK || m != n) std::abort();
        if (n && std::memcmp(out.get(), data, n) != 0) std::abort();

        const uint32_t size = KAV1X_MAX_COMPRESSED_SIZE(n);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        uint8_t *src = buf.get() + size - len;
        std::memcpy(src, stream, len);
        m = n;
        if (dec(src, len, buf.get(), &m, nullptr) != KAV_E_OK || m != n) std::abort();
        if (n && std::memcmp(buf.get(), data, n) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t words = data[1];
    data += 2;
    size -= 2;
    if (size < words * 4) return 0;
    std::vector<uint32_t> pattern(words);
    if (words) std::memcpy(pattern.data(), data, words * 4);
    data += words * 4;
    size -= words * 4;
    if (size > 0x40000) size = 0x40000;
    const auto n = static_cast<uint32_t>(size);
    std::unique_ptr<uint8_t[]> in(new uint8_t[n == 0 ? 1 : n]);
    if (n) std::memcpy(in.get(), data, n);

    for (int method = 0; method < 2; method++) {
        const uint32_t wrk_size = method == 0 ? KAV1X_1_MEM_COMPRESS : KAV1X_1_15_MEM_COMPRESS;
        std::vector<uint32_t> wrk(wrk_size / 4, 0);
        for (size_t i = 0; words && i < wrk.size(); i++) {
            // Patterns may also be read as offsets from the input's current position.
            wrk[i] = (flags & 1) ? pattern[i % words] % (n + 100) : pattern[i % words];
        }
        const uint32_t room = KAV1X_MAX_COMPRESSED_SIZE(n);
        std::unique_ptr<uint8_t[]> stream(new uint8_t[room]);
        uint32_t len = 0;
        const int rc = method == 0 ? kav1x_1_compress(in.get(), n, stream.get(), &len, wrk.data())
                                   : kav1x_1_15_compress(in.get(), n, stream.get(), &len, wrk.data());
        if (rc != KAV_E_OK || len > room) std::abort();
        if (words == 0) {
            const std::vector<uint8_t> ref = kav1x_reference::compress(in.get(), n, method == 0 ? 14 : 15);
            if (ref.size() != len || std::memcmp(ref.data(), stream.get(), len) != 0) std::abort();
        }
        check_decoders(stream.get(), len, in.get(), n);
    }
    return 0;
}
