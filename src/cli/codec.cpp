/*
 * Turns a level digit into a method and level, then sets up the shared blocks and, for more than
 * one thread, the pipeline. codec_enter(nullptr) sizes them from opt_cmd and opt_method, so both
 * must be settled before it; inline_job then hands the blocks to the one-thread loops, and
 * codec_leave(nullptr) releases everything. Given a header, codec_enter only judges the member's
 * method and codec_leave does nothing.
 */
#include "cli/codec.h"

#include "cli/run_state.h"
#include "container/methods.h"
#include "util/check.h"

mblock blocks[4];
pipeline *run_pipeline = nullptr;
int opt_optimize = 0;

namespace {

constexpr uint32_t BLOCK_ALIGN = 4096;

void free_blocks() {
    for (int i = 3; i >= 0; i--) mblock_free(&blocks[i]);
}

}  // namespace

// Digits 2 to 6 all land on one level: 4 gives METHOD_KAV1X_1 at level 5, while 8 keeps its own
// value as the level of METHOD_KAV1X_999. A refused digit leaves both options unchanged.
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

    // A size left at 0 marks a block the command does not use; inline_job tests blocks[3] for this
    // to choose its input.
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
    if (ok && opt_threads > 1 && (opt_cmd == CMD_COMPRESS || opt_cmd == CMD_DECOMPRESS || opt_cmd == CMD_TEST)) {
        pipeline_sizes ps = opt_cmd == CMD_COMPRESS ? pipeline_sizes{sizes[0], sizes[1], sizes[2]}
                                                    : pipeline_sizes{sizes[3], sizes[1], 0};
        run_pipeline = pipeline_create(opt_threads, ps);
        ok = run_pipeline != nullptr;
    }
    if (!ok) {
        // Only the blocks need freeing: the pipeline was either not attempted or came back null.
        free_blocks();
        return false;
    }
    return true;
}

void codec_leave(header_rec *h) {
    if (h != nullptr) return;
    pipeline_destroy(run_pipeline);
    run_pipeline = nullptr;
    free_blocks();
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
