// Writing through a file record: whole transfers with byte counts, and decoded
// data with holes for runs of zeros. Nothing here reports or stops the process;
// a failed transfer comes back as a status carrying the system's error number
// (0 when the system named none: a write that stopped without an error).
#pragma once

#include <cstdint>

#include "io/file_rec.h"

struct io_status {
    bool ok;
    int sys_errno;
};
inline constexpr io_status IO_OK = {true, 0};

// The write loop takes an int count; one transfer never exceeds this.
inline constexpr int64_t MAX_TRANSFER = 0x7FFFFFFE;

// A record with fd < 0 writes and counts nothing and succeeds.
[[nodiscard]] io_status write_bytes(file_rec *f, const void *buf, int64_t n);

// Decoded data. sparse_begin decides whether the output takes holes: only a regular file
// that is written at its end (not one opened for appending, nor one written into the middle
// of), so what lies under a hole is always a zero the file system gives back. write_data
// writes like write_bytes, but passes over whole zero blocks of the file system by seeking;
// sparse_finish sets the file's length where a hole ends it. A pipe or a terminal is written
// byte for byte.
void sparse_begin(file_rec *f);
[[nodiscard]] io_status write_data(file_rec *f, const uint8_t *buf, uint32_t n);
[[nodiscard]] io_status sparse_finish(file_rec *f);
