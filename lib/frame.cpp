// Library frame: start-up self-check, version information, alignment helper.
#include <cstring>

#include "kav1x.h"

namespace {

// The configuration numbers the program passes to kav_init, in order.
constexpr int kConfig[9] = {2, 4, 4, 4, 4, 4, 4, 4, 24};

// Byte order and misaligned loads: the stream code reads little-endian words at any address.
int kav_config_check() {
    unsigned char area[8];
    uint32_t word;

    std::memset(area, 0, sizeof area);
    area[0] = 0x80;
    std::memcpy(&word, area, sizeof word);
    const bool little_endian = word == 0x80;

    std::memset(area, 0, sizeof area);
    std::memcpy(&word, area + 1, sizeof word);
    const bool misaligned_ok = word == 0;

    return little_endian && misaligned_ok ? KAV_E_OK : KAV_E_ERROR;
}

}  // namespace

extern "C" int kav_init(int version, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8, int s9) {
    if (version == 0) return KAV_E_ERROR;
    const int given[9] = {s1, s2, s3, s4, s5, s6, s7, s8, s9};
    for (int i = 0; i < 9; i++) {
        if (given[i] != -1 && given[i] != kConfig[i]) return KAV_E_ERROR;
    }
    return kav_config_check();
}

extern "C" unsigned kav_version(void) {
    return KAV_VERSION;
}

extern "C" const char *kav_version_string(void) {
    return KAV_VERSION_STRING;
}

extern "C" const char *kav_about_string(void) {
    return KAV_VERSION_STRING;
}

extern "C" unsigned kav_align_gap(const void *ptr, unsigned size) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t s = size;
    return static_cast<unsigned>((p + s - 1) / s * s - p);
}
