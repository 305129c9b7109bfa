// One block of a member in flight: the memory it is coded in and its coding, compressing
// (checksums, filter, compressor, optimizer, record fields) or decoding (checksums, decoder,
// inverse filter). A job shares nothing but what it is given, so it codes on any thread.
#pragma once

#include <cstdint>

#include "container_format.h"

namespace kav1x {

struct block_job {
    uint8_t *in;  // compressing: the block's input, later the optimizer's scratch; decoding: its stored bytes
    uint32_t in_cap;
    uint8_t *out;  // compressing: the compressed block; decoding: the decoded block
    uint32_t out_cap;

    uint32_t u;               // decoded length
    uint32_t c;               // stored length; equal to u for a stored block
    uint32_t d1, d2, p1, p2;  // the block's checksums: decoded data, compressed data
    const uint8_t *data;      // compressing: the bytes stored; decoding: the decoded bytes
    uint32_t record_len;      // compressing: the record's fields before the data
    uint8_t record[MAX_RECORD_FIELDS];
};

// What every block of one member is coded with.
struct block_codec {
    uint32_t method, level, filter, flags;
    bool verify;  // decoding: checksums verified, checking decoder; else neither, guarded decoder
};

// Compresses j->in[0, u) with work memory `wrk` (the method's size): fills c, the sums, the
// record fields and `data`. KAV_S_OK, KAV_S_COMPRESS_FAILED or KAV_S_OPTIMIZE_FAILED.
[[nodiscard]] kav_status compress_block(block_job *j, const block_codec &k, uint8_t *wrk);
// Verifies and decodes the block whose u, c, sums and j->in[0, c) were read: KAV_S_OK with
// `data`, or KAV_S_PACKED_CHECKSUM, KAV_S_DATA_VIOLATION, KAV_S_INVALID_FILTER, KAV_S_CHECKSUM.
[[nodiscard]] kav_status decode_block(block_job *j, const block_codec &k);

}  // namespace kav1x
