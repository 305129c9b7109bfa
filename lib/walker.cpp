// The walker: every member and block record of a container with random access, listed
// without decoding. It reads signatures, headers and record fields only, each at its offset,
// and passes over block data by offset, so damage can end a walk early but never make it read
// outside its input or go back.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "container_format.h"

using namespace kav1x;

namespace {

enum class walk_phase : uint8_t { header, records, done };

constexpr size_t CHUNK = 4096;

}  // namespace

struct kav_walker {
    const uint8_t *buf;  // a buffer
    size_t len;
    int fd;                  // or a descriptor
    kav_read_at_fn read_at;  // or a callback
    void *user;
    int sys_errno;

    walk_phase ph;
    kav_status stop;  // what ended the walk, returned from then on
    header_parser hp;
    kav_header h;
    record_parser rp;
    uint64_t off;           // where the next read starts
    uint64_t member;        // the member's number
    uint64_t member_start;  // offset of its signature
    uint64_t plain;         // decoded bytes of its blocks so far
    bool next_member;       // a member ended: the next one's header is read next
    uint8_t stage[CHUNK];
};

namespace {

// Up to n bytes at `off` into the stage: the count (fewer only at the end), or -1 on failure.
int64_t read_bytes(kav_walker *w, uint64_t off, size_t n) {
    if (w->read_at != nullptr) {
        errno = 0;
        const int64_t k = w->read_at(w->user, off, w->stage, n);
        if (k < 0 || static_cast<uint64_t>(k) > n) {
            w->sys_errno = k < 0 && errno != 0 ? errno : EIO;
            return -1;
        }
        return k;
    }
    if (w->fd >= 0) {
        size_t got = 0;
        while (got < n) {
            const ssize_t k = pread(w->fd, w->stage + got, n - got, static_cast<off_t>(off + got));
            if (k == 0) break;
            if (k < 0) {
                if (errno == EINTR) continue;
                w->sys_errno = errno != 0 ? errno : EIO;
                return -1;
            }
            got += static_cast<size_t>(k);
        }
        return static_cast<int64_t>(got);
    }
    if (off >= w->len) return 0;
    const size_t k = w->len - off < n ? static_cast<size_t>(w->len - off) : n;
    memcpy(w->stage, w->buf + off, k);
    return static_cast<int64_t>(k);
}

kav_status stop(kav_walker *w, kav_status s) {
    w->ph = walk_phase::done;
    w->stop = s;
    return s;
}

kav_walker *make(kav_walker **out) {
    *out = nullptr;
    auto *w = static_cast<kav_walker *>(calloc(1, sizeof(kav_walker)));
    if (w == nullptr) return nullptr;
    w->fd = -1;
    header_begin(&w->hp, &w->h, false, false);
    *out = w;
    return w;
}

kav_status walk_header(kav_walker *w, kav_walk_entry *e) {
    if (w->next_member) {
        // The member before was reported with its header: only now is it replaced.
        w->next_member = false;
        header_begin(&w->hp, &w->h, true, false);
    }
    for (;;) {
        const int64_t got = read_bytes(w, w->off, CHUNK);
        if (got < 0) return stop(w, KAV_S_READ_FAILED);
        size_t used = 0;
        const kav_status s =
            header_take(&w->hp, &w->h, w->stage, static_cast<size_t>(got), static_cast<size_t>(got) < CHUNK, &used);
        w->off += used;
        switch (s) {
            case KAV_S_OK:
            case KAV_S_SIGNATURE:
                continue;
            case KAV_S_HEADER:
                e->kind = KAV_S_HEADER;
                e->offset = w->member_start;
                e->data_offset = w->off;
                e->header = &w->h;
                w->ph = walk_phase::records;
                w->plain = 0;
                record_begin(&w->rp, w->h.flags);
                return KAV_S_OK;
            case KAV_S_END:
            case KAV_S_END_TRAILING_ZEROS:
            case KAV_S_END_TRAILING_GARBAGE:
                e->kind = s;
                e->offset = s == KAV_S_END ? w->off : w->member_start;
                e->header = nullptr;
                w->ph = walk_phase::done;
                w->stop = KAV_S_END;
                return KAV_S_OK;
            default:
                return stop(w, s);
        }
    }
}

kav_status walk_record(kav_walker *w, kav_walk_entry *e) {
    const uint64_t at = w->off;
    // The fields are read at once: the parser takes the bytes the record needs.
    const int64_t got = read_bytes(w, w->off, MAX_RECORD_FIELDS);
    if (got < 0) return stop(w, KAV_S_READ_FAILED);
    size_t used = 0;
    const kav_status s = record_take(&w->rp, w->stage, static_cast<size_t>(got), &used);
    w->off += used;
    if (s == KAV_S_OK) return stop(w, KAV_S_TRUNCATED);
    e->offset = at;
    e->header = &w->h;
    if (s == KAV_S_MEMBER_END) {
        e->kind = KAV_S_MEMBER_END;
        e->plain_offset = w->plain;
        w->member++;
        w->member_start = w->off;
        w->ph = walk_phase::header;
        w->next_member = true;
        return KAV_S_OK;
    }
    if (s != KAV_S_BLOCK) return stop(w, s);
    // A block is listed only when its data lie in the input: its last byte is there.
    const uint64_t last = w->off + w->rp.c - 1;
    const int64_t there = w->read_at == nullptr && w->fd < 0 ? (last < w->len ? 1 : 0) : read_bytes(w, last, 1);
    if (there < 0) return stop(w, KAV_S_READ_FAILED);
    if (there == 0) return stop(w, KAV_S_TRUNCATED);
    e->kind = KAV_S_BLOCK;
    e->data_offset = w->off;
    e->plain_offset = w->plain;
    e->plain_len = w->rp.u;
    e->packed_len = w->rp.c;
    e->sums = record_sums(w->h.flags, w->rp.u, w->rp.c);
    w->plain += w->rp.u;
    w->off += w->rp.c;
    record_begin(&w->rp, w->h.flags);
    return KAV_S_OK;
}

}  // namespace

