// The writer context: members made of a header and blocks, from input pushed in buffers
// or read from a descriptor, given out as pieces (the header, each block's record fields and
// data, the end marker) copied into the caller's buffer or handed out in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "container_format.h"
#include "pipeline.h"

using namespace kav1x;

namespace {

enum class piece_kind : uint8_t { none, header, record, data, end };

}  // namespace

struct kav_writer {
    kav_writer_settings settings;
    uint32_t method, level, filter, sum_flags;
    bool crc32;
    engine *e;

    kav_status failed;  // KAV_S_OK, or the error every call returns until a reset
    int sys_errno;
    int next_fd;  // the input of the member begun next; -1: pushed

    bool in_member;
    bool header_given;
    kav_header h;
    uint8_t header_bytes[MAX_HEADER_SIZE];
    size_t header_len;

    // The piece handed out last, and how much of it a copying call has written.
    piece_kind piece;
    const uint8_t *piece_data;
    size_t piece_len, piece_pos;
    slot *out_slot;  // the block whose pieces are being given out

    uint64_t in_seq, out_seq;  // blocks filled, and given out
    uint32_t fill_len;         // pushed input: bytes in the job being filled
    bool input_ended;          // every block of the member is filled
    kav_status input_status;   // what ended it: KAV_S_OK, or a failed read
    int input_errno;

    int fd;  // the member's descriptor, -1 for pushed input
    bool read_ahead;
    fd_source src;
    uint64_t src_base;  // a positional source: where the member's input began

    uint64_t given;  // bytes of all members given out
    kav_counts counts;
};

namespace {

constexpr uint8_t END_MARKER[4] = {0, 0, 0, 0};

kav_status fail(kav_writer *w, kav_status s, int err = 0) {
    if (w->in_member) (void)engine_finish(w->e);
    w->failed = s;
    w->sys_errno = err;
    w->in_member = false;
    return s;
}

void retire_piece(kav_writer *w) {
    switch (w->piece) {
        case piece_kind::header:
            w->given += w->header_len;
            break;
        case piece_kind::record:
            w->given += w->piece_len;
            break;
        case piece_kind::data: {
            const block_job &j = w->out_slot->job;
            w->given += j.c;
            w->counts.blocks++;
            w->counts.plain += j.u;
            w->counts.packed += j.c;
            engine_release(w->e, w->out_slot);
            w->out_slot = nullptr;
            w->out_seq++;
            break;
        }
        case piece_kind::end:
            w->given += sizeof END_MARKER;
            break;
        case piece_kind::none:
            break;
    }
    w->piece = piece_kind::none;
}

kav_status give(kav_writer *w, piece_kind k, const uint8_t *data, size_t len, const void **out, size_t *out_len) {
    w->piece = k;
    w->piece_data = data;
    w->piece_len = len;
    w->piece_pos = 0;
    *out = data;
    *out_len = len;
    return k == piece_kind::end ? KAV_S_MEMBER_END : KAV_S_OK;
}

// The input has ended: the block being filled goes, and the member's blocks are all there.
void end_input(kav_writer *w, kav_status s, int err) {
    w->input_ended = true;
    w->input_status = s;
    w->input_errno = err;
}

// Reads the next block from the descriptor on the calling thread, as the one-thread loop does.
void read_inline(kav_writer *w) {
    slot *s = engine_slot(w->e, w->in_seq);
    io_result r = source_read(&w->src, s->job.in, KAV_BLOCK_SIZE);
    if (r.err != 0) return end_input(w, KAV_S_READ_FAILED, r.err);
    // A short count with no failure is the true end of the input.
    if (r.count == 0) return end_input(w, KAV_S_OK, 0);
    s->job.u = static_cast<uint32_t>(r.count);
    engine_submit(w->e, s);
    w->in_seq++;
}

// Takes pushed input into the job being filled; a full one is coded.
void take_input(kav_writer *w, kav_in *in, bool end) {
    while (in != nullptr && in->pos < in->size && w->in_seq - w->out_seq < engine_capacity(w->e)) {
        slot *s = engine_slot(w->e, w->in_seq);
        size_t k = in->size - in->pos;
        if (k > KAV_BLOCK_SIZE - w->fill_len) k = KAV_BLOCK_SIZE - w->fill_len;
        memcpy(s->job.in + w->fill_len, static_cast<const uint8_t *>(in->src) + in->pos, k);
        in->pos += k;
        w->fill_len += static_cast<uint32_t>(k);
        if (w->fill_len == KAV_BLOCK_SIZE) {
            s->job.u = w->fill_len;
            engine_submit(w->e, s);
            w->in_seq++;
            w->fill_len = 0;
        }
    }
    if (end && (in == nullptr || in->pos == in->size) && w->in_seq - w->out_seq < engine_capacity(w->e)) {
        if (w->fill_len > 0) {
            slot *s = engine_slot(w->e, w->in_seq);
            s->job.u = w->fill_len;
            engine_submit(w->e, s);
            w->in_seq++;
            w->fill_len = 0;
        }
        end_input(w, KAV_S_OK, 0);
    }
}

// The block `s`, coded and next in order: its record fields are the next piece.
kav_status give_block(kav_writer *w, slot *s, const void **data, size_t *len) {
    if (s->status != KAV_S_OK) return fail(w, s->status);
    w->out_slot = s;
    return give(w, piece_kind::record, s->job.record, s->job.record_len, data, len);
}

// The end of the member's blocks: its end marker, or the failure that ended its input.
kav_status give_end(kav_writer *w, const void **data, size_t *len) {
    if (w->input_status != KAV_S_OK) return fail(w, w->input_status, w->input_errno);
    (void)engine_finish(w->e);
    // The reader thread read by position: the descriptor moves on to where it stopped.
    if (w->read_ahead && w->src.positional) (void)lseek(w->fd, static_cast<off_t>(w->src.offset), SEEK_SET);
    w->in_member = false;
    return give(w, piece_kind::end, END_MARKER, sizeof END_MARKER, data, len);
}

// The next piece of the member. The piece handed out before is given out now.
kav_status next_piece(kav_writer *w, kav_in *in, bool end, const void **data, size_t *len) {
    *data = nullptr;
    *len = 0;
    if (w->failed != KAV_S_OK) return w->failed;
    retire_piece(w);
    if (!w->in_member) return KAV_S_BAD_ARGUMENT;
    if (!w->header_given) {
        w->header_given = true;
        return give(w, piece_kind::header, w->header_bytes, w->header_len, data, len);
    }
    if (w->out_slot != nullptr) {
        const block_job &j = w->out_slot->job;
        return give(w, piece_kind::data, j.data, j.c, data, len);
    }
    for (;;) {
        if (w->read_ahead) {
            slot *s = nullptr;
            stream_end se{};
            (void)engine_next(w->e, w->out_seq, true, &s, &se);
            if (s != nullptr) return give_block(w, s, data, len);
            end_input(w, se.status == KAV_S_MEMBER_END ? KAV_S_OK : se.status, se.sys_errno);
            w->src.offset = w->src_base + se.consumed;
            return give_end(w, data, len);
        }
        // Jobs are filled first, while there is room and input, so the workers stay busy;
        // blocks are given out when nothing more can be filled.
        const bool room = w->in_seq - w->out_seq < engine_capacity(w->e);
        if (!w->input_ended && room) {
            const uint64_t before = w->in_seq;
            if (w->fd >= 0) {
                read_inline(w);
                continue;
            }
            take_input(w, in, end);
            if (w->in_seq != before || w->input_ended) continue;
        }
        if (w->out_seq < w->in_seq) {
            slot *s = engine_slot(w->e, w->out_seq);
            // Waits only when nothing else can be done: every job is taken, or no input is left.
            if (engine_done(w->e, s, !room || w->input_ended)) return give_block(w, s, data, len);
            return KAV_S_OK;  // needs input
        }
        if (w->input_ended) return give_end(w, data, len);
        return KAV_S_OK;  // needs input
    }
}

kav_status check_settings(const kav_writer_settings *s) {
    if (s == nullptr || s->level < 0 || s->level > 9 || s->filter < 0 || s->filter > 16 || s->checksum < 0 ||
        s->checksum > KAV_CHECK_PACKED || (s->crc32 != 0 && s->crc32 != 1) || s->workers < 1)
        return KAV_S_BAD_ARGUMENT;
    return KAV_S_OK;
}

}  // namespace

