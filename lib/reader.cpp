// The reader context: members read back from container bytes pushed in pieces or read
// from a descriptor. Signatures, headers and block records are parsed on the calling thread
// (or, for a descriptor's blocks with workers, on a reader thread); blocks are decoded by the
// engine and given out strictly in order, each event and failure after every block before it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "container_format.h"
#include "pipeline.h"

using namespace kav1x;

namespace {

enum class phase : uint8_t {
    header,    // a signature and header, or what follows the last member
    records,   // the next block record of a member
    data,      // the data of the block whose record was read
    finished,  // after a KAV_S_END*: nothing more is read
};

// Bytes of headers and records read from a descriptor for the parsers, and of an extra field.
constexpr size_t STAGE_SIZE = 4096;

}  // namespace

struct kav_reader {
    kav_reader_settings settings;
    engine *e;
    kav_status failed;  // KAV_S_OK, or the error every call returns until a reset
    int sys_errno;
    kav_status final;  // the KAV_S_END* that finished the container

    int fd;  // -1: pushed input
    bool may_seek;

    phase ph;
    bool later;  // a member has been read: what follows may be the end
    header_parser hp;
    kav_header h;
    record_parser rp;
    block_codec codec;
    bool stepping;        // this member's data are passed over
    bool to_boundary;     // a run of blocks: an input ending at a block boundary ends it
    bool blocks_started;  // the member's first block record has been asked for
    uint32_t data_left;   // phase data: bytes of the block's data still to come
    slot *fill;           // phase data, decoding: the job its data go to

    uint64_t in_seq, out_seq;  // blocks read, and given out
    bool term_set;             // what ends the member's blocks, after in_seq of them
    kav_status term;
    int term_errno;

    slot *out_slot;    // the block being given out
    uint32_t out_pos;  // copying: bytes of it written

    bool read_ahead;  // a reader thread reads this member's blocks
    fd_source src;
    uint64_t blocks_pos;  // position where the member's blocks began

    uint64_t pos;  // container bytes taken
    kav_counts counts;
    bool counts_stale;  // the counts are the member's before: a new member starts from 0
    uint8_t stage[STAGE_SIZE];
};

