// The blocks of one member, from the first block record to the end marker.
//
// With one thread they go through the three block steps one after another on
// the calling thread, with one job. A pipeline runs them on several threads:
// one reader, N workers and the calling thread, which writes the blocks
// strictly in their order, so the output, the first failure and what is
// written before it are those of the one-thread loop. At most 2N blocks are in
// flight, so memory stays fixed whatever the input size.
#pragma once

#include <cstdint>

#include "container/block_codec.h"
#include "io/file_rec.h"

// One thread, one job: compressing writes every block record and the end marker.
[[nodiscard]] block_result compress_blocks(block_job *j, file_rec *fi, file_rec *fo, const block_codec &k);
// One thread, one job: decoding, testing, or with `stepping` passing over the data.
[[nodiscard]] block_result decompress_blocks(block_job *j, file_rec *fi, file_rec *fo, const block_codec &k,
                                             bool stepping);

struct pipeline;

// The memory of one job: input and output buffer, and the work memory of each worker.
struct pipeline_sizes {
    uint32_t in;
    uint32_t out;
    uint32_t wrk;
};

// Starts `workers` worker threads and a reader thread with 2 * `workers` jobs in flight; null
// when memory or threads are short. The threads never take the interrupt and termination
// signals: those reach the calling thread, the only one that writes.
[[nodiscard]] pipeline *pipeline_create(int workers, pipeline_sizes sizes);
void pipeline_destroy(pipeline *p);

// The pipeline's forms of compress_blocks and decompress_blocks (never stepping). When they
// return, no thread of the pipeline touches `fi`, `fo` or their descriptors any more.
[[nodiscard]] block_result pipeline_compress(pipeline *p, file_rec *fi, file_rec *fo, const block_codec &k);
[[nodiscard]] block_result pipeline_decompress(pipeline *p, file_rec *fi, file_rec *fo, const block_codec &k);
