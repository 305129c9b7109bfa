#include "cli/codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/run_state.h"
#include "cli/workers.h"

namespace {

// The contexts of the run: one thread, made at the start, and the one with workers, made for
// the first member that can use it.
struct run_contexts {
    int workers = 1;
    kav_writer *writer = nullptr, *writer_n = nullptr;
    kav_reader *reader = nullptr, *reader_n = nullptr;
    bool n_failed = false;  // the workers' context could not be had: one thread to the end
};
run_contexts contexts;

// The level digit that chooses the run's method and level (the level byte of the fast
// method is the same for every digit from 2 to 6).
int level_digit() {
    switch (opt_method) {
        case KAV_METHOD_1_15:
            return 1;
        case KAV_METHOD_999:
            return opt_level;
        default:
            return 3;
    }
}

int checksum_setting() {
    if (opt_checksum == 0) return KAV_CHECK_NONE;
    return opt_checksum >= 2 ? KAV_CHECK_PACKED : KAV_CHECK_DATA;
}

}  // namespace

kav_writer_settings run_writer_settings(int workers) {
    return kav_writer_settings{level_digit(), opt_filter, checksum_setting(), opt_crc32 != 0 ? 1 : 0, workers};
}

kav_reader_settings run_reader_settings(int workers) {
    // Testing decodes as decompressing does (its checksums always verified) and takes each
    // block in place without writing it, so that its progress follows every block.
    const int mode = opt_cmd == CMD_DECOMPRESS || opt_cmd == CMD_TEST ? KAV_READ_DECODE : KAV_READ_STEP;
    return kav_reader_settings{mode, opt_checksum != 0 ? 1 : 0, opt_force >= 2 ? 1 : 0, workers};
}

namespace {

// An input with at most one block gains nothing from threads: a regular file of at most
// 262144 bytes when compressing, that and one block record with the end marker after the
// largest header when decoding. The sizes of pipes are not known.
bool one_block_left(const file_rec *fi) {
    if (fi->fd < 0 || !S_ISREG(fi->st.st_mode) || fi->st.st_size < 0) return false;
    const auto size = static_cast<uint64_t>(fi->st.st_size);
    constexpr uint64_t HEADER = KAV_MAGIC_SIZE + 33 + KAV_NAME_MAX;
    constexpr uint64_t RECORD_AND_END = 24 + 4;
    return size <= (opt_cmd == CMD_COMPRESS ? KAV_BLOCK_SIZE : HEADER + KAV_BLOCK_SIZE + RECORD_AND_END);
}

bool with_workers(const file_rec *fi) {
    return contexts.workers > 1 && !contexts.n_failed && !one_block_left(fi);
}

}  // namespace

int set_method(int m, int d) {
    if (m != 0) return -1;
    if (d <= 0 || d > 9) return -1;
    if (d == 1) {
        opt_method = KAV_METHOD_1_15;
        opt_level = 1;
    } else if (d <= 6) {
        opt_method = KAV_METHOD_1;
        opt_level = 5;
    } else {
        opt_method = KAV_METHOD_999;
        opt_level = d;
    }
    return 0;
}

bool codec_enter() {
    contexts = run_contexts{};
    switch (opt_cmd) {
        case CMD_COMPRESS: {
            contexts.workers = worker_count(opt_cmd, opt_threads, usable_cpus());
            const kav_writer_settings s = run_writer_settings(1);
            return kav_writer_create(&s, &contexts.writer) == KAV_S_OK;
        }
        case CMD_DECOMPRESS:
        case CMD_TEST:
            contexts.workers = worker_count(opt_cmd, opt_threads, usable_cpus());
            [[fallthrough]];
        case CMD_LIST:
        case CMD_LS:
        case CMD_INFO: {
            const kav_reader_settings s = run_reader_settings(1);
            return kav_reader_create(&s, &contexts.reader) == KAV_S_OK;
        }
        default:
            return true;
    }
}

void codec_leave() {
    kav_writer_free(contexts.writer);
    kav_writer_free(contexts.writer_n);
    kav_reader_free(contexts.reader);
    kav_reader_free(contexts.reader_n);
    contexts = run_contexts{};
}

kav_writer *member_writer(const file_rec *fi) {
    kav_writer *w = contexts.writer;
    if (with_workers(fi)) {
        if (contexts.writer_n == nullptr) {
            // Short of memory for the workers, the run goes on with one thread: same bytes,
            // same messages.
            const kav_writer_settings s = run_writer_settings(contexts.workers);
            contexts.n_failed = kav_writer_create(&s, &contexts.writer_n) != KAV_S_OK;
        }
        if (contexts.writer_n != nullptr) w = contexts.writer_n;
    }
    kav_writer_reset(w);
    (void)kav_writer_set_fd(w, fi->fd);
    return w;
}

kav_reader *container_reader(const file_rec *fi) {
    kav_reader *r = contexts.reader;
    if (with_workers(fi)) {
        if (contexts.reader_n == nullptr) {
            const kav_reader_settings s = run_reader_settings(contexts.workers);
            contexts.n_failed = kav_reader_create(&s, &contexts.reader_n) != KAV_S_OK;
        }
        if (contexts.reader_n != nullptr) r = contexts.reader_n;
    }
    kav_reader_reset(r);
    // Standard input is read through, a named file passed over by seeking where that is all
    // a listing or a skipped member needs.
    (void)kav_reader_set_fd(r, fi->fd, fi->fd != STDIN_FILENO ? 1 : 0);
    return r;
}