namespace {

bool decoding(const kav_reader *r) {
    return r->settings.mode == KAV_READ_DECODE;
}

kav_status fail(kav_reader *r, kav_status s, int err = 0) {
    (void)engine_finish(r->e);
    r->read_ahead = false;
    r->failed = s;
    r->sys_errno = err;
    return s;
}

// A signature next. The counts of the member before stay until its first byte is read.
void start_header(kav_reader *r) {
    r->ph = phase::header;
    header_begin(&r->hp, &r->h, r->later, r->settings.accept_unknown_flags != 0);
    r->counts_stale = true;
}

// The member's blocks begin: records next, with every job free.
kav_status start_blocks(kav_reader *r) {
    const kav_header &h = r->h;
    r->codec =
        block_codec{h.method, h.level, h.filter, h.flags, r->settings.verify != 0 || r->settings.mode == KAV_READ_TEST};
    r->stepping = r->settings.mode == KAV_READ_STEP;
    r->blocks_started = false;
    r->in_seq = r->out_seq = 0;
    r->term_set = false;
    r->out_slot = nullptr;
    r->fill = nullptr;
    r->read_ahead = false;
    r->to_boundary = false;
    r->blocks_pos = r->pos;
    r->ph = phase::records;
    record_begin(&r->rp, h.flags);
    if (!engine_begin(r->e, r->codec, false)) return fail(r, KAV_S_NO_MEMORY);
    return KAV_S_OK;
}

void set_term(kav_reader *r, kav_status s, int err = 0) {
    r->term_set = true;
    r->term = s;
    r->term_errno = err;
}

// The end of a member's blocks, in order: its end marker, the end of a run, or a failure.
kav_status take_term(kav_reader *r) {
    if (r->term != KAV_S_MEMBER_END && r->term != KAV_S_END) return fail(r, r->term, r->term_errno);
    const bool positional = r->read_ahead && r->src.positional;
    (void)engine_finish(r->e);
    r->read_ahead = false;
    // The reader thread read by position: the descriptor moves on to where it stopped.
    if (positional) (void)lseek(r->fd, static_cast<off_t>(r->src.offset), SEEK_SET);
    if (r->term == KAV_S_END) {
        r->ph = phase::finished;
        r->final = KAV_S_END;
        return KAV_S_END;
    }
    r->later = true;
    start_header(r);
    return KAV_S_MEMBER_END;
}

// A decoded block, next in order: handed to the caller, or (testing) counted and dropped.
kav_status take_block(kav_reader *r, slot *s, slot **give) {
    if (s->status != KAV_S_OK) return fail(r, s->status);
    r->counts.blocks++;
    r->counts.plain += s->job.u;
    r->counts.packed += s->job.c;
    if (r->read_ahead) r->pos = r->blocks_pos + s->consumed;
    if (decoding(r)) {
        *give = s;
        return KAV_S_BLOCK;
    }
    engine_release(r->e, s);
    r->out_seq++;
    return KAV_S_OK;
}

// Reads up to `want` bytes from the descriptor into the stage: the count, or fails the reader.
bool read_stage(kav_reader *r, size_t want, size_t *got) {
    fd_source src = plain_source(r->fd);
    io_result io = source_read(&src, r->stage, want);
    *got = io.count;
    r->pos += io.count;
    if (io.err != 0) {
        r->failed = KAV_S_READ_FAILED;
        r->sys_errno = io.err;
        return false;
    }
    return true;
}

kav_status header_event(kav_reader *r, kav_status s) {
    switch (s) {
        case KAV_S_OK:
        case KAV_S_SIGNATURE:
            return s;
        case KAV_S_HEADER: {
            kav_status b = start_blocks(r);
            return b != KAV_S_OK ? b : KAV_S_HEADER;
        }
        case KAV_S_END:
        case KAV_S_END_TRAILING_ZEROS:
        case KAV_S_END_TRAILING_GARBAGE:
            r->ph = phase::finished;
            r->final = s;
            return s;
        default:
            return fail(r, s);
    }
}

// Signature and header: KAV_S_OK when more input is needed.
kav_status parse_header(kav_reader *r, kav_in *in, bool end) {
    if (r->counts_stale) {
        r->counts = kav_counts{0, 0, 0, r->pos};
        r->counts_stale = false;
    }
    if (r->fd < 0) {
        const auto *p = static_cast<const uint8_t *>(in != nullptr ? in->src : nullptr);
        const size_t avail = in != nullptr ? in->size - in->pos : 0;
        size_t used = 0;
        kav_status s = header_take(&r->hp, &r->h, p != nullptr ? p + in->pos : nullptr, avail, end, &used);
        if (in != nullptr) in->pos += used;
        r->pos += used;
        return header_event(r, s);
    }
    for (;;) {
        size_t want = header_want(&r->hp);
        if (want > STAGE_SIZE) want = STAGE_SIZE;
        size_t got = 0;
        if (!read_stage(r, want, &got)) return fail(r, r->failed, r->sys_errno);
        size_t used = 0;
        kav_status s = header_take(&r->hp, &r->h, r->stage, got, got < want, &used);
        if (s != KAV_S_OK) return header_event(r, s);
    }
}

// The data of a stepped block: passed over, by seeking or reading. True when it is done.
bool step_data(kav_reader *r, kav_in *in) {
    if (r->fd < 0) {
        size_t k = in != nullptr ? in->size - in->pos : 0;
        if (k > r->data_left) k = r->data_left;
        if (in != nullptr) in->pos += k;
        r->pos += k;
        r->data_left -= static_cast<uint32_t>(k);
    } else if (r->may_seek) {
        if (lseek(r->fd, static_cast<off_t>(r->data_left), SEEK_CUR) < 0) {
            set_term(r, KAV_S_READ_FAILED, errno);
            return false;
        }
        r->pos += r->data_left;
        r->data_left = 0;
    } else {
        slot *s = engine_slot(r->e, 0);
        fd_source src = plain_source(r->fd);
        io_result io = source_read(&src, s->job.in, r->data_left);
        r->pos += io.count;
        if (io.count < r->data_left) {
            set_term(r, io.err != 0 ? KAV_S_READ_FAILED : KAV_S_TRUNCATED, io.err);
            return false;
        }
        r->data_left = 0;
    }
    if (r->data_left > 0) return false;
    r->counts.blocks++;
    r->counts.plain += r->rp.u;
    r->counts.packed += r->rp.c;
    r->ph = phase::records;
    record_begin(&r->rp, r->h.flags);
    return true;
}

// The data of a block to decode, into its job; a whole block is submitted.
void fill_data(kav_reader *r, kav_in *in) {
    block_job &j = r->fill->job;
    const uint32_t at = j.c - r->data_left;
    if (r->fd < 0) {
        size_t k = in != nullptr ? in->size - in->pos : 0;
        if (k > r->data_left) k = r->data_left;
        if (k > 0) memcpy(j.in + at, static_cast<const uint8_t *>(in->src) + in->pos, k);
        if (in != nullptr) in->pos += k;
        r->pos += k;
        r->data_left -= static_cast<uint32_t>(k);
    } else {
        fd_source src = plain_source(r->fd);
        io_result io = source_read(&src, j.in + at, r->data_left);
        r->pos += io.count;
        if (io.count < r->data_left) {
            set_term(r, io.err != 0 ? KAV_S_READ_FAILED : KAV_S_TRUNCATED, io.err);
            return;
        }
        r->data_left = 0;
    }
    if (r->data_left > 0) return;
    engine_submit(r->e, r->fill);
    r->fill = nullptr;
    r->in_seq++;
    r->ph = phase::records;
    record_begin(&r->rp, r->h.flags);
}

// A block record whose fields are all read.
void record_read(kav_reader *r, kav_status s) {
    if (s != KAV_S_BLOCK) return set_term(r, s);
    r->ph = phase::data;
    r->data_left = r->rp.c;
    if (r->stepping) return;
    slot *t = engine_slot(r->e, r->in_seq);
    t->job.u = r->rp.u;
    t->job.c = r->rp.c;
    t->job.d1 = r->rp.d1;
    t->job.d2 = r->rp.d2;
    t->job.p1 = r->rp.p1;
    t->job.p2 = r->rp.p2;
    r->fill = t;
}

// The next block record's fields; false when more input is needed.
bool parse_record(kav_reader *r, kav_in *in, bool end) {
    const bool at_boundary = r->rp.field_bytes == 0 && r->rp.have == 0;
    if (r->fd < 0) {
        const size_t avail = in != nullptr ? in->size - in->pos : 0;
        size_t used = 0;
        kav_status s =
            avail > 0 ? record_take(&r->rp, static_cast<const uint8_t *>(in->src) + in->pos, avail, &used) : KAV_S_OK;
        if (in != nullptr) in->pos += used;
        r->pos += used;
        if (s != KAV_S_OK) {
            record_read(r, s);
            return true;
        }
        if (!end) return false;
        set_term(r, at_boundary && r->to_boundary ? KAV_S_END : KAV_S_TRUNCATED);
        return true;
    }
    const size_t want = record_want(&r->rp);
    fd_source src = plain_source(r->fd);
    io_result io = source_read(&src, r->stage, want);
    r->pos += io.count;
    if (io.count < want) {
        if (io.err != 0)
            set_term(r, KAV_S_READ_FAILED, io.err);
        else
            set_term(r, at_boundary && io.count == 0 && r->to_boundary ? KAV_S_END : KAV_S_TRUNCATED);
        return true;
    }
    size_t used = 0;
    kav_status s = record_take(&r->rp, r->stage, io.count, &used);
    if (s != KAV_S_OK) record_read(r, s);
    return true;
}

// The member's blocks go to a reader thread, when the input is a descriptor and there are
// workers: asked for once, at the first block.
void consider_read_ahead(kav_reader *r) {
    r->blocks_started = true;
    if (r->fd < 0 || r->stepping || engine_capacity(r->e) <= 1) return;
    r->src = thread_source(r->fd);
    r->read_ahead = engine_read_ahead(r->e, r->src, r->to_boundary);
    if (!r->read_ahead) (void)engine_begin(r->e, r->codec, true);  // the one-thread loop
}

// The next thing the caller gets: KAV_S_BLOCK with *give (decoding), KAV_S_OK when input is
// needed, an event or an error.
kav_status advance(kav_reader *r, kav_in *in, bool end, slot **give) {
    *give = nullptr;
    if (r->failed != KAV_S_OK) return r->failed;
    for (;;) {
        if (r->ph == phase::finished) return r->final;
        if (r->ph == phase::header) return parse_header(r, in, end);
        if (!r->blocks_started) consider_read_ahead(r);

        if (r->read_ahead) {
            slot *s = nullptr;
            stream_end se{};
            (void)engine_next(r->e, r->out_seq, true, &s, &se);
            if (s != nullptr) {
                kav_status t = take_block(r, s, give);
                if (t != KAV_S_OK) return t;
                continue;
            }
            r->src.offset += se.consumed;
            r->pos = r->blocks_pos + se.consumed;
            set_term(r, se.status, se.sys_errno);
            return take_term(r);
        }

        // Jobs are filled first, while there is room and input, so the workers stay busy;
        // results are taken when nothing more can be filled.
        const bool room = r->stepping || r->in_seq - r->out_seq < engine_capacity(r->e);
        const bool input_left = r->fd >= 0 || (in != nullptr && in->pos < in->size);
        if (!r->term_set && room && (input_left || end)) {
            if (r->ph == phase::records) {
                if (parse_record(r, in, end)) continue;
            } else if (r->stepping) {
                if (step_data(r, in) || r->term_set) continue;
                if (end) {
                    set_term(r, KAV_S_TRUNCATED);
                    continue;
                }
            } else {
                fill_data(r, in);
                if (r->fill == nullptr || r->term_set) continue;
                if (end) {
                    set_term(r, KAV_S_TRUNCATED);
                    continue;
                }
            }
        }
        if (r->out_seq < r->in_seq) {
            slot *s = engine_slot(r->e, r->out_seq);
            // Waits only when nothing else can be done: every job is taken or the blocks have
            // ended (pushed input that is merely used up asks for more).
            if (engine_done(r->e, s, !room || r->term_set)) {
                kav_status t = take_block(r, s, give);
                if (t != KAV_S_OK) return t;
                continue;
            }
            return KAV_S_OK;
        }
        if (r->term_set) return take_term(r);
        return KAV_S_OK;
    }
}

void release_given(kav_reader *r) {
    if (r->out_slot == nullptr) return;
    engine_release(r->e, r->out_slot);
    r->out_slot = nullptr;
    r->out_pos = 0;
    r->out_seq++;
}

kav_status check_settings(const kav_reader_settings *s) {
    if (s == nullptr || s->mode < KAV_READ_DECODE || s->mode > KAV_READ_STEP || (s->verify != 0 && s->verify != 1) ||
        (s->accept_unknown_flags != 0 && s->accept_unknown_flags != 1) || s->workers < 1)
        return KAV_S_BAD_ARGUMENT;
    return KAV_S_OK;
}

}  // namespace

