// The run's codec: the level digits, and the block memory and threads that the
// chosen command and method need, set up once before the first file.
#pragma once

#include "container/block_codec.h"
#include "container/header.h"
#include "container/pipeline.h"
#include "io/mblock.h"

// The one-thread job's memory: blocks[0] input block, blocks[1] compressed or decoded block,
// blocks[2] work memory, blocks[3] a compressed block read for decoding.
extern mblock blocks[4];
extern int opt_optimize;  // set by codec_enter for method 3 when compressing

// Method and level from a level digit (method number 0 only): 0, or -1 when refused.
[[nodiscard]] int set_method(int m, int d);
// Without a header: the run's memory and threads for opt_cmd and opt_method, false when short.
// With one: whether the member's method is one this program has.
[[nodiscard]] bool codec_enter(header_rec *h);
void codec_leave(header_rec *h);  // null: releases what codec_enter set up

// The pipeline for the member about to be read from `fi` (compressing, decoding, testing),
// started the first time a member can use it; null when the member runs on this thread alone:
// a run of one worker, an input with at most one block left, or threads that could not start.
[[nodiscard]] pipeline *member_pipeline(const file_rec *fi);

// The job of the one-thread loops, on blocks[].
[[nodiscard]] block_job inline_job();
