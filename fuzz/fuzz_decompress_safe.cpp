// The bounds-checking decoder on arbitrary bytes with an arbitrary capacity: it must give
// exactly the result code, length and bytes of the plain reference decoder, and never touch
// memory outside its input and output (heap blocks of exactly their size). The same stream is
// also decoded in place, from the end of its own output buffer, against the reference's model.
//
// Input: 2 bytes capacity (little-endian), 1 byte in-place slack, then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../tests/kav1x_reference.h"
#include "kav1x.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint32_t capacity = data[0] | (data[1] << 8);
    const uint32_t slack = data[2];
    data += 3;
    size -= 3;
    if (size > 0x10000) size = 0x10000;
    const auto n = static_cast<uint32_t>(size);

    std::unique_ptr<uint8_t[]> in(new uint8_t[n == 0 ? 1 : n]);
    if (n) std::memcpy(in.get(), data, n);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
    std::memset(out.get(), 0, capacity);
    uint32_t len = capacity;
    const int rc = kav1x_decompress_safe(in.get(), n, out.get(), &len, nullptr);

    const kav1x_reference::Decoded ref = kav1x_reference::decompress_safe(data, n, capacity);
    if (rc != ref.result || len != ref.out_len) std::abort();
    if (len > capacity) std::abort();
    if (len && std::memcmp(out.get(), ref.out.data(), len) != 0) std::abort();

    // In place: the stream at the end of a buffer of capacity + slack bytes (or of the stream's
    // size when that is larger). The safe decoder gives the reference's in-place result: what
    // it gives apart, unless the output would overwrite input not yet read. The guarded one
    // stays inside the buffer and, when it succeeds, agrees.
    const uint32_t buf_size = capacity + slack > n ? capacity + slack : n;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[buf_size == 0 ? 1 : buf_size]);
    std::memset(buf.get(), 0, buf_size);
    uint8_t *src = buf.get() + buf_size - n;
    const kav1x_reference::Decoded model = kav1x_reference::decompress_safe(
        data, n, capacity, 0, kav1x_reference::InPlace{true, static_cast<int64_t>(buf_size - n)});
    if (n) std::memcpy(src, data, n);
    uint32_t len2 = capacity;
    const int rc2 = kav1x_decompress_safe(src, n, buf.get(), &len2, nullptr);
    if (rc2 != model.result || len2 != model.out_len) std::abort();
    if (len2 && std::memcmp(buf.get(), model.out.data(), len2) != 0) std::abort();

    std::memset(buf.get(), 0, buf_size);
    if (n) std::memcpy(src, data, n);
    uint32_t len3 = capacity;
    const int rc3 = kav1x_decompress_guarded(src, n, buf.get(), &len3, nullptr);
    if (len3 > capacity || rc3 > 0) std::abort();
    if (rc3 == KAV_E_OK && (model.result != KAV_E_OK || len3 != model.out_len ||
                            (len3 && std::memcmp(buf.get(), model.out.data(), len3) != 0)))
        std::abort();
    return 0;
}