extern "C" kav_status kav_reader_create(const kav_reader_settings *s, kav_reader **out) {
    if (out == nullptr) return KAV_S_BAD_ARGUMENT;
    *out = nullptr;
    if (check_settings(s) != KAV_S_OK) return KAV_S_BAD_ARGUMENT;
    auto *r = static_cast<kav_reader *>(calloc(1, sizeof(kav_reader)));
    if (r == nullptr) return KAV_S_NO_MEMORY;
    r->settings = *s;
    r->fd = -1;
    // Passing over data needs no decoding: one job is room enough.
    const int workers = s->mode == KAV_READ_STEP ? 1 : (s->workers > MAX_WORKERS ? MAX_WORKERS : s->workers);
    if (engine_create(&r->e, work_kind::decode, workers, 0) != KAV_S_OK) {
        free(r);
        return KAV_S_NO_MEMORY;
    }
    start_header(r);
    *out = r;
    return KAV_S_OK;
}

extern "C" void kav_reader_free(kav_reader *r) {
    if (r == nullptr) return;
    engine_destroy(r->e);
    free(r);
}

extern "C" void kav_reader_reset(kav_reader *r) {
    if (r == nullptr) return;
    (void)engine_finish(r->e);
    r->failed = KAV_S_OK;
    r->sys_errno = 0;
    r->final = KAV_S_OK;
    r->later = false;
    r->read_ahead = false;
    r->out_slot = nullptr;
    r->fill = nullptr;
    r->in_seq = r->out_seq = 0;
    r->term_set = false;
    r->pos = 0;
    start_header(r);
}

