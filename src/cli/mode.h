// Modes for the outputs and the listings, from stored and platform modes (a mode without
// permission bits takes read permission for the classes outside the run's mode mask), and
// the stored form of a platform mode.
#pragma once

#include <cstdint>

// The stored form of a file mode: 0 stays 0, else the permission bits with the type and owner read.
[[nodiscard]] uint16_t mode_to_header(uint32_t st_mode);
[[nodiscard]] uint16_t mode_for_restore(uint16_t mode_mask, uint32_t stored);
[[nodiscard]] uint16_t mode_for_listing(uint16_t mode_mask, uint32_t stored);
[[nodiscard]] uint16_t mode_for_create(uint16_t mode_mask, uint32_t st_mode);
