#include "cli/mode.h"

#include <sys/stat.h>

#include "cli/diag.h"

// Permission given where a mode has none: read for the classes outside the mode mask.
static uint32_t default_permission(uint16_t mode_mask) {
    return 0644u & ~static_cast<uint32_t>(mode_mask);
}

uint16_t mode_to_header(uint32_t st_mode) {
    if (st_mode == 0) return 0;
    if (S_ISREG(st_mode)) return static_cast<uint16_t>((st_mode & 0777) | 0100400);
    KAVP_ASSERT(S_ISDIR(st_mode));
    return static_cast<uint16_t>((st_mode & 0777) | 040700);
}

// A stored mode comes from outside input: it never makes a file set-user-id,
// set-group-id or sticky.
uint16_t mode_for_restore(uint16_t mode_mask, uint32_t stored) {
    uint32_t m = stored & 0777;
    if ((m & 0777) == 0) m |= default_permission(mode_mask);
    return static_cast<uint16_t>(m);
}

uint16_t mode_for_listing(uint16_t mode_mask, uint32_t stored) {
    uint32_t m = stored & 0xFFFF;
    if ((m & 0777) == 0) m |= default_permission(mode_mask);
    return static_cast<uint16_t>(m);
}

uint16_t mode_for_create(uint16_t mode_mask, uint32_t st_mode) {
    uint32_t m = st_mode & 0666;
    if (m == 0) m = default_permission(mode_mask);
    return static_cast<uint16_t>(m | 0600);
}
