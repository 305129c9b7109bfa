/*
 * Moves the data of one member between a plain and a packed file, block by block, in the fixed
 * buffers of the `blocks` array. A block record is the plain length, the stored length, the sums
 * the header flags ask for and then the data; a plain length of zero ends the member. Packing sums
 * the plain bytes, compresses them and keeps the shorter form. Unpacking tests the lengths,
 * verifies the stored bytes, decodes them and verifies the plain bytes before writing. Both loops
 * take method, filter and flags from the header, which must therefore be filled in first.
 */
#include "container/block_loop.h"

#include <unistd.h>

#include "container/delta.h"
#include "kav1x.h"
#include "cli/diag.h"
#include "container/header_io.h"
#include "cli/run_state.h"
#include "container/methods.h"

bool block_compress_loop(file_rec *fip, file_rec *fop, header_rec *h) {
    uint8_t *in = blocks[0].mb_mem;
    uint8_t *out = blocks[1].mb_mem;
    uint8_t *wrk = blocks[2].mb_mem;

    for (;;) {
        // read_bytes stops the run on a read failure, so a short count here is
        // the true end of the input.
        uint32_t l = static_cast<uint32_t>(read_bytes(fip, in, BLOCK_SIZE));
        // Written ahead of the zero test, so the empty read at the end of the input produces the
        // end marker itself. An empty input gives a member holding just this one zero word.
        put32(fop, l);
        if (l == 0) return true;

        // Summed while the buffer still holds the bytes as read; the filter works in place, so
        // later these sums could no longer be taken.
        uint32_t d1 = 0, d2 = 0;
        if (h->flags & F_ADLER32_D) d1 = kav_adler32(1, in, l);
        if (h->flags & F_CRC32_D) d2 = kav_crc32(0, in, l);

        filter_apply(in, l, h);

        uint32_t dst_len = 0;
        int r;
        switch (h->method) {
            case METHOD_KAV1X_1:
            case METHOD_KAV1X_1_15:
                // The dictionary carries over from block to block and from file to file of
                // the run (the buffer is cleared once when allocated): a stale entry is only a
                // candidate, range-tested and compared like any other.
                if (h->method == METHOD_KAV1X_1)
                    r = kav1x_1_compress(in, l, out, &dst_len, wrk);
                else
                    r = kav1x_1_15_compress(in, l, out, &dst_len, wrk);
                break;
            case METHOD_KAV1X_999:
                r = kav1x_999_compress_level(in, l, out, &dst_len, wrk, nullptr, 0, nullptr, h->level);
                break;
            default:
                diag_fatal(fip, "Internal error");
        }
        KAVP_ASSERT(dst_len <= blocks[1].mb_size);
        if (r != KAV_E_OK) diag_fatal(fip, "Internal error - compression failed");

        // The optimizer gets `in` as its scratch buffer, which destroys the plain bytes. That is
        // acceptable only when the compressed form will be written; a block about to be stored
        // still needs `in` intact.
        if (opt_optimize && dst_len < l) {
            uint32_t n = l;
            r = kav1x_optimize(out, dst_len, in, &n, nullptr);
            if (r != KAV_E_OK || n != l) diag_fatal(fip, "Internal error - optimization failed");
        }

        // Equal lengths are the reader's only sign of a stored block, so a tie must count as
        // stored. With l = 1000, a result of 999 is written compressed, while 1000 or 1003 leads
        // to a stored length of 1000 followed by the bytes of `in`.
        bool compressed = dst_len < l;
        put32(fop, compressed ? dst_len : l);
        if (h->flags & F_ADLER32_D) put32(fop, d1);
        if (h->flags & F_CRC32_D) put32(fop, d2);
        if (compressed) {
            // Sums of the packed bytes exist only in compressed records; for a stored block the
            // reader reuses the plain sums, so writing them here would shift everything after
            // them.
            if (h->flags & F_ADLER32_P) put32(fop, kav_adler32(1, out, dst_len));
            if (h->flags & F_CRC32_P) put32(fop, kav_crc32(0, out, dst_len));
            write_bytes(fop, out, dst_len);
        } else {
            write_bytes(fop, in, l);
        }
    }
}

// Whether the checksums the flags ask for (Adler-32 first, then CRC-32) match the data.
static bool sums_match(uint32_t flags, uint32_t adler_flag, uint32_t crc_flag, const uint8_t *data, uint32_t len,
                       uint32_t adler, uint32_t crc) {
    if ((flags & adler_flag) && kav_adler32(1, data, len) != adler) return false;
    if ((flags & crc_flag) && kav_crc32(0, data, len) != crc) return false;
    return true;
}

