#include "cli/codec.h"

#include <sys/stat.h>

#include "cli/run_state.h"
#include "cli/workers.h"
#include "container/methods.h"
#include "util/check.h"

mblock blocks[4];
int opt_optimize = 0;

namespace {

constexpr uint32_t BLOCK_ALIGN = 4096;

// The threads of the run: started for the first member that can use them, kept to the end.
int run_workers = 1;
pipeline_sizes run_sizes{};
pipeline *run_pipeline = nullptr;
bool pipeline_failed = false;

// An input with at most one block left gains nothing from threads: a regular file of at
// most 262144 bytes when compressing, that and one block record with the end marker when
// decoding. The sizes of pipes are not known.
bool one_block_left(const file_rec *fi) {
    if (fi->fd < 0 || !S_ISREG(fi->st.st_mode) || fi->st.st_size < 0) return false;
    const uint64_t size = static_cast<uint64_t>(fi->st.st_size);
    const uint64_t left = size > fi->bytes_read ? size - fi->bytes_read : 0;
    constexpr uint64_t RECORD_AND_END = 24 + 4;
    return left <= (opt_cmd == CMD_COMPRESS ? BLOCK_SIZE : BLOCK_SIZE + RECORD_AND_END);
}

void free_blocks() {
    for (int i = 3; i >= 0; i--) mblock_free(&blocks[i]);
}

}  // namespace

int set_method(int m, int d) {
    if (m != 0) return -1;
    if (d <= 0 || d > 9) return -1;
    if (d == 1) {
        opt_method = METHOD_KAV1X_1_15;
        opt_level = 1;
    } else if (d <= 6) {
        opt_method = METHOD_KAV1X_1;
        opt_level = 5;
    } else {
        opt_method = METHOD_KAV1X_999;
        opt_level = d;
    }
    return 0;
}

bool codec_enter(header_rec *h) {
    if (h != nullptr) {
        if (h->method < METHOD_KAV1X_1 || h->method > METHOD_KAV1X_999) return false;
        // header_read refuses headers that break this rule, so it holds here.
        if (h->flags & F_ADLER32_P) KAVP_ASSERT(h->flags & F_ADLER32_D);
        if (h->flags & F_CRC32_P) KAVP_ASSERT(h->flags & F_CRC32_D);
        return true;
    }

    uint32_t w = work_memory_size(opt_method);
    if (opt_method == METHOD_KAV1X_999) {
        if (opt_checksum <= 0) opt_checksum = 1;
        if (opt_cmd == CMD_COMPRESS) opt_optimize = 1;
    }

    uint32_t sizes[4] = {0, 0, 0, 0};
    switch (opt_cmd) {
        case CMD_COMPRESS:
            sizes[0] = BLOCK_SIZE;
            sizes[1] = MAX_COMPRESSED_SIZE(BLOCK_SIZE);
            sizes[2] = w;
            break;
        case CMD_DECOMPRESS:
        case CMD_TEST:
            sizes[1] = MAX_COMPRESSED_SIZE(BLOCK_SIZE);
            sizes[3] = BLOCK_SIZE;
            break;
        case CMD_LIST:
        case CMD_LS:
        case CMD_INFO:
            sizes[1] = BLOCK_SIZE;
            break;
        default:
            break;
    }

    bool ok = true;
    for (int i = 0; i < 4; i++)
        if (!mblock_alloc(&blocks[i], sizes[i], BLOCK_ALIGN)) ok = false;
    run_workers = 1;
    if (opt_cmd == CMD_COMPRESS || opt_cmd == CMD_DECOMPRESS || opt_cmd == CMD_TEST) {
        run_workers = worker_count(opt_cmd, opt_threads, usable_cpus());
        run_sizes = opt_cmd == CMD_COMPRESS ? pipeline_sizes{sizes[0], sizes[1], sizes[2]}
                                            : pipeline_sizes{sizes[3], sizes[1], 0};
    }
    if (!ok) {
        free_blocks();
        return false;
    }
    return true;
}

void codec_leave(header_rec *h) {
    if (h != nullptr) return;
    pipeline_destroy(run_pipeline);
    run_pipeline = nullptr;
    pipeline_failed = false;
    free_blocks();
}

pipeline *member_pipeline(const file_rec *fi) {
    if (run_workers <= 1 || pipeline_failed || one_block_left(fi)) return nullptr;
    if (run_pipeline == nullptr) {
        // Short of threads or memory, the run goes on with one thread: same bytes, same messages.
        run_pipeline = pipeline_create(run_workers, run_sizes);
        pipeline_failed = run_pipeline == nullptr;
    }
    return run_pipeline;
}

block_job inline_job() {
    block_job j{};
    // Decoding reads each block into a buffer of its own; listings need only blocks[1].
    const mblock &in = opt_cmd == CMD_COMPRESS ? blocks[0] : (blocks[3].mb_size != 0 ? blocks[3] : blocks[1]);
    j.in = in.mb_mem;
    j.in_size = in.mb_size;
    j.out = blocks[1].mb_mem;
    j.out_size = blocks[1].mb_size;
    j.wrk = blocks[2].mb_mem;
    j.wrk_size = blocks[2].mb_size;
    return j;
}
