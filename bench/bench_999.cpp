// KAV1X-999 at its nine levels beside LZ4's high-compression mode and zstd,
// in one run over the same 256 KiB blocks the program compresses, plus the
// decoding speed of a level-9 stream against a level-1 stream.
//
//   bench_999 [--mb N] [--repeat R] [--quick] FILE...
//
// --mb N takes only the first N MiB of each file; --repeat R decodes R times;
// --quick measures only what the speed targets compare (levels 7 and 9,
// LZ4_compress_HC 9, zstd 19, decoding).
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kav1x.h"

namespace {

// Input files are cut into blocks held in memory, and each compressor under test goes through
// run(), which times one sweep over the blocks and adds up the output sizes. main() keeps these
// results in a list and later looks some up by their printed names to work out speed ratios, so
// the names used there must match those given to measure(). For decoding, encode_level() first
// compresses and optimizes the blocks, then decode_pass() decodes them repeatedly, pairing stream
// i with block i. One work buffer serves all KAV1X compression calls, which run one after another.
constexpr size_t BLOCK = 0x40000;

using clock_type = std::chrono::steady_clock;

// Blocks of several files follow each other in one list. A block never spans two files, so the
// last block of each file may be shorter than BLOCK.
struct block_set {
    std::vector<std::vector<uint8_t>> blocks;
    size_t total = 0;
};

bool load(const char *path, size_t limit, block_set &set) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        return false;
    }
    size_t taken = 0;
    for (;;) {
        // The limit is in bytes and counts for this file alone; 0 means no limit. Testing it only
        // between blocks is exact because main() passes whole MiB: 1 MiB stops after four full
        // blocks.
        if (limit > 0 && taken >= limit) break;
        std::vector<uint8_t> b(BLOCK);
        const size_t n = std::fread(b.data(), 1, b.size(), f);
        if (n == 0) break;
        b.resize(n);
        taken += n;
        set.total += n;
        set.blocks.push_back(std::move(b));
    }
    std::fclose(f);
    return true;
}

struct result {
    std::string name;
    size_t compressed = 0;
    double seconds = 0;
};

// Compresses every block with `fn` (returns the compressed size, 0 on failure).
result run(const std::string &name, const block_set &set,
           const std::function<size_t(const uint8_t *, size_t, uint8_t *, size_t)> &fn) {
    // The sum of both worst-case sizes is enough for whichever of the two libraries is running,
    // even on data that doesn't compress.
    std::vector<uint8_t> out(KAV1X_MAX_COMPRESSED_SIZE(BLOCK) + LZ4_compressBound((int)BLOCK) + 1024);
    result r{name, 0, 0};
    // The output buffer is allocated before the clock starts, so the time covers just the
    // compressor calls and the loop around them.
    const auto t0 = clock_type::now();
    for (const auto &b : set.blocks) {
        const size_t c = fn(b.data(), b.size(), out.data(), out.size());
        // The wrappers in main() turn an error of their library into 0. One failed block ends the
        // program, since a total that lacks a block could not be compared with the others.
        if (c == 0) {
            std::fprintf(stderr, "%s failed\n", name.c_str());
            std::exit(1);
        }
        r.compressed += c;
    }
    r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    return r;
}

void print(const result &r, size_t total) {
    const double mb = (double)total / (1024.0 * 1024.0);
    // The ratio is output over input, so smaller is better: 1048576 bytes packed into 262144 print
    // as 0.250. Speed counts uncompressed data in units of 2^20 bytes.
    std::printf("%-22s %8.3f %8.2f %10zu\n", r.name.c_str(), (double)r.compressed / (double)total, mb / r.seconds,
                r.compressed);
    std::fflush(stdout);
}

struct encoded {
    std::vector<std::vector<uint8_t>> streams;
};

// Gives one stream for each block, in block order, which decode_pass() relies on. The caller owns
// wrk and can reuse it for the next level once this returns.
encoded encode_level(const block_set &set, int level, std::vector<uint8_t> &wrk, bool optimize) {
    encoded e;
    for (const auto &b : set.blocks) {
        std::vector<uint8_t> out(KAV1X_MAX_COMPRESSED_SIZE(b.size()));
        uint32_t len = 0;
        kav1x_999_compress_level(b.data(), (uint32_t)b.size(), out.data(), &len, wrk.data(), nullptr, 0, nullptr,
                                 level);
        out.resize(len);
        // A stream that is not shorter than its block stays as it was compressed. For the others,
        // n goes in as the expected uncompressed size and has to come back with the same value.
        if (optimize && len < b.size()) {
            std::vector<uint8_t> scratch(b.size());
            uint32_t n = (uint32_t)b.size();
            if (kav1x_optimize(out.data(), len, scratch.data(), &n, nullptr) != KAV_E_OK || n != b.size()) {
                std::fprintf(stderr, "optimization failed\n");
                std::exit(1);
            }
        }
        e.streams.push_back(std::move(out));
    }
    return e;
}