// Returns true at the end marker and false after reporting damage. Blocks written before the
// damaged one stay in the output.
bool block_decompress_loop(file_rec *fip, file_rec *fop, header_rec *h, bool skip) {
    const bool stepping = skip || opt_cmd == CMD_LIST || opt_cmd == CMD_LS || opt_cmd == CMD_INFO;
    const mblock *block = &blocks[1];
    uint8_t *buf = block->mb_mem;
    const uint32_t size = block->mb_size;

    for (;;) {
        uint32_t dst_len = get32(fip);
        if (dst_len == 0) return true;
        // Must come before the range test, which this marker would also fail, turning a split file
        // into a report of corruption.
        if (dst_len == SPLIT_MARKER) {
            diag_error(fip, "this file is a split kavp file");
            return false;
        }
        // Two limits apply: above MAX_BLOCK_SIZE no length is valid, while one between BLOCK_SIZE
        // and that limit, such as 0x80000, is valid but does not fit this build's buffers and is
        // refused further down.
        if (dst_len > MAX_BLOCK_SIZE) {
            diag_error(fip, "kavp file corrupted");
            return false;
        }
        uint32_t src_len = get32(fip);
        // The packing loop stores a block rather than let it grow, so a stored length above the
        // plain length can only be damage.
        if (src_len == 0 || src_len > dst_len) {
            diag_error(fip, "kavp file corrupted");
            return false;
        }
        if (dst_len > BLOCK_SIZE) diag_fatal(fip, "block size too small -- recompile kavp");
        KAVP_ASSERT(block->mb_size >= src_len);

        const bool stored = src_len == dst_len;
        uint32_t d1 = 0, d2 = 0, p1 = 0, p2 = 0;
        if (h->flags & F_ADLER32_D) d1 = get32(fip);
        if (h->flags & F_CRC32_D) d2 = get32(fip);
        if (h->flags & F_ADLER32_P) {
            if (!stored) {
                p1 = get32(fip);
            } else {
                // header_read rejects a packed-data flag without its plain-data flag, so d1 has
                // been read whenever this branch runs.
                KAVP_ASSERT(h->flags & F_ADLER32_D);
                p1 = d1;
            }
        }
        if (h->flags & F_CRC32_P) {
            if (!stored) {
                p2 = get32(fip);
            } else {
                KAVP_ASSERT(h->flags & F_CRC32_D);
                p2 = d2;
            }
        }

        // The packed bytes sit at the very end of the buffer and are decoded towards its start, so
        // one buffer serves both. In a buffer of 278595 bytes, 100000 packed bytes start at offset
        // 178595, and the output grows from offset 0 behind the read position.
        uint8_t *src = buf + size - src_len;

        if (stepping) {
            // Standard input may be a pipe, which cannot seek, so its data is read and dropped.
            if (fip->fd == STDIN_FILENO) {
                if (read_bytes(fip, src, src_len) != static_cast<int64_t>(src_len)) diag_read_error(fip);
            } else if (lseek(fip->fd, static_cast<off_t>(src_len), SEEK_CUR) < 0) {
                diag_read_error(fip);
            }
            fip->member_bytes += src_len;
            fop->member_bytes += dst_len;
            continue;
        }

        if (read_bytes(fip, src, src_len) != static_cast<int64_t>(src_len)) diag_read_error(fip);
        fip->member_bytes += src_len;
        // The room beyond the plain length keeps the growing output from overtaking packed bytes
        // not yet read.
        KAVP_ASSERT(block->mb_size >= MAX_COMPRESSED_SIZE(dst_len));

        // A stored block of a filtered member holds the filtered bytes, which its
        // uncompressed-data checksums do not describe; those are verified below,
        // after the inverse filter.
        if (opt_checksum != 0 && !(stored && h->filter != 0)) {
            if (!sums_match(h->flags, F_ADLER32_P, F_CRC32_P, src, src_len, p1, p2)) {
                diag_error(fip, "Checksum error (kavp file corrupted)");
                return false;
            }
        }

        uint8_t *data = src;
        if (!stored) {
            uint32_t n = dst_len;
            int r;
            if (opt_decompress_safe == 1) {
                r = kav1x_decompress_safe(src, src_len, buf, &n, nullptr);
            } else {
                // The fast path still may not write past the buffer whatever a
                // damaged block holds, so it decodes with the buffer as its bound.
                n = size;
                r = kav1x_decompress_guarded(src, src_len, buf, &n, nullptr);
            }
            // The decoder must also produce exactly the announced length, as the guarded call is
            // bounded by the whole buffer and not by dst_len.
            if (r != KAV_E_OK || n != dst_len) {
                diag_error(fip, "Compressed data violation");
                return false;
            }
            data = buf;
        } else {
            KAVP_ASSERT(dst_len == src_len);
        }

        filter_apply(data, dst_len, h);

        if (opt_checksum != 0) {
            if (!sums_match(h->flags, F_ADLER32_D, F_CRC32_D, data, dst_len, d1, d2)) {
                diag_error(fip, "Checksum error");
                return false;
            }
        }

        write_bytes(fop, data, dst_len);
        fop->member_bytes += dst_len;
    }
}