extern "C" kav_status kav_read(kav_reader *r, kav_out *out, kav_in *in, int end) {
    if (r == nullptr || (in != nullptr && in->pos > in->size) || (in != nullptr && in->src == nullptr && in->size > 0))
        return KAV_S_BAD_ARGUMENT;
    if (out != nullptr && (out->pos > out->size || (out->dst == nullptr && out->size > 0))) return KAV_S_BAD_ARGUMENT;
    if (out == nullptr && decoding(r)) return KAV_S_BAD_ARGUMENT;
    if (r->fd >= 0) in = nullptr;
    for (;;) {
        if (r->out_slot != nullptr) {
            const block_job &j = r->out_slot->job;
            size_t k = j.u - r->out_pos;
            if (k > out->size - out->pos) k = out->size - out->pos;
            memcpy(static_cast<uint8_t *>(out->dst) + out->pos, j.data + r->out_pos, k);
            out->pos += k;
            r->out_pos += static_cast<uint32_t>(k);
            if (r->out_pos < j.u) return KAV_S_OK;  // needs room
            release_given(r);
        }
        slot *give = nullptr;
        kav_status s = advance(r, in, end != 0, &give);
        if (s != KAV_S_BLOCK) return s;
        r->out_slot = give;
        r->out_pos = 0;
    }
}