extern "C" kav_status kav_writer_create(const kav_writer_settings *s, kav_writer **out) {
    if (out == nullptr) return KAV_S_BAD_ARGUMENT;
    *out = nullptr;
    if (check_settings(s) != KAV_S_OK) return KAV_S_BAD_ARGUMENT;
    auto *w = static_cast<kav_writer *>(calloc(1, sizeof(kav_writer)));
    if (w == nullptr) return KAV_S_NO_MEMORY;
    w->settings = *s;
    (void)method_of_level(s->level, &w->method, &w->level);
    w->filter = static_cast<uint32_t>(s->filter);
    w->crc32 = s->crc32 != 0;
    int checksum = s->checksum;
    // The thorough method always carries the checksum of the decoded data.
    if (w->method == KAV_METHOD_999 && checksum < KAV_CHECK_DATA) checksum = KAV_CHECK_DATA;
    if (checksum >= KAV_CHECK_DATA) w->sum_flags = w->crc32 ? KAV_F_CRC32_D : KAV_F_ADLER32_D;
    if (checksum >= KAV_CHECK_PACKED) w->sum_flags |= w->crc32 ? KAV_F_CRC32_P : KAV_F_ADLER32_P;
    w->next_fd = -1;
    w->fd = -1;
    if (engine_create(&w->e, work_kind::compress, s->workers > MAX_WORKERS ? MAX_WORKERS : s->workers,
                      work_memory_size(w->method)) != KAV_S_OK) {
        free(w);
        return KAV_S_NO_MEMORY;
    }
    *out = w;
    return KAV_S_OK;
}

