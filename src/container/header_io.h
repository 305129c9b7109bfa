// Byte-level container I/O through the file records, and the member header:
// writing it (with its running checksum) and reading, diagnosing and checking it.
#pragma once

#include <cstdint>
#include <ctime>

#include "container/header.h"
#include "io/file_rec.h"

// Write side. A short write is fatal (diag_write_error); fd < 0 writes and counts nothing.
void write_bytes(file_rec *f, const void *buf, int64_t n);
void put32(file_rec *f, uint32_t v);
void hdr_put8(file_rec *f, uint32_t v);
void hdr_put16(file_rec *f, uint32_t v);
void hdr_put32(file_rec *f, uint32_t v);
void hdr_put_bytes(file_rec *f, const void *buf, int64_t n);

// Read side. read_bytes may return a short count (end of input); a read failure
// (not the end of input) is fatal through diag_read_error.
[[nodiscard]] int64_t read_bytes(file_rec *f, void *buf, int64_t n);
uint32_t get32(file_rec *f);
uint32_t hdr_get8(file_rec *f);
uint32_t hdr_get16(file_rec *f);
uint32_t hdr_get32(file_rec *f);
int64_t hdr_get_bytes(file_rec *f, void *buf, int64_t n);

void header_init(header_rec *h, const file_rec *fip, const file_rec *fop);
void set_checksum_flags(header_rec *h);
void header_write(file_rec *f, const header_rec *h);

// Signature and header checks: result codes with the messages of header_message().
[[nodiscard]] int magic_check(file_rec *f);
[[nodiscard]] int magic_diagnose(const uint8_t m[9]);
[[nodiscard]] int header_read(file_rec *f, header_rec *h);
[[nodiscard]] bool header_check(file_rec *f, header_rec *h);
const char *header_message(int code);
// The stored modification time, or 0 when it is unknown or does not fit a signed 32-bit time.
[[nodiscard]] time_t header_mtime(const header_rec *h);
