// An aligned memory block.
#pragma once

#include <cstdint>

// Pairs the aligned start that users work with and the raw allocation behind it, kept for freeing.
struct mblock {
    uint8_t *mb_mem;
    uint32_t mb_size;
    uint8_t *mb_mem_alloc;
    uint32_t mb_size_alloc;
    uint32_t mb_align;
};

void mblock_init(mblock *m, uint32_t size, uint32_t align);
[[nodiscard]] bool mblock_alloc(mblock *m, uint32_t size, uint32_t align);
void mblock_free(mblock *m);
