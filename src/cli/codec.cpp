#include "cli/codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/run_state.h"
#include "cli/workers.h"

namespace {

// The level digit that chooses the run's method and level (the level byte of the fast
// method is the same for every digit from 2 to 6).
int level_digit(const run_settings &s) {
    switch (s.method) {
        case KAV_METHOD_1_15:
            return 1;
        case KAV_METHOD_999:
            return s.level;
        default:
            return 3;
    }
}

int checksum_setting(const run_settings &s) {
    if (s.checksum == 0) return KAV_CHECK_NONE;
    return s.checksum >= 2 ? KAV_CHECK_PACKED : KAV_CHECK_DATA;
}

// An input with at most one block gains nothing from threads: a regular file of at most
// 262144 bytes when compressing, that and one block record with the end marker after the
// largest header when decoding. The sizes of pipes are not known.
bool one_block_left(const run_settings &s, const file_rec *in) {
    if (in->fd < 0 || !S_ISREG(in->st.st_mode) || in->st.st_size < 0) return false;
    const auto size = static_cast<uint64_t>(in->st.st_size);
    constexpr uint64_t HEADER = KAV_MAGIC_SIZE + 33 + KAV_NAME_MAX;
    constexpr uint64_t RECORD_AND_END = 24 + 4;
    return size <= (s.cmd == CMD_COMPRESS ? KAV_BLOCK_SIZE : HEADER + KAV_BLOCK_SIZE + RECORD_AND_END);
}

bool with_workers(const run_record &r, const file_rec *in) {
    return r.contexts.workers > 1 && !r.contexts.n_failed && !one_block_left(r.opt, in);
}

}  // namespace

kav_writer_settings run_writer_settings(const run_settings &s, int workers) {
    return kav_writer_settings{level_digit(s), s.filter, checksum_setting(s), s.crc32 != 0 ? 1 : 0, workers};
}

kav_reader_settings run_reader_settings(const run_settings &s, int workers) {
    // Testing decodes as decompressing does (its checksums always verified) and takes each
    // block in place without writing it, so that its progress follows every block.
    const int mode = s.cmd == CMD_DECOMPRESS || s.cmd == CMD_TEST ? KAV_READ_DECODE : KAV_READ_STEP;
    return kav_reader_settings{mode, s.checksum != 0 ? 1 : 0, s.force >= 2 ? 1 : 0, workers};
}

int set_method(run_settings &s, int m, int d) {
    if (m != 0) return -1;
    if (d <= 0 || d > 9) return -1;
    if (d == 1) {
        s.method = KAV_METHOD_1_15;
        s.level = 1;
    } else if (d <= 6) {
        s.method = KAV_METHOD_1;
        s.level = 5;
    } else {
        s.method = KAV_METHOD_999;
        s.level = d;
    }
    return 0;
}

bool codec_enter(run_record &r) {
    run_contexts &c = r.contexts;
    c = run_contexts{};
    switch (r.opt.cmd) {
        case CMD_COMPRESS: {
            c.workers = worker_count(r.opt.cmd, r.opt.threads, usable_cpus());
            const kav_writer_settings s = run_writer_settings(r.opt, 1);
            return kav_writer_create(&s, &c.writer) == KAV_S_OK;
        }
        case CMD_DECOMPRESS:
        case CMD_TEST:
            c.workers = worker_count(r.opt.cmd, r.opt.threads, usable_cpus());
            [[fallthrough]];
        case CMD_LIST:
        case CMD_LS:
        case CMD_INFO: {
            const kav_reader_settings s = run_reader_settings(r.opt, 1);
            return kav_reader_create(&s, &c.reader) == KAV_S_OK;
        }
        default:
            return true;
    }
}

void codec_leave(run_record &r) {
    run_contexts &c = r.contexts;
    kav_writer_free(c.writer);
    kav_writer_free(c.writer_n);
    kav_reader_free(c.reader);
    kav_reader_free(c.reader_n);
    c = run_contexts{};
    r.reading = nullptr;
}

kav_writer *member_writer(run_record &r, const file_rec *in) {
    run_contexts &c = r.contexts;
    kav_writer *w = c.writer;
    if (with_workers(r, in)) {
        if (c.writer_n == nullptr) {
            // Short of memory for the workers, the run goes on with one thread: same bytes,
            // same messages.
            const kav_writer_settings s = run_writer_settings(r.opt, c.workers);
            c.n_failed = kav_writer_create(&s, &c.writer_n) != KAV_S_OK;
        }
        if (c.writer_n != nullptr) w = c.writer_n;
    }
    kav_writer_reset(w);
    (void)kav_writer_set_fd(w, in->fd);
    return w;
}

kav_reader *container_reader(run_record &r, const file_rec *in) {
    run_contexts &c = r.contexts;
    kav_reader *rd = c.reader;
    if (with_workers(r, in)) {
        if (c.reader_n == nullptr) {
            const kav_reader_settings s = run_reader_settings(r.opt, c.workers);
            c.n_failed = kav_reader_create(&s, &c.reader_n) != KAV_S_OK;
        }
        if (c.reader_n != nullptr) rd = c.reader_n;
    }
    kav_reader_reset(rd);
    // Standard input is read through, a named file passed over by seeking where that is all
    // a listing or a skipped member needs.
    (void)kav_reader_set_fd(rd, in->fd, in->fd != STDIN_FILENO ? 1 : 0);
    return rd;
}
