// Searches for an input that both fast methods, each with freshly cleared work
// memory, compress to exactly its own length: the block writer must store such
// a block. Run once to make the fixture:
//
//   exact_fit_search tests/data/compresses_to_own_length.bin
//
// Candidates are 1410 random bytes (which the compressors grow by ten) with a
// copy of their head in the middle: the longer the copy, the more its match
// saves, so some copy length lands on the input's own length.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "../prng.h"
#include "kav1x.h"

namespace {

using bytes = std::vector<uint8_t>;
using compressor = int (*)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, void *);

constexpr size_t LENGTH = 1410;

bytes candidate(uint64_t seed, size_t repeat) {
    prng r{seed};
    bytes v(LENGTH);
    for (auto &c : v) c = static_cast<uint8_t>(r.next() >> 56);
    for (size_t k = 0; k < repeat; ++k) v[LENGTH / 2 + k] = v[k];
    return v;
}

[[nodiscard]] uint32_t compressed_len(compressor fn, uint32_t wrk_size, const bytes &in) {
    std::vector<uint8_t> wrk(wrk_size, 0);
    std::vector<uint8_t> out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
    uint32_t len = 0;
    if (fn(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len, wrk.data()) != KAV_E_OK) return 0;
    return len;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output-file\n", argv[0]);
        return 2;
    }
    for (uint64_t seed = 1; seed < 1000; ++seed) {
        for (size_t repeat = 4; repeat < 64; ++repeat) {
            const bytes in = candidate(seed, repeat);
            if (compressed_len(kav1x_1_compress, KAV1X_1_MEM_COMPRESS, in) != in.size()) continue;
            if (compressed_len(kav1x_1_15_compress, KAV1X_1_15_MEM_COMPRESS, in) != in.size()) continue;
            FILE *f = std::fopen(argv[1], "wb");
            if (f == nullptr || std::fwrite(in.data(), 1, in.size(), f) != in.size() || std::fclose(f) != 0) {
                std::perror(argv[1]);
                return 1;
            }
            std::printf("seed %llu, repeat %zu: %zu bytes\n", static_cast<unsigned long long>(seed), repeat, in.size());
            return 0;
        }
    }
    std::fprintf(stderr, "no candidate compresses to exactly its length\n");
    return 1;
}
