// Whole buffers in one call: a member made from a buffer, every member of a container decoded
// into a buffer, and the bound of what the first takes.
#include <cstring>

#include "container_format.h"

extern "C" uint64_t kav_compress_bound(uint64_t len, size_t name_len) {
    // Header with a filter field, every block stored with two checksums, the end marker.
    const uint64_t blocks = (len + KAV_BLOCK_SIZE - 1) / KAV_BLOCK_SIZE;
    const uint64_t name = name_len > KAV_NAME_MAX ? KAV_NAME_MAX : name_len;
    return KAV_MAGIC_SIZE + 33 + name + len + blocks * 16 + 4;
}

extern "C" kav_status kav_compress(const kav_writer_settings *s, const kav_member_info *m, const void *src, size_t len,
                                   void *dst, size_t cap, size_t *written) {
    if (written == nullptr || (src == nullptr && len > 0) || (dst == nullptr && cap > 0)) return KAV_S_BAD_ARGUMENT;
    *written = 0;
    kav_writer *w = nullptr;
    kav_status r = kav_writer_create(s, &w);
    if (r != KAV_S_OK) return r;
    r = kav_writer_begin(w, m);
    kav_in in{src, len, 0};
    kav_out out{dst, cap, 0};
    while (r == KAV_S_OK) {
        r = kav_write(w, &out, &in, 1);
        // Everything was given: a call that wants more wants room.
        if (r == KAV_S_OK && out.pos == out.size) r = KAV_S_TOO_SMALL;
    }
    kav_writer_free(w);
    if (r != KAV_S_MEMBER_END) return r;
    *written = out.pos;
    return KAV_S_OK;
}

extern "C" kav_status kav_decompress(const void *src, size_t len, void *dst, size_t cap, size_t *written, int workers) {
    if (written == nullptr || (src == nullptr && len > 0) || (dst == nullptr && cap > 0)) return KAV_S_BAD_ARGUMENT;
    *written = 0;
    const kav_reader_settings s{KAV_READ_DECODE, 1, 0, workers};
    kav_reader *r = nullptr;
    kav_status st = kav_reader_create(&s, &r);
    if (st != KAV_S_OK) return st;
    static constexpr uint8_t NOTHING = 0;
    kav_in in{src != nullptr ? src : &NOTHING, len, 0};
    uint8_t none;
    kav_out out{dst != nullptr ? dst : &none, cap, 0};
    for (;;) {
        st = kav_read(r, &out, &in, 1);
        if (st == KAV_S_SIGNATURE || st == KAV_S_HEADER || st == KAV_S_MEMBER_END) continue;
        if (st == KAV_S_OK) st = KAV_S_TOO_SMALL;  // all the input was given: it wants room
        break;
    }
    *written = out.pos;
    kav_reader_free(r);
    return st;
}
