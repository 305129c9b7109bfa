// The container API next to the command line, in one run: the same input compressed and
// decompressed by `kavp -T N` and by a program of the library's calls (a descriptor in, the
// pieces written out; or buffers of 64 KiB and 1 MiB pushed through kav_write/kav_read; or the
// one-shot calls), output to a file in the same directory, rounds alternating, medians.
//
//   bench_container_api <kavp> <corpus dir> [out dir] [rounds]
//
// The corpus is made by make-corpus.sh (linux.tar, llvm.so, mixed.bin); out dir defaults to
// /dev/shm.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_io.h"
#include "kav1x_container.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string slurp(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// The program, its standard output going to `out`.
bool run_program(const std::string &kavp, const std::vector<std::string> &args, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(kavp.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kavp.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// What `kavp -c` stores about a file: its base name, mode and time, written to standard output.
struct stored_info {
    std::string name;
    kav_member_info m;
};

stored_info info_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    stored_info i{path.substr(path.rfind('/') + 1), {}};
    i.m = kav_member_info{nullptr, static_cast<uint32_t>((st.st_mode & 0777) | 0100400),
                          static_cast<int64_t>(st.st_mtime), KAV_F_DST_STDOUT};
    return i;
}

// An input opened for reading and an output made for writing, closed when it goes.
struct file_pair {
    int in, out;
    file_pair(const std::string &from, const std::string &to)
        : in(open(from.c_str(), O_RDONLY)), out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
    ~file_pair() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
    file_pair(const file_pair &) = delete;
    file_pair &operator=(const file_pair &) = delete;
};

bool api_compress_fd(const std::string &in, const std::string &out, int workers) {
    const file_pair f(in, out);
    const int ifd = f.in, ofd = f.out;
    const kav_writer_settings s{3, 0, KAV_CHECK_DATA, 0, workers};
    kav_writer *w = nullptr;
    if (ifd < 0 || ofd < 0 || kav_writer_create(&s, &w) != KAV_S_OK) return false;
    stored_info i = info_of(in);
    i.m.name = i.name.c_str();
    bool ok = kav_writer_set_fd(w, ifd) == KAV_S_OK && kav_writer_begin(w, &i.m) == KAV_S_OK;
    kav_status r = KAV_S_OK;
    while (ok && r == KAV_S_OK) {
        const void *p;
        size_t n;
        r = kav_write_view(w, nullptr, 1, &p, &n);
        ok = put(ofd, p, n);
    }
    kav_writer_free(w);
    return ok && r == KAV_S_MEMBER_END;
}

// The next piece of input once the last one is used up; a failed read counts as the end.
void refill(int fd, std::vector<char> &buf, kav_in *src, bool *end) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    *end = n <= 0;
    *src = kav_in{buf.data(), n > 0 ? static_cast<size_t>(n) : 0, 0};
}

bool api_compress_pushed(const std::string &in, const std::string &out, int workers, size_t piece) {
    const file_pair f(in, out);
    const int ifd = f.in, ofd = f.out;
    const kav_writer_settings s{3, 0, KAV_CHECK_DATA, 0, workers};
    kav_writer *w = nullptr;
    if (ifd < 0 || ofd < 0 || kav_writer_create(&s, &w) != KAV_S_OK) return false;
    stored_info i = info_of(in);
    i.m.name = i.name.c_str();
    std::vector<char> ib(piece), ob(piece);
    bool ok = kav_writer_begin(w, &i.m) == KAV_S_OK, end = false;
    kav_in src{ib.data(), 0, 0};
    kav_status r = KAV_S_OK;
    while (ok) {
        if (src.pos == src.size && !end) refill(ifd, ib, &src, &end);
        kav_out dst{ob.data(), ob.size(), 0};
        r = kav_write(w, &dst, &src, end);
        ok = put(ofd, ob.data(), dst.pos);
        if (r != KAV_S_OK) break;
    }
    kav_writer_free(w);
    return ok && r == KAV_S_MEMBER_END;
}

