// Library benchmark: the fast compressors, the four decoders and the two checksums of KAV1X
// next to LZ4 (LZ4_compress_default, LZ4_decompress_safe) and zlib (adler32, crc32), in one
// process on the same inputs, block by block (256 KiB) as the program works.
//
//   bench_lib [-r ROUNDS] FILE...
//
// The functions of one group (compressors, decoders, checksums) take turns on each block, in
// an order that rotates from round to round, and every (function, block) pair keeps its best
// time over ROUNDS rounds (default 5); a function's figure is the sum of its best block times.
// This keeps a noisy machine's slow spells out of the ratios, and every function works on a
// block that is in the cache, as the program's block loop does after reading it. MB/s counts
// uncompressed bytes (1 MB = 10^6 bytes).
#include <lz4.h>
#include <zlib.h>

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

constexpr size_t kBlockSize = 0x40000;

struct Block {
    const uint8_t *data;
    uint32_t len;
};

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<Block> blocks;
};

bool read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Compressed form of every block of one input by one compressor.
struct Packed {
    std::vector<std::vector<uint8_t>> blocks;
    uint64_t total = 0;
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

volatile uint32_t g_sink;

struct Result {
    std::string name;
    double best = 0;  // sum over the blocks of the best time of each block
    uint64_t bytes = 0;
    double mbps() const { return bytes / best / 1e6; }
};

struct Case {
    std::string name;
    std::function<void(size_t block)> run;
};

// Runs the cases in turn on every block, `rounds` times, and keeps each block's best time.
std::vector<Result> measure(const std::vector<Case> &cases, size_t blocks, uint64_t bytes, int rounds) {
    std::vector<std::vector<double>> best(cases.size(), std::vector<double>(blocks, 1e300));
    for (int r = 0; r < rounds; r++) {
        for (size_t b = 0; b < blocks; b++) {
            for (size_t k = 0; k < cases.size(); k++) {
                const size_t i = (k + static_cast<size_t>(r)) % cases.size();
                const double t0 = now_seconds();
                cases[i].run(b);
                best[i][b] = std::min(best[i][b], now_seconds() - t0);
            }
        }
    }
    std::vector<Result> res(cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        res[i].name = cases[i].name;
        res[i].bytes = bytes;
        for (double t : best[i]) res[i].best += t;
    }
    return res;
}

void print_row(const Result &r, const Result *peer) {
    if (peer) {
        std::printf("  %-34s %9.1f MB/s   %5.2fx %s\n", r.name.c_str(), r.mbps(), r.mbps() / peer->mbps(),
                    peer->name.c_str());
    } else {
        std::printf("  %-34s %9.1f MB/s\n", r.name.c_str(), r.mbps());
    }
}

[[noreturn]] void fail(const char *what, const std::string &name) {
    std::fprintf(stderr, "bench_lib: %s: %s\n", name.c_str(), what);
    std::exit(1);
}

void bench_input(const Input &in, int rounds) {
    const uint64_t total = in.bytes.size();
    std::printf("%s: %llu bytes, %zu blocks\n", in.name.c_str(), static_cast<unsigned long long>(total),
                in.blocks.size());
    if (total == 0) return;

    const size_t room = KAV1X_MAX_COMPRESSED_SIZE(kBlockSize);
    std::vector<uint8_t> wrk1(KAV1X_1_MEM_COMPRESS), wrk15(KAV1X_1_15_MEM_COMPRESS);
    std::vector<uint8_t> scratch(std::max<size_t>(room, LZ4_compressBound(kBlockSize)));

    auto pack = [&](auto &&compress) {
        Packed p;
        for (const Block &b : in.blocks) {
            const uint32_t n = compress(b, scratch.data());
            p.blocks.emplace_back(scratch.data(), scratch.data() + n);
            p.total += n;
        }
        return p;
    };
    auto kav1 = [&](const Block &b, uint8_t *dst) {
        uint32_t n = 0;
        kav1x_1_compress(b.data, b.len, dst, &n, wrk1.data());
        return n;
    };
    auto kav15 = [&](const Block &b, uint8_t *dst) {
        uint32_t n = 0;
        kav1x_1_15_compress(b.data, b.len, dst, &n, wrk15.data());
        return n;
    };
    auto lz4 = [&](const Block &b, uint8_t *dst) {
        return static_cast<uint32_t>(LZ4_compress_default(reinterpret_cast<const char *>(b.data),
                                                          reinterpret_cast<char *>(dst), static_cast<int>(b.len),
                                                          static_cast<int>(scratch.size())));
    };
    const Packed p1 = pack(kav1), p15 = pack(kav15), pl = pack(lz4);

    // Every decoder must give the input back before anything is timed.
    std::vector<uint8_t> dec(room);
    for (size_t i = 0; i < in.blocks.size(); i++) {
        const Block &b = in.blocks[i];
        const std::vector<uint8_t> *streams[2] = {&p1.blocks[i], &p15.blocks[i]};
        for (const auto *s : streams) {
            for (auto *fn :
                 {kav1x_decompress_safe, kav1x_decompress_safe_scratch, kav1x_decompress, kav1x_decompress_guarded}) {
                uint32_t n = b.len;
                std::memset(dec.data(), 0, b.len);
                const int rc = fn(s->data(), static_cast<uint32_t>(s->size()), dec.data(), &n, nullptr);
                if (rc != KAV_E_OK || n != b.len || std::memcmp(dec.data(), b.data, b.len) != 0)
                    fail("round trip failed", in.name);
            }
        }
        const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(pl.blocks[i].data()),
                                          reinterpret_cast<char *>(dec.data()), static_cast<int>(pl.blocks[i].size()),
                                          static_cast<int>(b.len));
        if (n != static_cast<int>(b.len) || std::memcmp(dec.data(), b.data, b.len) != 0)
            fail("LZ4 round trip failed", in.name);
    }

