/*
 * Carves an aligned block out of a larger allocation, keeping both the raw and the aligned
 * pointer.
 */
#include "io/mblock.h"

#include "io/platform_io.h"
#include "kav1x.h"
#include "util/check.h"

void mblock_init(mblock *m, uint32_t size, uint32_t align) {
    *m = mblock{};
    m->mb_size = size;
    m->mb_align = align < 2 ? 1 : align;
    KAVP_ASSERT((m->mb_align & (m->mb_align - 1)) == 0);
}

bool mblock_alloc(mblock *m, uint32_t size, uint32_t align) {
    mblock_init(m, size, align);
    if (m->mb_size == 0) return true;
    // Room for the largest shift: an alignment of 4096 adds 4095 bytes.
    m->mb_size_alloc = m->mb_size + m->mb_align - 1;
    m->mb_mem_alloc = static_cast<uint8_t *>(mem_alloc(m->mb_size_alloc));
    if (m->mb_mem_alloc == nullptr) return false;
    m->mb_mem = m->mb_mem_alloc + kav_align_gap(m->mb_mem_alloc, m->mb_align);
    KAVP_ASSERT((m->mb_align & (m->mb_align - 1)) == 0);
    KAVP_ASSERT(m->mb_mem >= m->mb_mem_alloc);
    KAVP_ASSERT(m->mb_mem + m->mb_size <= m->mb_mem_alloc + m->mb_size_alloc);
    return true;
}

void mblock_free(mblock *m) {
    // Only the raw pointer came from mem_alloc; clearing the record afterwards makes a repeated
    // call free nothing.
    mem_free(m->mb_mem_alloc);
    *m = mblock{};
}
