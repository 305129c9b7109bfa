// Arbitrary bytes as a file's data, written through the public writer with settings the
// input chooses, pushed in pieces of any size on one to four workers, copied out or handed out
// in place, then read back: the member decodes to the data, and its bytes are those of the
// one-thread writer given the whole buffer.
//
// Input: level, filter, checksum and CRC-32 choice, workers and way, a split seed, a repeat
// count (the data taken 1 + that many times, so small inputs make several blocks), the data.
#include <cstdlib>
#include <string>
#include <vector>

#include "container_api_input.h"
#include "kav1x_container.h"

namespace {

std::string write(const kav_writer_settings &s, const uint8_t *d, size_t n, bool view, uint64_t seed) {
    kav_writer *w = nullptr;
    if (kav_writer_create(&s, &w) != KAV_S_OK) abort();
    const kav_member_info m{"fuzz.bin", 0100644, 1234567890, 0};
    if (kav_writer_begin(w, &m) != KAV_S_OK) abort();
    std::string out;
    fuzz_api::pieces p{seed};
    size_t at = 0;
    kav_in in{d, 0, 0};
    std::vector<uint8_t> buf(1 + seed % 5000);
    for (long guard = 0;; guard++) {
        if (guard > 10000000) abort();
        if (in.pos == in.size && at < n) {
            const size_t k = seed == 0 ? n - at : p.next(n - at);
            in = kav_in{d + at, k, 0};
            at += k;
        }
        const int end = at == n;
        kav_status st;
        if (view) {
            const void *q;
            size_t len;
            st = kav_write_view(w, &in, end, &q, &len);
            out.append(static_cast<const char *>(q), len);
        } else {
            kav_out o{buf.data(), buf.size(), 0};
            st = kav_write(w, &o, &in, end);
            out.append(reinterpret_cast<const char *>(buf.data()), o.pos);
        }
        if (st == KAV_S_MEMBER_END) break;
        if (st != KAV_S_OK) abort();
    }
    kav_writer_free(w);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5 || size > (1 << 20)) return 0;
    std::string whole;
    for (int i = 0; i <= data[4] && whole.size() < (1u << 20); i++)
        whole.append(reinterpret_cast<const char *>(data + 5), size - 5);
    const fuzz_api::input d = fuzz_api::copy_of(reinterpret_cast<const uint8_t *>(whole.data()), whole.size());
    // The thorough levels are slow: they get the first 64 KiB only.
    const int level = data[0] % 10;
    const size_t n = level >= 7 && d.size > 65536 ? 65536 : d.size;
    kav_writer_settings s{level, data[1] % 17, data[2] % 3, (data[2] >> 2) & 1, 1 + ((data[2] >> 3) & 3)};
    const bool view = (data[2] >> 5) & 1;
    kav_writer_settings one = s;
    one.workers = 1;
    const std::string base = write(one, d.bytes.get(), n, false, 0);
    const std::string got = write(s, d.bytes.get(), n, view, data[3]);
    if (got != base) abort();
    if (base.size() > kav_compress_bound(n, 8)) abort();

    std::string back(n + 1, '\0');
    size_t len = 0;
    if (kav_decompress(base.data(), base.size(), back.data(), back.size(), &len, s.workers) != KAV_S_END) abort();
    if (len != n || back.compare(0, n, reinterpret_cast<const char *>(d.bytes.get()), n) != 0) abort();
    return 0;
}
