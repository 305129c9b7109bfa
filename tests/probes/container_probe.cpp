// A program that uses the container library the way an application does, for tests that need
// a process of its own: one run under a memory limit, or with the read-fault shim preloaded.
//
//   container_probe decode <path> <workers>   reads the file through a descriptor, writes the
//                                             decoded bytes to standard output and each status
//                                             to standard error, then frees the reader
//   container_probe compress <path> <level> <workers> <limit>
//                                             writes one member of the file to standard output;
//                                             <limit>: "none", "abs:K" (address space of K KiB)
//                                             or "+K" (K KiB above what the process has now);
//                                             says how many threads the process has
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kav1x_container.h"

namespace {

bool put(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t k = write(fd, b, n);
        if (k <= 0) return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

int threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

long vm_size_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmSize:", 7) == 0) kib = atol(line + 7);
    fclose(f);
    return kib;
}

int decode(const char *path, int workers) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 2;
    const kav_reader_settings s{KAV_READ_DECODE, 1, 0, workers};
    kav_reader *r = nullptr;
    if (kav_reader_create(&s, &r) != KAV_S_OK || kav_reader_set_fd(r, fd, 1) != KAV_S_OK) return 3;
    for (;;) {
        const void *p;
        size_t n;
        const kav_status st = kav_read_view(r, nullptr, 1, &p, &n);
        if (st == KAV_S_BLOCK) {
            if (!put(1, p, n)) return 4;
            continue;
        }
        fprintf(stderr, "status %d\n", st);
        if (st < 0 || st == KAV_S_END || st == KAV_S_END_TRAILING_ZEROS || st == KAV_S_END_TRAILING_GARBAGE) break;
    }
    kav_reader_free(r);
    close(fd);
    fprintf(stderr, "freed\n");
    return 0;
}

int compress(const char *path, int level, int workers, const char *limit) {
    if (strncmp(limit, "abs:", 4) == 0 || limit[0] == '+') {
        const long kib = limit[0] == '+' ? vm_size_kib() + atol(limit + 1) : atol(limit + 4);
        const struct rlimit rl = {static_cast<rlim_t>(kib) * 1024, static_cast<rlim_t>(kib) * 1024};
        if (setrlimit(RLIMIT_AS, &rl) != 0) return 2;
    }
    const int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 2;
    const kav_writer_settings s{level, 0, KAV_CHECK_DATA, 0, workers};
    kav_writer *w = nullptr;
    const kav_status made = kav_writer_create(&s, &w);
    if (made != KAV_S_OK) {
        fprintf(stderr, "%s\n", kav_status_message(made));
        return 1;
    }
    fprintf(stderr, "threads %d\n", threads());
    const char *base = strrchr(path, '/') != nullptr ? strrchr(path, '/') + 1 : path;
    const kav_member_info m{base, static_cast<uint32_t>((st.st_mode & 0777) | 0100400),
                            static_cast<int64_t>(st.st_mtime), KAV_F_DST_STDOUT};
    if (kav_writer_set_fd(w, fd) != KAV_S_OK || kav_writer_begin(w, &m) != KAV_S_OK) return 3;
    kav_status r;
    do {
        const void *p;
        size_t n;
        r = kav_write_view(w, nullptr, 1, &p, &n);
        if (n > 0 && !put(1, p, n)) return 4;
    } while (r == KAV_S_OK);
    kav_writer_free(w);
    close(fd);
    if (r != KAV_S_MEMBER_END) {
        fprintf(stderr, "%s\n", kav_status_message(r));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "decode") == 0) return decode(argv[2], atoi(argv[3]));
    if (argc == 6 && strcmp(argv[1], "compress") == 0) return compress(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    fprintf(stderr, "usage: %s decode <path> <workers> | compress <path> <level> <workers> <limit>\n", argv[0]);
    return 2;
}
