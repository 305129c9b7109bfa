// Arbitrary bytes as a container, read through the public reader: every mode, verification on
// and off, undefined flags accepted or not, one to four workers, input pushed in pieces of any
// size (copied out or handed out in place) or read from a descriptor. None of it may crash,
// hang or touch memory outside its buffers, and every way gives the one-thread whole-buffer
// read's statuses and bytes.
//
// Input: a settings byte (mode, verify, accept, workers, way), a split seed byte, the container.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container_api_input.h"
#include "kav1x_container.h"

namespace {

struct outcome {
    std::vector<int> statuses;
    std::string data;
    bool operator==(const outcome &) const = default;
};

bool ends(kav_status s) {
    return s < 0 || s == KAV_S_END || s == KAV_S_END_TRAILING_ZEROS || s == KAV_S_END_TRAILING_GARBAGE;
}

// way 0: kav_read, 1: kav_read_view, 2: a descriptor.
outcome read(const uint8_t *c, size_t n, kav_reader_settings s, int way, uint64_t seed, int fd) {
    outcome o;
    kav_reader *r = nullptr;
    if (kav_reader_create(&s, &r) != KAV_S_OK) abort();
    if (way == 2) {
        if (ftruncate(fd, 0) != 0 || (n > 0 && pwrite(fd, c, n, 0) != static_cast<ssize_t>(n))) abort();
        lseek(fd, 0, SEEK_SET);
        if (kav_reader_set_fd(r, fd, seed & 1) != KAV_S_OK) abort();
    }
    fuzz_api::pieces p{seed};
    size_t at = 0;
    kav_in in{c, 0, 0};
    std::vector<uint8_t> buf(1 + seed % 70000);
    for (long guard = 0;; guard++) {
        if (guard > 10000000) abort();  // a reader that never ends
        if (way == 0 && s.mode == KAV_READ_STEP && (seed & 2)) {
            // Pass over what the reader says may be passed over (as far as there is input).
            uint64_t k = kav_reader_skippable(r);
            const size_t have = (in.size - in.pos) + (n - at);
            if (k > have) k = have;
            if (k > 0) {
                if (kav_reader_skip(r, k) != KAV_S_OK) abort();
                const size_t here = k < in.size - in.pos ? static_cast<size_t>(k) : in.size - in.pos;
                in.pos += here;
                at += static_cast<size_t>(k) - here;
                continue;
            }
        }
        if (in.pos == in.size && at < n) {
            const size_t k = seed == 0 ? n - at : p.next(n - at);
            in = kav_in{c + at, k, 0};
            at += k;
        }
        const int end = at == n;
        kav_status st;
        if (way == 1) {
            const void *d;
            size_t len;
            st = kav_read_view(r, &in, end, &d, &len);
            if (st == KAV_S_BLOCK) {
                o.data.append(static_cast<const char *>(d), len);
                continue;
            }
        } else {
            kav_out out{buf.data(), buf.size(), 0};
            st = kav_read(r, s.mode == KAV_READ_DECODE ? &out : nullptr, way == 2 ? nullptr : &in, end);
            o.data.append(reinterpret_cast<const char *>(buf.data()), out.pos);
        }
        if (st == KAV_S_OK) continue;
        o.statuses.push_back(st);
        if (ends(st)) break;
    }
    kav_reader_free(r);
    return o;
}

int fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fd = memfd_create("fuzz_container_api_read", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1 << 21)) return 0;
    const uint8_t opts = data[0];
    const uint64_t seed = data[1];
    const fuzz_api::input c = fuzz_api::copy_of(data + 2, size - 2);
    kav_reader_settings s{opts % 3, (opts >> 2) & 1, (opts >> 3) & 1, 1 + ((opts >> 4) & 3)};
    const int way = (opts >> 6) % 3;
    kav_reader_settings one = s;
    one.workers = 1;
    const outcome base = read(c.bytes.get(), c.size, one, 0, 0, fd);
    const outcome got = read(c.bytes.get(), c.size, s, s.mode == KAV_READ_DECODE || way != 1 ? way : 0, seed, fd);
    if (!(got == base)) abort();
    return 0;
}
