// Modes for the outputs and the listings, from stored and platform modes (the stored form
// itself is mode_to_header, with the header code).
#pragma once

#include <cstdint>

[[nodiscard]] uint16_t mode_for_restore(uint32_t stored);
[[nodiscard]] uint16_t mode_for_listing(uint32_t stored);
[[nodiscard]] uint16_t mode_for_create(uint32_t st_mode);
