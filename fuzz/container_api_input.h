// Input of the container API fuzz targets: a few leading bytes choose the settings and the
// split of the rest into pieces; the rest is copied into a heap block of exactly its size, so
// the address sanitizer sees any read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace fuzz_api {

struct input {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

inline input copy_of(const uint8_t *data, size_t size) {
    input in{std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]), size};
    if (size > 0) std::memcpy(in.bytes.get(), data, size);
    return in;
}

// Piece sizes from a seed: mostly small, sometimes large, never 0.
struct pieces {
    uint64_t s;
    size_t next(size_t left) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t v = s >> 33;
        size_t n = (v & 3) == 0 ? 1 + (v >> 2) % 300000 : 1 + (v >> 2) % 700;
        return n < left ? n : left;
    }
};

}  // namespace fuzz_api
