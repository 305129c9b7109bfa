#include "block_job.h"

#include <cstring>

#include "filters.h"

namespace kav1x {

namespace {

// Whether the checksums the flags ask for (Adler-32 first, then CRC-32) match the data.
bool sums_match(uint32_t flags, uint32_t adler_flag, uint32_t crc_flag, const uint8_t *data, uint32_t len,
                uint32_t adler, uint32_t crc) {
    if ((flags & adler_flag) && kav_adler32(1, data, len) != adler) return false;
    if ((flags & crc_flag) && kav_crc32(0, data, len) != crc) return false;
    return true;
}

}  // namespace

kav_status compress_block(block_job *j, const block_codec &k, uint8_t *wrk) {
    const uint32_t l = j->u;
    j->d1 = (k.flags & KAV_F_ADLER32_D) ? kav_adler32(1, j->in, l) : 0;
    j->d2 = (k.flags & KAV_F_CRC32_D) ? kav_crc32(0, j->in, l) : 0;
    // A writer takes only filter numbers it can apply.
    (void)filter_apply(j->in, l, k.filter, filter_direction::encode);

    uint32_t c = 0;
    int r = KAV_E_ERROR;
    switch (k.method) {
        case KAV_METHOD_1:
        case KAV_METHOD_1_15:
            // Every block starts from a cleared dictionary, so its bytes depend on that block
            // alone: the same on any thread, in any run.
            memset(wrk, 0, work_memory_size(k.method));
            r = k.method == KAV_METHOD_1 ? kav1x_1_compress(j->in, l, j->out, &c, wrk)
                                         : kav1x_1_15_compress(j->in, l, j->out, &c, wrk);
            break;
        case KAV_METHOD_999:
            r = kav1x_999_compress_level(j->in, l, j->out, &c, wrk, nullptr, 0, nullptr, static_cast<int>(k.level));
            break;
        default:
            break;
    }
    if (r != KAV_E_OK || c > j->out_cap) return KAV_S_COMPRESS_FAILED;

    if (k.method == KAV_METHOD_999 && c < l) {
        // The block's own input buffer serves as scratch: the optimizer leaves the filtered
        // block there, which is all it held.
        uint32_t n = l;
        r = kav1x_optimize(j->out, c, j->in, &n, nullptr);
        if (r != KAV_E_OK || n != l) return KAV_S_OPTIMIZE_FAILED;
    }
    if (c < l) {
        j->c = c;
        j->p1 = (k.flags & KAV_F_ADLER32_P) ? kav_adler32(1, j->out, c) : 0;
        j->p2 = (k.flags & KAV_F_CRC32_P) ? kav_crc32(0, j->out, c) : 0;
        j->data = j->out;
    } else {
        // A stored block holds the filtered bytes and no compressed-data checksums.
        j->c = l;
        j->p1 = j->p2 = 0;
        j->data = j->in;
    }
    j->record_len = static_cast<uint32_t>(record_encode(j->record, k.flags, j->u, j->c, j->d1, j->d2, j->p1, j->p2));
    return KAV_S_OK;
}

kav_status decode_block(block_job *j, const block_codec &k) {
    const bool stored = j->c == j->u;
    // A stored block of a filtered member holds the filtered bytes, which its decoded-data
    // checksums do not describe; those are verified below, after the inverse filter.
    if (k.verify && !(stored && k.filter != 0) &&
        !sums_match(k.flags, KAV_F_ADLER32_P, KAV_F_CRC32_P, j->in, j->c, j->p1, j->p2))
        return KAV_S_PACKED_CHECKSUM;

    uint8_t *data = j->in;
    if (!stored) {
        uint32_t n = j->u;
        int r;
        if (k.verify) {
            // The block has a buffer of its own, not shared with its input, so the checking
            // decoder need not write exactly; its results are those of the exact one.
            r = kav1x_decompress_safe_scratch(j->in, j->c, j->out, &n, nullptr);
        } else {
            // The fast path still may not write past the buffer whatever a damaged block
            // holds, so it decodes with the buffer as its bound.
            n = j->out_cap;
            r = kav1x_decompress_guarded(j->in, j->c, j->out, &n, nullptr);
        }
        if (r != KAV_E_OK || n != j->u) return KAV_S_DATA_VIOLATION;
        data = j->out;
    }
    if (!filter_apply(data, j->u, k.filter, filter_direction::decode)) return KAV_S_INVALID_FILTER;
    if (k.verify && !sums_match(k.flags, KAV_F_ADLER32_D, KAV_F_CRC32_D, data, j->u, j->d1, j->d2))
        return KAV_S_CHECKSUM;
    j->data = data;
    return KAV_S_OK;
}

}  // namespace kav1x
