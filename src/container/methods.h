// Compression methods and levels, and the codec's block buffers.
#pragma once

#include "container/header.h"
#include "io/mblock.h"

inline constexpr int METHOD_KAV1X_1 = 1;
inline constexpr int METHOD_KAV1X_1_15 = 2;
inline constexpr int METHOD_KAV1X_999 = 3;

// blocks[0] input block, blocks[1] compressed/decompressed block, blocks[2] work memory.
extern mblock blocks[3];

[[nodiscard]] int set_method(int m, int d);
[[nodiscard]] int method_info(header_rec *h);
[[nodiscard]] bool codec_enter(header_rec *h);  // null: allocate the run's buffers
void codec_leave(header_rec *h);                // null: free them
