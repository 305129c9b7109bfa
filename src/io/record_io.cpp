#include "io/record_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/platform_io.h"
#include "util/check.h"

namespace {

void check_count(int64_t cnt) {
    if (!(cnt >= 0 && cnt <= MAX_TRANSFER)) assert_failed("cnt >= 0 && cnt < LONG_MAX", __FILE__, __LINE__);
}

// Whether n bytes (a multiple of 8) are all zero; most data stops it at the first word.
bool all_zero(const uint8_t *p, size_t n) {
    uint64_t acc = 0;
    for (size_t i = 0; i < n; i += 64) {
        uint64_t w[8];
        memcpy(w, p + i, sizeof w);
        acc = w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
        if (acc != 0) return false;
    }
    return true;
}

}  // namespace

io_status write_bytes(file_rec *f, const void *buf, int64_t cnt) {
    check_count(cnt);
    if (f->fd < 0) return IO_OK;
    // A write that stops without an error number reports "write error", not a stale one.
    errno = 0;
    int n = write_full(f->fd, buf, static_cast<int>(cnt));
    f->bytes_written += static_cast<uint64_t>(n);
    if (n != cnt) return {false, errno};
    return IO_OK;
}

void sparse_begin(file_rec *f) {
    f->sparse = false;
    f->sparse_hole = false;
    struct stat st {};
    if (f->fd < 0 || fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int flags = fcntl(f->fd, F_GETFL);
    off_t at = lseek(f->fd, 0, SEEK_CUR);
    if (flags < 0 || (flags & O_APPEND) || at < 0 || at != st.st_size) return;
    // Holes of the file system's own block size, and never smaller than a page.
    uint32_t bs = st.st_blksize >= 4096 && st.st_blksize <= (1 << 20) ? static_cast<uint32_t>(st.st_blksize) : 4096;
    if ((bs & (bs - 1)) != 0) bs = 4096;
    f->sparse = true;
    f->sparse_block = bs;
    f->sparse_offset = static_cast<uint64_t>(at);
}

io_status write_data(file_rec *f, const uint8_t *buf, uint32_t n) {
    if (!f->sparse || f->fd < 0) return write_bytes(f, buf, n);
    const uint64_t bs = f->sparse_block;
    uint64_t start = f->sparse_offset;
    size_t from = 0;  // bytes before `from` are written or passed over
    // The first whole block of the file system that begins inside the data.
    size_t at = static_cast<size_t>((bs - start % bs) % bs);
    while (at + bs <= n) {
        if (!all_zero(buf + at, bs)) {
            at += bs;
            continue;
        }
        size_t end = at + bs;
        while (end + bs <= n && all_zero(buf + end, bs)) end += bs;
        if (at > from) {
            io_status st = write_bytes(f, buf + from, static_cast<int64_t>(at - from));
            if (!st.ok) return st;
        }
        if (lseek(f->fd, static_cast<off_t>(end - at), SEEK_CUR) < 0) return {false, errno};
        f->bytes_written += end - at;
        f->sparse_hole = true;
        from = at = end;
    }
    if (n > from) {
        io_status st = write_bytes(f, buf + from, static_cast<int64_t>(n - from));
        if (!st.ok) return st;
        f->sparse_hole = false;
    }
    f->sparse_offset = start + n;
    return IO_OK;
}

io_status sparse_finish(file_rec *f) {
    if (!f->sparse) return IO_OK;
    f->sparse = false;
    if (!f->sparse_hole) return IO_OK;
    f->sparse_hole = false;
    // The data ended in a hole: the file reaches the offset written up to, as if the zeros had
    // been written. It only ever grows here, also after a failed write.
    struct stat st {};
    off_t at = lseek(f->fd, 0, SEEK_CUR);
    if (at < 0 || fstat(f->fd, &st) != 0) return {false, errno};
    if (at > st.st_size && ftruncate(f->fd, at) != 0) return {false, errno};
    return IO_OK;
}
