// The member header: filling it for a new member, writing it with its running
// checksum, and reading, diagnosing and checking the signature and header of a
// member. Results are codes; the command line turns them into messages.
#pragma once

#include <cstdint>
#include <ctime>

#include "container/header.h"
#include "io/file_rec.h"
#include "io/record_io.h"

// The run's choices that shape the header of a member being written.
struct writer_settings {
    int method;    // 1 to 3
    int level;     // the level byte
    int filter;    // 0, or 1 to 16
    int checksum;  // -1 default (as 1), 0 none, 1 uncompressed data, 2 or more also compressed data
    bool crc32;    // CRC-32 in place of Adler-32
    bool path;     // store the input's relative path (-P)
    bool parts;    // one output stream holds the members of several inputs
};

// The stored form of a file mode: 0 stays 0, else the permission bits with the type and owner read.
[[nodiscard]] uint16_t mode_to_header(uint32_t st_mode);

void header_init(header_rec *h, const file_rec *fip, const file_rec *fop, const writer_settings &s);
void set_checksum_flags(header_rec *h, const writer_settings &s);
[[nodiscard]] io_status header_write(file_rec *f, const header_rec *h);

// Outcomes of reading a signature beyond the codes of header_message().
inline constexpr int MAGIC_NO_MEMBER = -1;     // no further member: the end of the input or trailing bytes
inline constexpr int CHECK_READ_FAILED = 100;  // a read failed or the input ended inside a header

// What reading a signature found besides its code.
struct magic_notes {
    enum trailing_kind { NONE, GARBAGE, ZEROS } trailing;  // what followed the last member
    io_status io;                                          // the failed read with CHECK_READ_FAILED
};

// 0: a member's header follows; 1 to 12: a bad signature; MAGIC_NO_MEMBER; CHECK_READ_FAILED.
[[nodiscard]] int magic_read(file_rec *f, magic_notes *notes);
[[nodiscard]] int magic_diagnose(const uint8_t m[9]);

// What reading a header found besides its code.
struct header_notes {
    bool extra_field;  // a valid extra field was passed over
    io_status io;      // the failed read with CHECK_READ_FAILED
};

// 0 valid; 2, 3, 13 to 16 refused; -13 undefined flags accepted under `force` >= 2;
// CHECK_READ_FAILED. `notes` may be null.
[[nodiscard]] int header_read(file_rec *f, header_rec *h, int force, header_notes *notes);
[[nodiscard]] const char *header_message(int code);

// The stored modification time, or 0 when it is unknown or does not fit a signed 32-bit time.
[[nodiscard]] time_t header_mtime(const header_rec *h);