    std::printf(
        "  compressed size: KAV1X-1 %.2f%%, KAV1X-1(15) %.2f%%, LZ4 %.2f%% of the input"
        " (KAV1X-1 / LZ4 = %.3f)\n",
        100.0 * p1.total / total, 100.0 * p15.total / total, 100.0 * pl.total / total,
        static_cast<double>(p1.total) / pl.total);

    const size_t nb = in.blocks.size();
    const std::vector<Case> comp = {
        {"LZ4_compress_default", [&](size_t b) { g_sink = lz4(in.blocks[b], scratch.data()); }},
        {"kav1x_1_compress", [&](size_t b) { g_sink = kav1(in.blocks[b], scratch.data()); }},
        {"kav1x_1_15_compress", [&](size_t b) { g_sink = kav15(in.blocks[b], scratch.data()); }},
    };
    const auto rc = measure(comp, nb, total, rounds);
    print_row(rc[0], nullptr);
    print_row(rc[1], &rc[0]);
    print_row(rc[2], &rc[0]);

    // In-place buffer: the stream at the end of a buffer of the program's block-buffer size.
    std::vector<uint8_t> inplace(room);
    auto decode = [&](const Packed &p, auto &&fn) {
        return [&p, &in, &dec, fn](size_t b) {
            uint32_t n = in.blocks[b].len;
            fn(p.blocks[b].data(), static_cast<uint32_t>(p.blocks[b].size()), dec.data(), &n);
            g_sink = n;
        };
    };
    auto safe = [](const uint8_t *s, uint32_t l, uint8_t *d, uint32_t *n) {
        return kav1x_decompress_safe(s, l, d, n, nullptr);
    };
    auto safe_scratch = [](const uint8_t *s, uint32_t l, uint8_t *d, uint32_t *n) {
        return kav1x_decompress_safe_scratch(s, l, d, n, nullptr);
    };
    auto fast = [](const uint8_t *s, uint32_t l, uint8_t *d, uint32_t *n) {
        return kav1x_decompress(s, l, d, n, nullptr);
    };
    auto guarded = [](const uint8_t *s, uint32_t l, uint8_t *d, uint32_t *n) {
        return kav1x_decompress_guarded(s, l, d, n, nullptr);
    };
    const std::vector<Case> decomp = {
        {"LZ4_decompress_safe",
         [&](size_t b) {
             g_sink = LZ4_decompress_safe(reinterpret_cast<const char *>(pl.blocks[b].data()),
                                          reinterpret_cast<char *>(dec.data()), static_cast<int>(pl.blocks[b].size()),
                                          static_cast<int>(in.blocks[b].len));
         }},
        {"kav1x_decompress_safe", decode(p1, safe)},
        {"kav1x_decompress_safe_scratch", decode(p1, safe_scratch)},
        {"kav1x_decompress", decode(p1, fast)},
        {"kav1x_decompress_guarded", decode(p1, guarded)},
        {"kav1x_decompress_safe (in place)",
         [&](size_t b) {
             // The copy into place is part of the cost here, as it is in the program's reader.
             const std::vector<uint8_t> &s = p1.blocks[b];
             uint8_t *src = inplace.data() + inplace.size() - s.size();
             std::memcpy(src, s.data(), s.size());
             uint32_t n = in.blocks[b].len;
             kav1x_decompress_safe(src, static_cast<uint32_t>(s.size()), inplace.data(), &n, nullptr);
             g_sink = n;
         }},
        {"kav1x_decompress_safe (1-15 input)", decode(p15, safe)},
    };
    const auto rd = measure(decomp, nb, total, rounds);
    print_row(rd[0], nullptr);
    for (size_t i = 1; i < rd.size(); i++) print_row(rd[i], &rd[0]);

    const std::vector<Case> sums = {
        {"zlib adler32",
         [&](size_t b) { g_sink = static_cast<uint32_t>(adler32(1, in.blocks[b].data, in.blocks[b].len)); }},
        {"kav_adler32", [&](size_t b) { g_sink = kav_adler32(1, in.blocks[b].data, in.blocks[b].len); }},
        {"zlib crc32",
         [&](size_t b) { g_sink = static_cast<uint32_t>(crc32(0, in.blocks[b].data, in.blocks[b].len)); }},
        {"kav_crc32", [&](size_t b) { g_sink = kav_crc32(0, in.blocks[b].data, in.blocks[b].len); }},
    };
    const auto rs = measure(sums, nb, total, rounds);
    print_row(rs[0], nullptr);
    print_row(rs[1], &rs[0]);
    print_row(rs[2], nullptr);
    print_row(rs[3], &rs[2]);
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        Input in;
        in.name = argv[i];
        if (!read_file(argv[i], in.bytes)) {
            std::fprintf(stderr, "bench_lib: cannot read %s\n", argv[i]);
            return 1;
        }
        inputs.push_back(std::move(in));
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: bench_lib [-r ROUNDS] FILE...\n");
        return 1;
    }
    for (Input &in : inputs) {
        for (size_t off = 0; off < in.bytes.size(); off += kBlockSize) {
            const size_t n = std::min(kBlockSize, in.bytes.size() - off);
            in.blocks.push_back({in.bytes.data() + off, static_cast<uint32_t>(n)});
        }
    }
    for (const Input &in : inputs) bench_input(in, rounds);
    return 0;
}