extern "C" void kav_writer_free(kav_writer *w) {
    if (w == nullptr) return;
    engine_destroy(w->e);
    free(w);
}

extern "C" void kav_writer_reset(kav_writer *w) {
    if (w == nullptr) return;
    if (w->in_member) (void)engine_finish(w->e);
    w->in_member = false;
    w->failed = KAV_S_OK;
    w->sys_errno = 0;
    w->piece = piece_kind::none;
    w->out_slot = nullptr;
}

extern "C" kav_status kav_writer_begin(kav_writer *w, const kav_member_info *m) {
    if (w == nullptr) return KAV_S_BAD_ARGUMENT;
    if (w->failed != KAV_S_OK) return w->failed;
    if (w->in_member) return KAV_S_BAD_ARGUMENT;
    if (m != nullptr) {
        const size_t n = m->name != nullptr ? strlen(m->name) : 0;
        const uint32_t allowed = KAV_F_SRC_STDIN | KAV_F_DST_STDOUT | KAV_F_PARTS | KAV_F_NAME_PATH;
        if (n > KAV_NAME_MAX || (m->flags & ~allowed) != 0) return KAV_S_BAD_ARGUMENT;
    }
    retire_piece(w);
    header_fill(&w->h, w->method, w->level, w->filter, w->sum_flags, w->crc32, m);
    w->header_len = header_encode(&w->h, w->header_bytes);
    w->header_given = false;
    w->counts = kav_counts{0, 0, 0, w->given};
    w->in_seq = w->out_seq = 0;
    w->fill_len = 0;
    w->input_ended = false;
    w->input_status = KAV_S_OK;
    w->input_errno = 0;
    w->out_slot = nullptr;
    w->fd = w->next_fd;
    w->read_ahead = false;
    const block_codec k{w->method, w->level, w->filter, w->h.flags, true};
    if (!engine_begin(w->e, k, false)) return fail(w, KAV_S_NO_MEMORY);
    if (w->fd >= 0) {
        if (engine_capacity(w->e) > 1) {
            w->src = thread_source(w->fd);
            w->src_base = w->src.offset;
            w->read_ahead = engine_read_ahead(w->e, w->src, false);
        }
        if (!w->read_ahead) {
            // No reader thread: the one-thread loop reads and codes each block in turn.
            w->src = plain_source(w->fd);
            (void)engine_begin(w->e, k, true);
        }
    }
    w->in_member = true;
    return KAV_S_OK;
}

extern "C" const kav_header *kav_writer_header(const kav_writer *w) {
    return w != nullptr ? &w->h : nullptr;
}

extern "C" kav_status kav_write(kav_writer *w, kav_out *out, kav_in *in, int end) {
    if (w == nullptr || out == nullptr || (out->dst == nullptr && out->size > 0) || out->pos > out->size ||
        (in != nullptr && in->pos > in->size))
        return KAV_S_BAD_ARGUMENT;
    if (w->failed != KAV_S_OK) return w->failed;
    if (w->fd >= 0) in = nullptr;
    for (;;) {
        if (w->piece != piece_kind::none) {
            size_t k = w->piece_len - w->piece_pos;
            if (k > out->size - out->pos) k = out->size - out->pos;
            memcpy(static_cast<uint8_t *>(out->dst) + out->pos, w->piece_data + w->piece_pos, k);
            out->pos += k;
            w->piece_pos += k;
            if (w->piece_pos < w->piece_len) return KAV_S_OK;  // needs room
            if (w->piece == piece_kind::end) {
                retire_piece(w);
                return KAV_S_MEMBER_END;
            }
        }
        const void *data;
        size_t len;
        kav_status r = next_piece(w, in, end != 0, &data, &len);
        if (r == KAV_S_MEMBER_END) continue;  // the end marker is copied above
        if (r != KAV_S_OK) return r;
        if (len == 0 && w->piece == piece_kind::none) return KAV_S_OK;  // needs input
    }
}

extern "C" kav_status kav_write_view(kav_writer *w, kav_in *in, int end, const void **data, size_t *len) {
    if (w == nullptr || data == nullptr || len == nullptr || (in != nullptr && in->pos > in->size))
        return KAV_S_BAD_ARGUMENT;
    if (w->fd >= 0) in = nullptr;
    kav_status r = next_piece(w, in, end != 0, data, len);
    if (r == KAV_S_MEMBER_END) retire_piece(w);
    return r;
}

extern "C" kav_status kav_writer_set_fd(kav_writer *w, int fd) {
    if (w == nullptr || fd < -1) return KAV_S_BAD_ARGUMENT;
    if (w->in_member) return KAV_S_BAD_ARGUMENT;
    w->next_fd = fd;
    return KAV_S_OK;
}

extern "C" int kav_writer_errno(const kav_writer *w) {
    return w != nullptr ? w->sys_errno : 0;
}

extern "C" void kav_writer_counts(const kav_writer *w, kav_counts *c) {
    if (w == nullptr || c == nullptr) return;
    *c = w->counts;
}
