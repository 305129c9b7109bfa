// The compression methods: their numbers, names, default levels and work memory.
#pragma once

#include <cstdint>

#include "container/header.h"

inline constexpr int METHOD_KAV1X_1 = 1;
inline constexpr int METHOD_KAV1X_1_15 = 2;
inline constexpr int METHOD_KAV1X_999 = 3;

// Checks a header's method and level, sets its method text and replaces a level of 0 by the
// method's default: 0, 14 (unknown method) or 15 (unknown level).
[[nodiscard]] int method_info(header_rec *h);

// The compressor's work memory for a method; 0 for any other number.
[[nodiscard]] uint32_t work_memory_size(int method);
