// Cost of the container path over the bare codec: whole members compressed
// and decompressed through the container library's contexts on one thread
// (input read from its file in the page cache, each piece written to tmpfs or
// /dev/null) against the library's block functions on the same bytes in
// memory, 256 KiB at a time.
//
//   bench_container [corpus dir] [repetitions]
//
// The corpus is made by make-corpus.sh (linux.tar, llvm.so, mixed.bin).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_io.h"
#include "kav1x.h"
#include "kav1x_container.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Each corpus file is timed along two paths: container_compress() and container_decompress() drive
// the program's own member code through the global records fi and fo, while memory_compress() and
// memory_decompress() call the library directly on a loaded copy. The container functions follow a
// fixed order: reset the run state, set options, enter the codec, open the records, run the timed
// part, then close and leave the codec. best_of() repeats a measurement and keeps the shortest
// time, and main() prints the two paths side by side. The packed file written by the compression
// runs is the input of the decompression runs.
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A file that can't be opened or fully read gives an empty vector, which main() reports as
// unreadable; an empty file ends up the same way.
std::vector<uint8_t> load(const std::string &path) {
    std::vector<uint8_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    fseek(f, 0, SEEK_END);
    v.resize(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    if (fread(v.data(), 1, v.size(), f) != v.size()) v.clear();
    fclose(f);
    return v;
}

// ---- the container path: one thread, the input read from its file, each piece written ----

double container_compress(const std::string &in, const std::string &out, int digit) {
    const kav_writer_settings s{digit, 0, KAV_CHECK_DATA, 0, 1};
    kav_writer *w = nullptr;
    if (kav_writer_create(&s, &w) != KAV_S_OK) exit(1);
    const int ifd = open(in.c_str(), O_RDONLY), ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ifd < 0 || ofd < 0) exit(1);
    const kav_member_info m{"bench", 0100644, 1000000000, 0};
    auto t0 = clock_type::now();
    kav_status st = kav_writer_set_fd(w, ifd);
    if (st == KAV_S_OK) st = kav_writer_begin(w, &m);
    while (st == KAV_S_OK) {
        const void *data;
        size_t len;
        st = kav_write_view(w, nullptr, 1, &data, &len);
        if (st >= 0 && !put(ofd, data, len)) exit(1);
    }
    double t = seconds_since(t0);
    close(ifd);
    close(ofd);
    kav_writer_free(w);
    if (st != KAV_S_MEMBER_END) exit(1);
    return t;
}

double container_decompress(const std::string &in, const std::string &out, bool fast) {
    const kav_reader_settings s{KAV_READ_DECODE, fast ? 0 : 1, 0, 1};
    kav_reader *r = nullptr;
    if (kav_reader_create(&s, &r) != KAV_S_OK) exit(1);
    const int ifd = open(in.c_str(), O_RDONLY), ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ifd < 0 || ofd < 0) exit(1);
    auto t0 = clock_type::now();
    kav_status st = kav_reader_set_fd(r, ifd, 1);
    while (st >= 0 && st != KAV_S_END) {
        const void *data;
        size_t len;
        st = kav_read_view(r, nullptr, 1, &data, &len);
        if (st == KAV_S_BLOCK && !put(ofd, data, len)) exit(1);
    }
    double t = seconds_since(t0);
    close(ifd);
    close(ofd);
    kav_reader_free(r);
    if (st != KAV_S_END) exit(1);
    return t;
}

// ---- the bare codec on the same bytes ----

struct mem_blocks {
    std::vector<std::vector<uint8_t>> packed;  // each block's stream
    std::vector<uint32_t> sizes;               // each block's uncompressed size
};

double memory_compress(const std::vector<uint8_t> &data, int digit, bool clear, mem_blocks *keep) {
    std::vector<uint8_t> out(KAV_MAX_PACKED_BLOCK);
    std::vector<uint8_t> wrk(KAV1X_1_15_MEM_COMPRESS);
    auto fn = digit == 1 ? kav1x_1_15_compress : kav1x_1_compress;
    size_t wrk_size = digit == 1 ? KAV1X_1_15_MEM_COMPRESS : KAV1X_1_MEM_COMPRESS;
    if (keep) *keep = {};
    auto t0 = clock_type::now();
    for (size_t off = 0; off < data.size(); off += KAV_BLOCK_SIZE) {
        uint32_t l = static_cast<uint32_t>(std::min<size_t>(KAV_BLOCK_SIZE, data.size() - off));
        uint32_t c = 0;
        if (clear) memset(wrk.data(), 0, wrk_size);
        fn(data.data() + off, l, out.data(), &c, wrk.data());
        if (keep) {
            keep->packed.emplace_back(out.begin(), out.begin() + c);
            keep->sizes.push_back(l);
        }
    }
    return seconds_since(t0);
}