bool api_decompress_fd(const std::string &in, const std::string &out, int workers) {
    const file_pair f(in, out);
    const int ifd = f.in, ofd = f.out;
    const kav_reader_settings s{KAV_READ_DECODE, 1, 0, workers};
    kav_reader *r = nullptr;
    if (ifd < 0 || ofd < 0 || kav_reader_create(&s, &r) != KAV_S_OK || kav_reader_set_fd(r, ifd, 1) != KAV_S_OK)
        return false;
    bool ok = true;
    kav_status st;
    for (;;) {
        const void *p;
        size_t n;
        st = kav_read_view(r, nullptr, 1, &p, &n);
        if (st == KAV_S_BLOCK) {
            ok = ok && put(ofd, p, n);
            continue;
        }
        if (st < 0 || st == KAV_S_END || st == KAV_S_END_TRAILING_ZEROS || st == KAV_S_END_TRAILING_GARBAGE) break;
    }
    kav_reader_free(r);
    return ok && st == KAV_S_END;
}

bool api_decompress_pushed(const std::string &in, const std::string &out, int workers, size_t piece) {
    const file_pair f(in, out);
    const int ifd = f.in, ofd = f.out;
    const kav_reader_settings s{KAV_READ_DECODE, 1, 0, workers};
    kav_reader *r = nullptr;
    if (ifd < 0 || ofd < 0 || kav_reader_create(&s, &r) != KAV_S_OK) return false;
    std::vector<char> ib(piece), ob(piece);
    bool ok = true, end = false;
    kav_in src{ib.data(), 0, 0};
    kav_status st = KAV_S_OK;
    for (;;) {
        if (src.pos == src.size && !end) refill(ifd, ib, &src, &end);
        kav_out dst{ob.data(), ob.size(), 0};
        st = kav_read(r, &dst, &src, end);
        ok = ok && put(ofd, ob.data(), dst.pos);
        if (st < 0 || st == KAV_S_END) break;
    }
    kav_reader_free(r);
    return ok && st == KAV_S_END;
}

// In memory, buffers loaded and touched before: the one-shot calls against streaming the same
// buffers through in 64 KiB pieces.
struct in_memory {
    std::string in, out;
};

bool mem_one_shot(in_memory &m, int workers, bool compress, const stored_info &i, size_t *n) {
    if (compress) {
        const kav_writer_settings s{3, 0, KAV_CHECK_DATA, 0, workers};
        return kav_compress(&s, &i.m, m.in.data(), m.in.size(), m.out.data(), m.out.size(), n) == KAV_S_OK;
    }
    const kav_status st = kav_decompress(m.in.data(), m.in.size(), m.out.data(), m.out.size(), n, workers);
    return st == KAV_S_END;
}