extern "C" kav_status kav_read_view(kav_reader *r, kav_in *in, int end, const void **data, size_t *len) {
    if (r == nullptr || data == nullptr || len == nullptr || (in != nullptr && in->pos > in->size) ||
        (in != nullptr && in->src == nullptr && in->size > 0))
        return KAV_S_BAD_ARGUMENT;
    *data = nullptr;
    *len = 0;
    if (r->fd >= 0) in = nullptr;
    // A block handed out whole is given out at the next call; one a copying call began is
    // given out from where it stands.
    if (r->out_slot != nullptr && r->out_pos == 0) release_given(r);
    if (r->out_slot != nullptr) {
        const block_job &j = r->out_slot->job;
        *data = j.data + r->out_pos;
        *len = j.u - r->out_pos;
        r->out_pos = 0;
        return KAV_S_BLOCK;
    }
    slot *give = nullptr;
    kav_status s = advance(r, in, end != 0, &give);
    if (s == KAV_S_BLOCK) {
        r->out_slot = give;
        r->out_pos = 0;
        *data = give->job.data;
        *len = give->job.u;
    }
    return s;
}

extern "C" kav_status kav_reader_set_fd(kav_reader *r, int fd, int may_seek) {
    if (r == nullptr || fd < -1) return KAV_S_BAD_ARGUMENT;
    if (r->ph != phase::header || r->later || r->hp.taken != 0 || r->pos != 0) return KAV_S_BAD_ARGUMENT;
    r->fd = fd;
    r->may_seek = may_seek != 0;
    return KAV_S_OK;
}

extern "C" int kav_reader_errno(const kav_reader *r) {
    return r != nullptr ? r->sys_errno : 0;
}

extern "C" const kav_header *kav_reader_header(const kav_reader *r) {
    return r != nullptr ? &r->h : nullptr;
}

extern "C" kav_status kav_reader_step_member(kav_reader *r) {
    if (r == nullptr) return KAV_S_BAD_ARGUMENT;
    if (r->failed != KAV_S_OK) return r->failed;
    if (r->ph != phase::records || r->blocks_started || r->in_seq != 0 || r->rp.field_bytes != 0 || r->rp.have != 0)
        return KAV_S_BAD_ARGUMENT;
    r->stepping = true;
    return KAV_S_OK;
}

extern "C" uint64_t kav_reader_skippable(const kav_reader *r) {
    if (r == nullptr || r->fd >= 0 || r->failed != KAV_S_OK || r->ph != phase::data || !r->stepping) return 0;
    return r->data_left;
}

extern "C" kav_status kav_reader_skip(kav_reader *r, uint64_t n) {
    if (r == nullptr || n > kav_reader_skippable(r)) return KAV_S_BAD_ARGUMENT;
    if (n == 0) return KAV_S_OK;
    r->data_left -= static_cast<uint32_t>(n);
    r->pos += n;
    if (r->data_left == 0) (void)step_data(r, nullptr);
    return KAV_S_OK;
}

extern "C" void kav_reader_counts(const kav_reader *r, kav_counts *c) {
    if (r == nullptr || c == nullptr) return;
    *c = r->counts;
}

extern "C" uint64_t kav_reader_position(const kav_reader *r) {
    return r != nullptr ? r->pos : 0;
}

extern "C" kav_status kav_reader_begin_blocks(kav_reader *r, const kav_header *h) {
    if (r == nullptr || h == nullptr) return KAV_S_BAD_ARGUMENT;
    if (r->failed != KAV_S_OK) return r->failed;
    // Only where a member may begin: before any byte of its signature.
    if (r->ph != phase::header || r->hp.taken != 0) return KAV_S_BAD_ARGUMENT;
    kav_header k = *h;
    if (method_info(&k) != 0) return KAV_S_BAD_ARGUMENT;
    if (((k.flags & KAV_F_ADLER32_P) && !(k.flags & KAV_F_ADLER32_D)) ||
        ((k.flags & KAV_F_CRC32_P) && !(k.flags & KAV_F_CRC32_D)))
        return KAV_S_BAD_ARGUMENT;
    r->h = *h;
    r->counts = kav_counts{0, 0, 0, r->pos};
    r->counts_stale = false;
    kav_status s = start_blocks(r);
    if (s != KAV_S_OK) return s;
    r->to_boundary = true;
    r->later = true;
    return KAV_S_OK;
}