// With `sink` the decoded blocks are also written to that (truncated) file, so
// the codec pays the same kernel cost for the output as the container does.
double memory_decompress(const mem_blocks &m, bool fast, const char *sink = nullptr) {
    std::vector<uint8_t> out(KAV_MAX_PACKED_BLOCK);
    int fd = sink ? open(sink, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    auto t0 = clock_type::now();
    for (size_t i = 0; i < m.packed.size(); i++) {
        uint32_t n = fast ? static_cast<uint32_t>(out.size()) : m.sizes[i];
        const auto &p = m.packed[i];
        int r = fast ? kav1x_decompress(p.data(), static_cast<uint32_t>(p.size()), out.data(), &n, nullptr)
                     : kav1x_decompress_safe(p.data(), static_cast<uint32_t>(p.size()), out.data(), &n, nullptr);
        if (r != KAV_E_OK || n != m.sizes[i]) exit(1);
        if (fd >= 0 && write(fd, out.data(), n) != static_cast<ssize_t>(n)) exit(1);
    }
    double t = seconds_since(t0);
    if (fd >= 0) close(fd);
    return t;
}

// The minimum is the run least disturbed by other load on the machine. f must return seconds and
// be repeatable.
template <typename F>
double best_of(int reps, F f) {
    double best = 1e30;
    for (int i = 0; i < reps; i++) best = std::min(best, f());
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : "build/corpus";
    int reps = argc > 2 ? atoi(argv[2]) : 3;
    const char *names[] = {"linux.tar", "llvm.so", "mixed.bin"};
    std::string packed = "/dev/shm/bench_container.kav";
    std::string unpacked = "/dev/shm/bench_container.out";

    printf("%-10s %-6s %-22s %9s %9s %7s\n", "file", "level", "operation", "codec", "container", "ratio");
    for (const char *name : names) {
        std::string path = dir + "/" + name;
        // Reading the whole file here also brings it into the page cache before the container runs
        // are timed.
        std::vector<uint8_t> data = load(path);
        if (data.empty()) {
            fprintf(stderr, "bench_container: cannot read %s\n", path.c_str());
            return 1;
        }
        double mb = static_cast<double>(data.size()) / 1e6;
        for (int digit : {3, 1}) {
            mem_blocks m;
            (void)memory_compress(data, digit, false, &m);
            double codec_c = best_of(reps, [&] { return memory_compress(data, digit, false, nullptr); });
            double codec_cc = best_of(reps, [&] { return memory_compress(data, digit, true, nullptr); });
            // Must run before the container decompression below: every repetition rewrites the
            // packed file, and the last one leaves it in place for this digit.
            double cont_c = best_of(reps, [&] { return container_compress(path, packed, digit); });
            double codec_d = best_of(reps, [&] { return memory_decompress(m, false); });
            double codec_dw = best_of(reps, [&] { return memory_decompress(m, false, unpacked.c_str()); });
            double codec_df = best_of(reps, [&] { return memory_decompress(m, true); });
            double cont_d = best_of(reps, [&] { return container_decompress(packed, unpacked, false); });
            double cont_dn = best_of(reps, [&] { return container_decompress(packed, "/dev/null", false); });
            double cont_df = best_of(reps, [&] { return container_decompress(packed, "/dev/null", true); });
            // Takes times, not speeds. For 100 MB, 0.50 s in the codec and 0.55 s in the container
            // print as 200 and 182 MB/s and 0.91x, so a value below 1 means the container is
            // slower.
            auto row = [&](const char *op, double codec, double cont) {
                printf("%-10s -%-5d %-22s %6.0f MB/s %6.0f MB/s %6.2fx\n", name, digit, op, mb / codec, mb / cont,
                       codec / cont);
            };
            row("compress", codec_c, cont_c);
            // The same container time is set against the codec with its work memory cleared before
            // each block, which shows how much of the gap that clearing accounts for.
            row("compress (codec clear)", codec_cc, cont_c);
            row("decompress to tmpfs", codec_dw, cont_d);
            row("decompress to null", codec_d, cont_dn);
            row("-F decompress to null", codec_df, cont_df);
            // With 0.50 s without clearing and 0.52 s with it, this prints 4.0%.
            printf("%-10s -%-5d clearing the dictionary costs %.1f%% of codec compression time\n", name, digit,
                   100.0 * (codec_cc - codec_c) / codec_c);
        }
    }
    unlink(packed.c_str());
    unlink(unpacked.c_str());
    return 0;
}