// Time of one pass decoding every block, checked against the input.
double decode_pass(const block_set &set, const encoded &e, bool safe) {
    std::vector<uint8_t> out(BLOCK + 64);
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < e.streams.size(); ++i) {
        const auto &s = e.streams[i];
        // On entry n is the room in the buffer, on return the decoded length, so it must be set
        // again for each block.
        uint32_t n = (uint32_t)out.size();
        const int r = safe ? kav1x_decompress_safe(s.data(), (uint32_t)s.size(), out.data(), &n, nullptr)
                           : kav1x_decompress(s.data(), (uint32_t)s.size(), out.data(), &n, nullptr);
        if (r != KAV_E_OK || n != set.blocks[i].size() || std::memcmp(out.data(), set.blocks[i].data(), n) != 0) {
            std::fprintf(stderr, "decoding failed\n");
            std::exit(1);
        }
    }
    // The comparison with the input lies inside the timed span, so the result is the cost of
    // decoding plus checking.
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    size_t limit = 0;
    int repeat = 5;
    bool quick = false;
    block_set set;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc) {
            // Files are loaded while the arguments are parsed, so the limit applies only to files
            // named after it. The shift turns MiB into bytes: 4 becomes 4194304, or 16 blocks.
            limit = (size_t)std::atol(argv[++i]) << 20;
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (!load(argv[i], limit, set)) {
            return 1;
        }
    }
    if (set.blocks.empty()) {
        std::fprintf(stderr, "usage: %s [--mb N] [--repeat R] FILE...\n", argv[0]);
        return 1;
    }
    std::printf("%zu bytes in %zu blocks of %zu\n", set.total, set.blocks.size(), BLOCK);
    std::printf("%-22s %8s %8s %10s\n", "compressor", "ratio", "MB/s", "bytes");

    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    std::vector<result> results;
    // Each result is printed as soon as it is known, because the slow levels can take long, and is
    // also stored for the ratios at the end.
    auto measure = [&](const std::string &name, const auto &fn) {
        results.push_back(run(name, set, fn));
        print(results.back(), set.total);
    };
    for (int level = 1; level <= 9; ++level) {
        if (quick && level != 7 && level != 9) continue;
        measure("kav1x-999 -" + std::to_string(level), [&](const uint8_t *in, size_t n, uint8_t *out, size_t) {
            uint32_t len = 0;
            const int r = kav1x_999_compress_level(in, (uint32_t)n, out, &len, wrk.data(), nullptr, 0, nullptr, level);
            return r == KAV_E_OK ? (size_t)len : 0;
        });
    }
    // The state is allocated once, outside run(), which keeps its allocation out of the measured
    // time.
    std::vector<uint8_t> lz4_state((size_t)LZ4_sizeofStateHC());
    for (const int level : {9, 12}) {
        if (quick && level != 9) continue;
        measure("LZ4_compress_HC " + std::to_string(level), [&](const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
            return (size_t)LZ4_compress_HC_extStateHC(lz4_state.data(), (const char *)in, (char *)out, (int)n, (int)cap,
                                                      level);
        });
    }
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    for (const int level : {3, 19}) {
        if (quick && level != 19) continue;
        measure("zstd " + std::to_string(level), [&](const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
            // zstd reports errors as special size_t values rather than 0, so they have to be
            // mapped to the 0 that run() takes as failure.
            const size_t c = ZSTD_compressCCtx(cctx, out, cap, in, n, level);
            return ZSTD_isError(c) ? (size_t)0 : c;
        });
    }
    ZSTD_freeCCtx(cctx);

    if (!quick) {
        // The optimizer's own cost, on level-9 streams.
        const encoded e = encode_level(set, 9, wrk, false);
        std::vector<uint8_t> scratch(BLOCK);
        // The optimizer rewrites a stream in place, so it works on copies made before the clock
        // starts.
        std::vector<std::vector<uint8_t>> copies = e.streams;
        const auto t0 = clock_type::now();
        for (size_t i = 0; i < copies.size(); ++i) {
            uint32_t n = (uint32_t)set.blocks[i].size();
            if (copies[i].size() < n) {
                kav1x_optimize(copies[i].data(), (uint32_t)copies[i].size(), scratch.data(), &n, nullptr);
            }
        }
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        std::printf("%-22s %8s %8.2f\n", "kav1x_optimize (-9)", "", (double)set.total / (1024.0 * 1024.0) / s);
    }

    // Only names measured in quick mode too may be looked up here, since a missing one aborts. The
    // reference stays valid because nothing is added to the results any more.
    auto find = [&](const std::string &name) -> const result & {
        for (const auto &r : results) {
            if (r.name == name) return r;
        }
        std::abort();
    };
    // The total cancels out when two speeds are divided: 4 s for level 7 against 2 s for LZ4 gives
    // 0.50.
    auto speed = [&](const result &r) { return (double)set.total / r.seconds; };
    std::printf("\nlevel 7 / LZ4_compress_HC 9 speed: %.2f (target >= 0.5)\n",
                speed(find("kav1x-999 -7")) / speed(find("LZ4_compress_HC 9")));
    std::printf("level 9 / zstd 19 speed:           %.2f (target >= 1.0)\n",
                speed(find("kav1x-999 -9")) / speed(find("zstd 19")));

    // Decoding: the best of `repeat` passes each, taken in turns so that
    // both see the same machine load.
    const encoded e9 = encode_level(set, 9, wrk, true);
    const encoded e1 = encode_level(set, 1, wrk, true);
    const double mb = (double)set.total / (1024.0 * 1024.0);
    for (const bool safe : {true, false}) {
        double t9 = 1e30;
        double t1 = 1e30;
        for (int k = 0; k < repeat; ++k) {
            t9 = std::min(t9, decode_pass(set, e9, safe));
            t1 = std::min(t1, decode_pass(set, e1, safe));
        }
        // Speed is the inverse of time, so the level-9 to level-1 speed ratio is t1 / t9: 0.12 s
        // over 0.10 s gives 1.20.
        std::printf("decode %s: level 9 %.1f MB/s, level 1 %.1f MB/s, ratio %.2f (target >= 1.0)\n",
                    safe ? "safe" : "fast", mb / t9, mb / t1, t1 / t9);
    }
    return 0;
}
