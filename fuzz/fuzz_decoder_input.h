// Input of the decoder fuzz targets that take a capacity of 3 bytes: the capacity
// (little-endian, at most 2^20), then the stream (at most 256 KiB), copied into a heap block of
// exactly its size so that the address sanitizer sees any read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

struct DecoderInput {
    uint32_t capacity = 0;
    uint32_t n = 0;
    std::unique_ptr<uint8_t[]> stream;
};

// A heap block of exactly `size` bytes (one when `size` is 0).
inline std::unique_ptr<uint8_t[]> exact_block(uint32_t size) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
}

// False when the input is too short to hold the capacity.
inline bool read_decoder_input(const uint8_t *data, size_t size, DecoderInput &in) {
    if (size < 3) return false;
    in.capacity = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0xFFFFF;
    size = size - 3 > 0x40000 ? 0x40000 : size - 3;
    in.n = static_cast<uint32_t>(size);
    in.stream = exact_block(in.n);
    if (in.n) std::memcpy(in.stream.get(), data + 3, in.n);
    return true;
}
