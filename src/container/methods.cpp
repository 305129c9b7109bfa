#include "container/methods.h"

#include <cstring>

#include "kav1x.h"
#include "cli/diag.h"
#include "cli/run_state.h"

mblock blocks[3];
int opt_optimize = 0;

namespace {

constexpr uint32_t BLOCK_ALIGN = 4096;

// The name of method 3 with room for "/" and a level digit; rewritten by each
// method_info call, so it shows the method of the latest header.
char method_999_name[12] = "KAV1X-999";
constexpr size_t METHOD_999_BASE_LEN = 9;
static_assert(sizeof method_999_name == METHOD_999_BASE_LEN + 3);

constexpr uint32_t work_memory_size(int method) {
    switch (method) {
        case METHOD_KAV1X_1:
            return KAV1X_1_MEM_COMPRESS;
        case METHOD_KAV1X_1_15:
            return KAV1X_1_15_MEM_COMPRESS;
        case METHOD_KAV1X_999:
            return KAV1X_999_MEM_COMPRESS;
        default:
            return 0;
    }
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

int method_info(header_rec *h) {
    switch (h->method) {
        case METHOD_KAV1X_1:
            h->method_text = "KAV1X-1";
            if (h->level == 0) h->level = 3;
            break;
        case METHOD_KAV1X_1_15:
            h->method_text = "KAV1X-1(15)";
            if (h->level == 0) h->level = 1;
            break;
        case METHOD_KAV1X_999:
            method_999_name[METHOD_999_BASE_LEN] = '\0';
            if (h->level == 0) {
                h->level = 9;
            } else if (h->writer_version >= 0x0950 && h->library_version >= 0x1020) {
                method_999_name[METHOD_999_BASE_LEN] = '/';
                method_999_name[METHOD_999_BASE_LEN + 1] = static_cast<char>('0' + h->level);
                method_999_name[METHOD_999_BASE_LEN + 2] = '\0';
            }
            h->method_text = method_999_name;
            break;
        default:
            return 14;
    }
    return (h->level >= 1 && h->level <= 9) ? 0 : 15;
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

    uint32_t sizes[3] = {0, 0, 0};
    switch (opt_cmd) {
        case CMD_COMPRESS:
            sizes[0] = BLOCK_SIZE;
            sizes[1] = MAX_COMPRESSED_SIZE(BLOCK_SIZE);
            sizes[2] = w;
            break;
        case CMD_DECOMPRESS:
        case CMD_TEST:
            sizes[1] = MAX_COMPRESSED_SIZE(BLOCK_SIZE);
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
    for (int i = 0; i < 3; i++)
        if (!mblock_alloc(&blocks[i], sizes[i], BLOCK_ALIGN)) ok = false;
    if (!ok) {
        for (int i = 2; i >= 0; i--) mblock_free(&blocks[i]);
        return false;
    }
    // A fresh dictionary holds no usable candidate, so the first block of the run depends on
    // its own bytes only.
    if (blocks[2].mb_mem != nullptr) std::memset(blocks[2].mb_mem, 0, blocks[2].mb_size);
    return true;
}

void codec_leave(header_rec *h) {
    if (h != nullptr) return;
    for (int i = 2; i >= 0; i--) mblock_free(&blocks[i]);
}