bool mem_streaming(in_memory &m, int workers, bool compress, const stored_info &i, size_t *n) {
    constexpr size_t piece = 1 << 16;
    kav_in in{m.in.data(), 0, 0};
    kav_out out{m.out.data(), 0, 0};
    size_t at = 0;
    auto refill = [&] {
        if (in.pos == in.size && at < m.in.size()) {
            const size_t k = std::min(piece, m.in.size() - at);
            in = kav_in{m.in.data() + at, k, 0};
            at += k;
        }
        if (out.pos == out.size) out = kav_out{m.out.data() + *n, std::min(piece, m.out.size() - *n), 0};
    };
    *n = 0;
    kav_status st;
    if (compress) {
        const kav_writer_settings s{3, 0, KAV_CHECK_DATA, 0, workers};
        kav_writer *w = nullptr;
        if (kav_writer_create(&s, &w) != KAV_S_OK || kav_writer_begin(w, &i.m) != KAV_S_OK) return false;
        do {
            refill();
            const size_t before = out.pos;
            st = kav_write(w, &out, &in, at == m.in.size());
            *n += out.pos - before;
        } while (st == KAV_S_OK);
        kav_writer_free(w);
        return st == KAV_S_MEMBER_END;
    }
    const kav_reader_settings s{KAV_READ_DECODE, 1, 0, workers};
    kav_reader *r = nullptr;
    if (kav_reader_create(&s, &r) != KAV_S_OK) return false;
    do {
        refill();
        const size_t before = out.pos;
        st = kav_read(r, &out, &in, at == m.in.size());
        *n += out.pos - before;
    } while (st == KAV_S_OK || st == KAV_S_SIGNATURE || st == KAV_S_HEADER || st == KAV_S_MEMBER_END);
    kav_reader_free(r);
    return st == KAV_S_END;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <kavp> <corpus dir> [out dir] [rounds]\n", argv[0]);
        return 2;
    }
    const std::string kavp = argv[1], corpus = argv[2], out = argc > 3 ? argv[3] : "/dev/shm";
    const int rounds = argc > 4 ? atoi(argv[4]) : 5;
    const std::string packed = out + "/bench_api.kav", plain = out + "/bench_api.out";
    for (const char *name : {"linux.tar", "llvm.so", "mixed.bin"}) {
        const std::string in = corpus + "/" + name;
        struct stat st {};
        if (stat(in.c_str(), &st) != 0) {
            fprintf(stderr, "%s: missing (make it with make-corpus.sh)\n", in.c_str());
            continue;
        }
        const double mib = static_cast<double>(st.st_size) / (1 << 20);
        for (int workers : {1, 8}) {
            const std::string t = "-T" + std::to_string(workers);
            struct method {
                const char *what;
                std::function<bool()> run;
            };
            // The program's container is the reference every decompression reads.
            const std::string ref = out + "/bench_api_ref.kav";
            if (!run_program(kavp, {"-c", t, in}, ref)) return 1;
            const std::vector<method> compress = {
                {"kavp -c",
                 [&] {
                     return run_program(kavp, {"-c", t, in}, packed);
                 }},
                {"api fd", [&] { return api_compress_fd(in, packed, workers); }},
                {"api 64 KiB", [&] { return api_compress_pushed(in, packed, workers, 1 << 16); }},
                {"api 1 MiB", [&] { return api_compress_pushed(in, packed, workers, 1 << 20); }},
            };
            const std::vector<method> decompress = {
                {"kavp -d -c",
                 [&] {
                     return run_program(kavp, {"-d", "-c", t, ref}, plain);
                 }},
                {"api fd", [&] { return api_decompress_fd(ref, plain, workers); }},
                {"api 64 KiB", [&] { return api_decompress_pushed(ref, plain, workers, 1 << 16); }},
                {"api 1 MiB", [&] { return api_decompress_pushed(ref, plain, workers, 1 << 20); }},
            };
            for (const auto *set : {&compress, &decompress}) {
                std::vector<std::vector<double>> times(set->size());
                for (int r = 0; r < rounds; r++) {
                    for (size_t i = 0; i < set->size(); i++) {
                        const auto t0 = clock_type::now();
                        if (!(*set)[i].run()) {
                            fprintf(stderr, "%s failed on %s\n", (*set)[i].what, name);
                            return 1;
                        }
                        times[i].push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
                    }
                }
                const double base = median(times[0]);
                for (size_t i = 0; i < set->size(); i++) {
                    const double m = median(times[i]);
                    printf("%-10s %s %-13s %7.1f MiB/s  %5.3f of the program's time\n", name, t.c_str(), (*set)[i].what,
                           mib / m, m / base);
                }
            }
            // One-shot against streaming, both in memory.
            stored_info info = info_of(in);
            info.m.name = info.name.c_str();
            for (bool compressing : {true, false}) {
                in_memory m;
                m.in = slurp(compressing ? in : ref);
                uint64_t size = 0;
                if (!compressing && kav_decoded_size(m.in.data(), m.in.size(), &size) != KAV_S_OK) return 1;
                m.out.assign(compressing ? kav_compress_bound(m.in.size(), info.name.size()) : size, '\0');
                std::vector<double> one, streamed;
                for (int r = 0; r < rounds; r++) {
                    size_t n1 = 0, n2 = 0;
                    auto t0 = clock_type::now();
                    if (!mem_one_shot(m, workers, compressing, info, &n1)) return 1;
                    one.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
                    t0 = clock_type::now();
                    if (!mem_streaming(m, workers, compressing, info, &n2) || n1 != n2) return 1;
                    streamed.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
                }
                printf("%-10s %s %-13s %7.1f MiB/s  %5.3f of streaming 64 KiB pieces in memory\n", name, t.c_str(),
                       compressing ? "kav_compress" : "kav_decompress", mib / median(one),
                       median(one) / median(streamed));
            }
            // The library's container is the program's, byte for byte.
            if (!api_compress_fd(in, packed, workers) || slurp(packed) != slurp(ref)) {
                fprintf(stderr, "%s: the library's container differs from the program's\n", name);
                return 1;
            }
            unlink(ref.c_str());
        }
    }
    unlink(packed.c_str());
    unlink(plain.c_str());
    return 0;
}
