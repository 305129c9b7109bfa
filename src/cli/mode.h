// Conversions between platform file modes and the 16-bit mode stored in headers.
#pragma once

#include <cstdint>

[[nodiscard]] uint16_t mode_to_header(uint32_t st_mode);
[[nodiscard]] uint16_t mode_for_restore(uint32_t stored);
[[nodiscard]] uint16_t mode_for_listing(uint32_t stored);
[[nodiscard]] uint16_t mode_for_create(uint32_t st_mode);
