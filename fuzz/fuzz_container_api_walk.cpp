// Arbitrary bytes as a container, walked over a buffer and over a read-at callback: the walk
// ends, never reads outside its input, never goes back, lists blocks whose data lie in the
// input, and ends with the status of a reader stepping over the same bytes; both walks agree.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container_api_input.h"
#include "kav1x_container.h"

namespace {

struct source {
    const uint8_t *bytes;
    size_t size;
    uint64_t last = 0;
};

int64_t read_at(void *user, uint64_t offset, void *buf, size_t len) {
    auto *s = static_cast<source *>(user);
    if (offset < s->last) abort();  // the walk went back
    s->last = offset;
    if (offset >= s->size) return 0;
    const size_t n = len < s->size - offset ? len : static_cast<size_t>(s->size - offset);
    memcpy(buf, s->bytes + offset, n);
    return static_cast<int64_t>(n);
}

struct walked {
    std::vector<kav_walk_entry> entries;
    kav_status status;
};

walked walk(kav_walker *w, size_t size) {
    walked r;
    kav_walk_entry e;
    for (size_t guard = 0;; guard++) {
        if (guard > size + 10) abort();  // more entries than the input has bytes: a loop
        r.status = kav_walk_next(w, &e);
        if (r.status != KAV_S_OK) break;
        if (e.kind == KAV_S_BLOCK && e.data_offset + e.packed_len > size) abort();
        e.header = nullptr;
        r.entries.push_back(e);
    }
    kav_walker_free(w);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 21)) return 0;
    const fuzz_api::input c = fuzz_api::copy_of(data, size);
    kav_walker *w = nullptr;
    if (kav_walker_create_buffer(c.bytes.get(), c.size, &w) != KAV_S_OK) abort();
    const walked a = walk(w, c.size);
    source src{c.bytes.get(), c.size};
    if (kav_walker_create(read_at, &src, &w) != KAV_S_OK) abort();
    const walked b = walk(w, c.size);
    if (a.status != b.status || a.entries.size() != b.entries.size()) abort();
    if (!a.entries.empty() &&
        memcmp(a.entries.data(), b.entries.data(), a.entries.size() * sizeof(kav_walk_entry)) != 0)
        abort();

    // A stepping reader ends where the walk ends.
    const kav_reader_settings s{KAV_READ_STEP, 1, 0, 1};
    kav_reader *r = nullptr;
    if (kav_reader_create(&s, &r) != KAV_S_OK) abort();
    kav_in in{c.bytes.get(), c.size, 0};
    kav_status st;
    long calls = 0;
    while ((st = kav_read(r, nullptr, &in, 1)) >= 0 && st != KAV_S_END && st != KAV_S_END_TRAILING_ZEROS &&
           st != KAV_S_END_TRAILING_GARBAGE) {
        if (++calls > 10000000) abort();  // a reader that never ends
    }
    kav_reader_free(r);
    const kav_status walk_end = a.status == KAV_S_END && !a.entries.empty() ? a.entries.back().kind : a.status;
    if (walk_end != st) abort();
    return 0;
}
