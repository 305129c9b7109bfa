// One block of a member, in the three steps every block goes through: read,
// processed (checksummed, filtered, compressed or decoded and verified) and
// written. The steps share nothing but the job they are given, so the middle
// one can run on any thread; each returns a status the command line reports.
#pragma once

#include <cstdint>

#include "container/header.h"
#include "io/file_rec.h"

// Outcomes of the block steps; every one but BLOCK_OK ends the member.
enum block_status : uint8_t {
    BLOCK_OK = 0,
    BLOCK_READ_FAILED,      // a read failed or the input ended inside a block (fatal)
    BLOCK_WRITE_FAILED,     // a write failed (fatal)
    BLOCK_SPLIT_FILE,       // "this file is a split kavp file"
    BLOCK_CORRUPTED,        // "kavp file corrupted"
    BLOCK_TOO_LARGE,        // "block size too small -- recompile kavp" (fatal)
    BLOCK_PACKED_CHECKSUM,  // "Checksum error (kavp file corrupted)"
    BLOCK_DATA_VIOLATION,   // "Compressed data violation"
    BLOCK_CHECKSUM,         // "Checksum error"
    BLOCK_INVALID_FILTER,   // "Invalid filter" (fatal)
    BLOCK_COMPRESS_FAILED,  // "Internal error - compression failed" (fatal)
    BLOCK_OPTIMIZE_FAILED,  // "Internal error - optimization failed" (fatal)
    BLOCK_NO_MEMORY,        // the pipeline could not be set up (fatal)
};

struct block_result {
    block_status status;
    int sys_errno;  // with BLOCK_READ_FAILED and BLOCK_WRITE_FAILED; 0 when the system named none
};
inline constexpr block_result BLOCK_DONE = {BLOCK_OK, 0};

// What every block of one member is made or checked with.
struct block_codec {
    const header_rec *h;  // method, level, filter and checksum flags of the member
    bool verify;          // block checksums are verified (decoding)
    bool safe;            // decoding with every stream test, else the guarded fast decoder
    bool optimize;        // compressed blocks of the thorough method are optimized
    // Told after every block written, on the writing thread: the member's uncompressed and
    // compressed bytes so far. May be null.
    void (*report)(uint64_t plain, uint64_t packed);
};


// One block in flight, with the memory it owns while it is in flight.
struct block_job {
    uint8_t *in;  // compressing: the block read, later the optimizer's scratch; decoding: its stored bytes
    uint32_t in_size;
    uint8_t *out;  // compressing: the compressed block; decoding: the decoded block
    uint32_t out_size;
    uint8_t *wrk;  // the compressor's work memory
    uint32_t wrk_size;

    uint32_t u;               // uncompressed length; 0 with `end`
    uint32_t c;               // compressed length as stored; equal to u for a stored block
    uint32_t d1, d2, p1, p2;  // the block's checksums: uncompressed data, compressed data
    bool end;                 // the end marker of the member
    const uint8_t *data;      // decoding: where the block's bytes lie once processed
};

// Compressing. read_plain_block fills in/u (0 at the end of the input); compress_block makes
// the block record's contents; write_packed_block writes the record, or the end marker.
[[nodiscard]] block_result read_plain_block(file_rec *fi, block_job *j);
[[nodiscard]] block_result compress_block(block_job *j, const block_codec &k);
[[nodiscard]] block_result write_packed_block(file_rec *fo, const block_job *j, const block_codec &k);

// Decoding. read_packed_block reads one block record and its data (or, `stepping`, passes
// over the data, counting both sizes); decompress_block verifies and decodes it;
// write_plain_block writes its bytes.
[[nodiscard]] block_result read_packed_block(file_rec *fi, block_job *j, const block_codec &k, bool stepping,
                                             file_rec *fo);
[[nodiscard]] block_result decompress_block(block_job *j, const block_codec &k);
[[nodiscard]] block_result write_plain_block(file_rec *fo, const block_job *j);
// Around the blocks of one member: decoded data may leave holes for zero runs in a regular
// file; at the end, also after a failure, the file gets the length of what was written.
void begin_plain_output(file_rec *fo);
[[nodiscard]] block_result end_plain_output(file_rec *fo, block_result r);

// The running counts of one member's blocks, for block_codec::report.
struct block_tally {
    uint64_t plain = 0, packed = 0;
};
void tally_block(block_tally *t, const block_job *j, const block_codec &k);
