// Byte-level I/O through a file record: whole transfers with byte counts, the
// big-endian words of the container and the running header checksums. Nothing
// here reports or stops the process; a failed transfer comes back as a status
// carrying the system's error number (0 when the system named none: an
// unexpected end of the input, or a write that stopped without an error).
#pragma once

#include <cstdint>

#include "io/file_rec.h"

struct io_status {
    bool ok;
    int sys_errno;
};
inline constexpr io_status IO_OK = {true, 0};

// A read that may come back short: `count` below the request with `st.ok` is the end of the input.
struct io_count {
    int64_t count;
    io_status st;
};

// The read and write loops take an int count; one transfer never exceeds this.
inline constexpr int64_t MAX_TRANSFER = 0x7FFFFFFE;

// Write side. A record with fd < 0 writes and counts nothing and succeeds.
[[nodiscard]] io_status write_bytes(file_rec *f, const void *buf, int64_t n);
[[nodiscard]] io_status put32(file_rec *f, uint32_t v);
// The header forms also run f->hdr_adler32 and f->hdr_crc32 on over the bytes.
[[nodiscard]] io_status hdr_put8(file_rec *f, uint32_t v);
[[nodiscard]] io_status hdr_put16(file_rec *f, uint32_t v);
[[nodiscard]] io_status hdr_put32(file_rec *f, uint32_t v);
[[nodiscard]] io_status hdr_put_bytes(file_rec *f, const void *buf, int64_t n);

// Writes one after another, as the fields of a header or a block record: after a failed
// one nothing more is written, and `st` holds the first failure.
struct write_chain {
    file_rec *f;
    io_status st = IO_OK;
    void put(io_status (*op)(file_rec *, uint32_t), uint32_t v) {
        if (st.ok) st = op(f, v);
    }
    void bytes(io_status (*op)(file_rec *, const void *, int64_t), const void *p, int64_t n) {
        if (st.ok) st = op(f, p, n);
    }
};

// Decoded data. sparse_begin decides whether the output takes holes: only a regular file
// that is written at its end (not one opened for appending, nor one written into the middle
// of), so what lies under a hole is always a zero the file system gives back. write_data
// writes like write_bytes, but passes over whole zero blocks of the file system by seeking;
// sparse_finish sets the file's length where a hole ends it. A pipe or a terminal is written
// byte for byte.
void sparse_begin(file_rec *f);
[[nodiscard]] io_status write_data(file_rec *f, const uint8_t *buf, uint32_t n);
[[nodiscard]] io_status sparse_finish(file_rec *f);

// Read side. A failing read is told from the end of the input: st.ok is false.
[[nodiscard]] io_count read_bytes(file_rec *f, void *buf, int64_t n);
// Exactly 4 bytes, big-endian; fewer is a failure (sys_errno 0 at the end of the input).
[[nodiscard]] io_status get32(file_rec *f, uint32_t *v);
[[nodiscard]] io_status hdr_get8(file_rec *f, uint32_t *v);
[[nodiscard]] io_status hdr_get16(file_rec *f, uint32_t *v);
[[nodiscard]] io_status hdr_get32(file_rec *f, uint32_t *v);
// Up to n bytes into the header sums; a short count at the end of the input is not a failure.
[[nodiscard]] io_count hdr_get_bytes(file_rec *f, void *buf, int64_t n);
// Exactly n bytes or a failure, as get32.
[[nodiscard]] io_status read_exact(file_rec *f, void *buf, int64_t n);
