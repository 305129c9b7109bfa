// Library frame: start-up self-check, version information, alignment helper.
#include <cstring>

#include "kav1x.h"

namespace {

// The configuration numbers the program passes to kav_init, in order.
constexpr int kConfig[9] = {KAV_INIT_ARGS};
static_assert(kConfig[0] == 2 && kConfig[8] == 24);
static_assert(KAV_VERSION == ((KAV_VERSION_MAJOR << 12) | (KAV_VERSION_MINOR << 4) | KAV_VERSION_PATCH));
static_assert(KAV1X_MAX_COMPRESSED_SIZE(uint64_t{KAV1X_MAX_INPUT_SIZE}) <= 0xFFFFFFFFu);
static_assert(KAV1X_MAX_COMPRESSED_SIZE(uint64_t{KAV1X_MAX_INPUT_SIZE} + 1) > 0xFFFFFFFFu);

struct result_name {
    int code;
    const char *name;
};
constexpr result_name RESULT_NAMES[] = {
    {KAV_E_OK, "KAV_E_OK"},
    {KAV_E_ERROR, "KAV_E_ERROR"},
    {KAV_E_INPUT_OVERRUN, "KAV_E_INPUT_OVERRUN"},
    {KAV_E_OUTPUT_OVERRUN, "KAV_E_OUTPUT_OVERRUN"},
    {KAV_E_LOOKBEHIND_OVERRUN, "KAV_E_LOOKBEHIND_OVERRUN"},
    {KAV_E_EOF_NOT_FOUND, "KAV_E_EOF_NOT_FOUND"},
    {KAV_E_INPUT_NOT_CONSUMED, "KAV_E_INPUT_NOT_CONSUMED"},
};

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

extern "C" const char *kav_result_name(int result) {
    for (const result_name &r : RESULT_NAMES)
        if (r.code == result) return r.name;
    return "KAV_E_UNKNOWN";
}

extern "C" uint32_t kav1x_max_compressed_size(uint32_t len) {
    return len > KAV1X_MAX_INPUT_SIZE ? 0 : KAV1X_MAX_COMPRESSED_SIZE(len);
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