extern "C" kav_status kav_walker_create_buffer(const void *src, size_t len, kav_walker **out) {
    if (out == nullptr || (src == nullptr && len > 0)) return KAV_S_BAD_ARGUMENT;
    kav_walker *w = make(out);
    if (w == nullptr) return KAV_S_NO_MEMORY;
    static constexpr uint8_t NOTHING = 0;
    w->buf = src != nullptr ? static_cast<const uint8_t *>(src) : &NOTHING;
    w->len = len;
    return KAV_S_OK;
}

extern "C" kav_status kav_walker_create_fd(int fd, kav_walker **out) {
    if (out == nullptr || fd < 0) return KAV_S_BAD_ARGUMENT;
    kav_walker *w = make(out);
    if (w == nullptr) return KAV_S_NO_MEMORY;
    w->fd = fd;
    return KAV_S_OK;
}

extern "C" kav_status kav_walker_create(kav_read_at_fn read_at, void *user, kav_walker **out) {
    if (out == nullptr || read_at == nullptr) return KAV_S_BAD_ARGUMENT;
    kav_walker *w = make(out);
    if (w == nullptr) return KAV_S_NO_MEMORY;
    w->read_at = read_at;
    w->user = user;
    return KAV_S_OK;
}

extern "C" void kav_walker_free(kav_walker *w) {
    free(w);
}

extern "C" kav_status kav_walk_next(kav_walker *w, kav_walk_entry *e) {
    if (w == nullptr || e == nullptr) return KAV_S_BAD_ARGUMENT;
    if (w->ph == walk_phase::done) return w->stop;
    memset(e, 0, sizeof *e);
    e->member = w->member;
    return w->ph == walk_phase::header ? walk_header(w, e) : walk_record(w, e);
}

extern "C" int kav_walker_errno(const kav_walker *w) {
    return w != nullptr ? w->sys_errno : 0;
}

extern "C" kav_status kav_decoded_size(const void *src, size_t len, uint64_t *size) {
    if (size == nullptr) return KAV_S_BAD_ARGUMENT;
    *size = 0;
    kav_walker *w = nullptr;
    kav_status s = kav_walker_create_buffer(src, len, &w);
    if (s != KAV_S_OK) return s;
    kav_walk_entry e;
    while ((s = kav_walk_next(w, &e)) == KAV_S_OK) {
        if (e.kind == KAV_S_BLOCK) *size += e.plain_len;
        if (e.kind == KAV_S_END || e.kind == KAV_S_END_TRAILING_ZEROS || e.kind == KAV_S_END_TRAILING_GARBAGE) {
            s = e.kind == KAV_S_END_TRAILING_GARBAGE ? KAV_S_END_TRAILING_GARBAGE : KAV_S_OK;
            break;
        }
    }
    kav_walker_free(w);
    return s;
}
