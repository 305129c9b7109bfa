// Seeded sample data for container tests: word text that compresses, noise that does not,
// and whole blocks of both mixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kav1x_container.h"
#include "prng.h"

namespace sample {

inline std::string text(size_t n, uint64_t seed) {
    static const char *const words[] = {"member ", "block ", "header ", "writer ", "reader ", "order ",
                                        "the ",    "data\n", "sum ",    "kav ",    "of ",     "file "};
    prng r{seed};
    std::string s;
    while (s.size() < n) {
        const uint64_t v = r.next();
        s += words[v % 12];
        if ((v >> 20) % 7 == 0) s += std::to_string((v >> 32) % 10000);
    }
    s.resize(n);
    return s;
}

inline std::string noise(size_t n, uint64_t seed) {
    prng r{seed};
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(r.next() >> 40);
    return s;
}

// Whole blocks of text and noise (every third block from the second stored), then a tail of
// `tail` bytes of text.
inline std::string mixed(size_t blocks, uint64_t seed, size_t tail = 999) {
    std::string s;
    for (size_t b = 0; b < blocks; b++)
        s += b % 3 == 1 ? noise(KAV_BLOCK_SIZE, seed + b) : text(KAV_BLOCK_SIZE, seed + b);
    return s + text(tail, seed);
}

}  // namespace sample
