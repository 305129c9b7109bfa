#include "container/block_codec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/delta.h"
#include "container/methods.h"
#include "io/record_io.h"
#include "kav1x.h"
#include "util/check.h"

namespace {

block_result io_failure(block_status s, io_status st) {
    return {s, st.sys_errno};
}

// Whether the checksums the flags ask for (Adler-32 first, then CRC-32) match the data.
bool sums_match(uint32_t flags, uint32_t adler_flag, uint32_t crc_flag, const uint8_t *data, uint32_t len,
                uint32_t adler, uint32_t crc) {
    if ((flags & adler_flag) && kav_adler32(1, data, len) != adler) return false;
    if ((flags & crc_flag) && kav_crc32(0, data, len) != crc) return false;
    return true;
}

}  // namespace

// ---- compressing ----

block_result read_plain_block(file_rec *fi, block_job *j) {
    io_count n = read_bytes(fi, j->in, BLOCK_SIZE);
    if (!n.st.ok) return io_failure(BLOCK_READ_FAILED, n.st);
    // A short count with a good status is the true end of the input.
    j->u = static_cast<uint32_t>(n.count);
    j->end = j->u == 0;
    return BLOCK_DONE;
}

block_result compress_block(block_job *j, const block_codec &k) {
    const header_rec *h = k.h;
    const uint32_t l = j->u;
    j->d1 = (h->flags & F_ADLER32_D) ? kav_adler32(1, j->in, l) : 0;
    j->d2 = (h->flags & F_CRC32_D) ? kav_crc32(0, j->in, l) : 0;
    const bool filtered = filter_apply(j->in, l, h, FILTER_ENCODE);
    KAVP_ASSERT(filtered);  // a member is only written with a filter number it can apply

    uint32_t c = 0;
    int r = KAV_E_ERROR;
    switch (h->method) {
        case METHOD_KAV1X_1:
        case METHOD_KAV1X_1_15:
            // Every block starts from a cleared dictionary, so its bytes depend on
            // that block alone: the same on any thread, in any run.
            memset(j->wrk, 0, work_memory_size(h->method));
            if (h->method == METHOD_KAV1X_1)
                r = kav1x_1_compress(j->in, l, j->out, &c, j->wrk);
            else
                r = kav1x_1_15_compress(j->in, l, j->out, &c, j->wrk);
            break;
        case METHOD_KAV1X_999:
            r = kav1x_999_compress_level(j->in, l, j->out, &c, j->wrk, nullptr, 0, nullptr, h->level);
            break;
        default:
            assert_failed("h->method is 1, 2 or 3", __FILE__, __LINE__);
    }
    KAVP_ASSERT(c <= j->out_size);
    if (r != KAV_E_OK) return {BLOCK_COMPRESS_FAILED, 0};

    if (k.optimize && c < l) {
        // The block's own input buffer serves as scratch: the optimizer leaves the
        // filtered block there, which is all it held.
        uint32_t n = l;
        r = kav1x_optimize(j->out, c, j->in, &n, nullptr);
        if (r != KAV_E_OK || n != l) return {BLOCK_OPTIMIZE_FAILED, 0};
    }
    j->c = c < l ? c : l;
    if (j->c < l) {
        j->p1 = (h->flags & F_ADLER32_P) ? kav_adler32(1, j->out, c) : 0;
        j->p2 = (h->flags & F_CRC32_P) ? kav_crc32(0, j->out, c) : 0;
    }
    return BLOCK_DONE;
}

block_result write_packed_block(file_rec *fo, const block_job *j, const block_codec &k) {
    const uint32_t flags = k.h->flags;
    write_chain w{fo};
    w.put(put32, j->u);
    if (j->end) return w.st.ok ? BLOCK_DONE : io_failure(BLOCK_WRITE_FAILED, w.st);
    const bool compressed = j->c < j->u;
    w.put(put32, j->c);
    if (flags & F_ADLER32_D) w.put(put32, j->d1);
    if (flags & F_CRC32_D) w.put(put32, j->d2);
    if (compressed) {
        if (flags & F_ADLER32_P) w.put(put32, j->p1);
        if (flags & F_CRC32_P) w.put(put32, j->p2);
        w.bytes(write_bytes, j->out, j->c);
    } else {
        // A stored block holds the filtered bytes and no compressed-data checksums.
        w.bytes(write_bytes, j->in, j->u);
    }
    return w.st.ok ? BLOCK_DONE : io_failure(BLOCK_WRITE_FAILED, w.st);
}

// ---- decoding ----

block_result read_packed_block(file_rec *fi, block_job *j, const block_codec &k, bool stepping, file_rec *fo) {
    const uint32_t flags = k.h->flags;
    j->end = false;
    io_status st = get32(fi, &j->u);
    if (!st.ok) return io_failure(BLOCK_READ_FAILED, st);
    if (j->u == 0) {
        j->end = true;
        return BLOCK_DONE;
    }
    if (j->u == SPLIT_MARKER) return {BLOCK_SPLIT_FILE, 0};
    if (j->u > MAX_BLOCK_SIZE) return {BLOCK_CORRUPTED, 0};
    st = get32(fi, &j->c);
    if (!st.ok) return io_failure(BLOCK_READ_FAILED, st);
    if (j->c == 0 || j->c > j->u) return {BLOCK_CORRUPTED, 0};
    if (j->u > BLOCK_SIZE) return {BLOCK_TOO_LARGE, 0};
    KAVP_ASSERT(j->in_size >= j->c);

    const bool stored = j->c == j->u;
    j->d1 = j->d2 = j->p1 = j->p2 = 0;
    if ((flags & F_ADLER32_D) && (st = get32(fi, &j->d1), !st.ok)) return io_failure(BLOCK_READ_FAILED, st);
    if ((flags & F_CRC32_D) && (st = get32(fi, &j->d2), !st.ok)) return io_failure(BLOCK_READ_FAILED, st);
    // A stored block has no compressed-data checksums: they are those of its data.
    const struct {
        uint32_t packed_flag, plain_flag;
        uint32_t *sum;
        uint32_t plain_sum;
    } packed[] = {{F_ADLER32_P, F_ADLER32_D, &j->p1, j->d1}, {F_CRC32_P, F_CRC32_D, &j->p2, j->d2}};
    for (const auto &p : packed) {
        if (!(flags & p.packed_flag)) continue;
        if (!stored) {
            if (st = get32(fi, p.sum), !st.ok) return io_failure(BLOCK_READ_FAILED, st);
        } else {
            KAVP_ASSERT(flags & p.plain_flag);
            *p.sum = p.plain_sum;
        }
    }

    if (stepping) {
        // A file is passed over by seeking; standard input has to be read.
        if (fi->fd == STDIN_FILENO) {
            if (st = read_exact(fi, j->in, j->c), !st.ok) return io_failure(BLOCK_READ_FAILED, st);
        } else if (lseek(fi->fd, static_cast<off_t>(j->c), SEEK_CUR) < 0) {
            return {BLOCK_READ_FAILED, errno};
        }
        fi->member_bytes += j->c;
        fo->member_bytes += j->u;
        return BLOCK_DONE;
    }
    if (st = read_exact(fi, j->in, j->c), !st.ok) return io_failure(BLOCK_READ_FAILED, st);
    fi->member_bytes += j->c;
    return BLOCK_DONE;
}

block_result decompress_block(block_job *j, const block_codec &k) {
    const header_rec *h = k.h;
    const bool stored = j->c == j->u;
    // A stored block of a filtered member holds the filtered bytes, which its
    // uncompressed-data checksums do not describe; those are verified below,
    // after the inverse filter.
    if (k.verify && !(stored && h->filter != 0)) {
        if (!sums_match(h->flags, F_ADLER32_P, F_CRC32_P, j->in, j->c, j->p1, j->p2)) return {BLOCK_PACKED_CHECKSUM, 0};
    }

    uint8_t *data = j->in;
    if (!stored) {
        KAVP_ASSERT(j->out_size >= j->u);
        uint32_t n = j->u;
        int r;
        if (k.safe) {
            // The block has a buffer of its own, not shared with its input, so the checking
            // decoder need not write exactly; its results are those of the exact one.
            r = kav1x_decompress_safe_scratch(j->in, j->c, j->out, &n, nullptr);
        } else {
            // The fast path still may not write past the buffer whatever a
            // damaged block holds, so it decodes with the buffer as its bound.
            n = j->out_size;
            r = kav1x_decompress_guarded(j->in, j->c, j->out, &n, nullptr);
        }
        if (r != KAV_E_OK || n != j->u) return {BLOCK_DATA_VIOLATION, 0};
        data = j->out;
    }
    if (!filter_apply(data, j->u, h, FILTER_DECODE)) return {BLOCK_INVALID_FILTER, 0};
    if (k.verify && !sums_match(h->flags, F_ADLER32_D, F_CRC32_D, data, j->u, j->d1, j->d2)) return {BLOCK_CHECKSUM, 0};
    j->data = data;
    return BLOCK_DONE;
}

block_result write_plain_block(file_rec *fo, const block_job *j) {
    io_status st = write_data(fo, j->data, j->u);
    if (!st.ok) return io_failure(BLOCK_WRITE_FAILED, st);
    fo->member_bytes += j->u;
    return BLOCK_DONE;
}

void begin_plain_output(file_rec *fo) {
    sparse_begin(fo);
}

block_result end_plain_output(file_rec *fo, block_result r) {
    io_status st = sparse_finish(fo);
    if (r.status == BLOCK_OK && !st.ok) return io_failure(BLOCK_WRITE_FAILED, st);
    return r;
}

void tally_block(block_tally *t, const block_job *j, const block_codec &k) {
    t->plain += j->u;
    t->packed += j->c;
    if (k.report != nullptr) k.report(t->plain, t->packed);
}
