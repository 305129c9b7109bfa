// Helpers for the in-process container tests: members written and read
// through the two file records, an independent parser of what was written,
// reference checksums, stderr capture and test data.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/codec.h"
#include "cli/diag.h"
#include "cli/file_records.h"
#include "cli/member.h"
#include "cli/run_state.h"
#include "kav1x_container.h"
#include "test_run.h"

using bytes = std::vector<uint8_t>;

// The signature of every member.
inline constexpr std::array<uint8_t, KAV_MAGIC_SIZE> KAV_MAGIC = {0x89, 0x4B, 0x41, 0x56, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};

// ---- reference checksums, written from their definitions ----

inline uint32_t ref_adler32(const uint8_t *p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}
inline uint32_t ref_adler32(const bytes &v) {
    return ref_adler32(v.data(), v.size());
}

inline uint32_t ref_crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
    }
    return ~c;
}
inline uint32_t ref_crc32(const bytes &v) {
    return ref_crc32(v.data(), v.size());
}

// ---- test data ----

// Pseudo-random bytes: the compressors cannot shrink them, so blocks are stored.
inline bytes random_bytes(size_t n, uint32_t seed = 1) {
    bytes v(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// Text-like bytes that compress well.
inline bytes text_bytes(size_t n, uint32_t seed = 7) {
    static const char *const words[] = {"block ", "member ", "header ", "the ", "of ",  "stream ",
                                        "data\n", "check ",  "sum ",    "a ",   "kav ", "file "};
    bytes v;
    v.reserve(n + 16);
    uint32_t x = seed;
    while (v.size() < n) {
        x = x * 1103515245u + 12345u;
        const char *w = words[(x >> 16) % 12];
        v.insert(v.end(), w, w + strlen(w));
    }
    v.resize(n);
    return v;
}

inline void put_be(bytes &v, uint32_t x, int k) {
    for (int i = k - 1; i >= 0; i--) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline uint32_t get_be(const uint8_t *p, int k) {
    uint32_t x = 0;
    for (int i = 0; i < k; i++) x = (x << 8) | p[i];
    return x;
}

// Text with numbers in it: compressible, but varied enough that what a
// dictionary holds from earlier input changes the matches found.
inline bytes varied_text(size_t n, uint32_t seed = 3) {
    bytes v = text_bytes(n, seed);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i + 8 < n; i += 11) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) < 9) {
            v[i] = static_cast<uint8_t>('0' + (x >> 8) % 10);
            v[i + 1] = static_cast<uint8_t>('0' + (x >> 12) % 10);
        }
    }
    return v;
}

// ---- files ----

inline void write_file(const std::string &path, const bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

inline bytes read_file(const std::string &path) {
    bytes v;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

inline void set_record(file_rec *f, int fd, const std::string &name) {
    memset(f, 0, sizeof *f);
    f->fd = fd;
    snprintf(f->name, sizeof f->name, "%s", name.c_str());
    if (fd >= 0) fstat(fd, &f->st);
}

inline void close_record(file_rec *f) {
    if (f->fd > 2) close(f->fd);
    f->fd = -1;
}

// Everything written to fd 2 (or another standard descriptor) between begin and end.
struct stderr_capture {
    int target = STDERR_FILENO;
    int saved = -1;
    int fd = -1;
    void begin() {
        fflush(stdout);
        fflush(stderr);
        char path[] = "/tmp/kavp_stderr_XXXXXX";
        fd = mkstemp(path);
        unlink(path);
        saved = dup(target);
        dup2(fd, target);
    }
    std::string end() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved, target);
        close(saved);
        std::string s;
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    }
};

// Bytes this process has read through read calls so far (positional ones included), less
// those of its own earlier looks at the count.
inline uint64_t bytes_read_by_process() {
    static uint64_t looks = 0;
    int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    unsigned long long v = 0;
    if (n <= 0 || sscanf(text, "rchar: %llu", &v) != 1) return 0;
    const uint64_t before = looks;
    looks += static_cast<uint64_t>(n);
    return v - before;
}

// ---- an independent reading of a written member ----

struct parsed_block {
    uint32_t u = 0, c = 0;
    bool has_d1 = false, has_d2 = false, has_p1 = false, has_p2 = false;
    uint32_t d1 = 0, d2 = 0, p1 = 0, p2 = 0;
    bytes data;
};

struct parsed_member {
    uint32_t writer = 0, library = 0, needed = 0, method = 0, level = 0, flags = 0, filter = 0;
    uint32_t mode = 0, mtime_lo = 0, mtime_hi = 0, header_sum = 0;
    std::string name;
    size_t header_end = 0;  // offset after the header checksum
    bytes header_bytes;     // fields 1 to 12 as written
    std::vector<parsed_block> blocks;
    size_t end = 0;  // offset after the end marker
    bool ok = true;  // false when the bytes ran out or the signature was wrong
};

// Parses one member at `pos`; `ok` tells whether it was well formed.
inline parsed_member parse_member(const bytes &f, size_t pos = 0) {
    parsed_member m;
    auto need = [&](size_t n) {
        if (pos + n > f.size()) m.ok = false;
        return m.ok;
    };
    auto take = [&](int k) -> uint32_t {
        if (!need(static_cast<size_t>(k))) return 0;
        uint32_t v = get_be(&f[pos], k);
        pos += static_cast<size_t>(k);
        return v;
    };
    if (!need(9) || memcmp(&f[pos], KAV_MAGIC.data(), 9) != 0) {
        m.ok = false;
        return m;
    }
    pos += 9;
    size_t hstart = pos;
    m.writer = take(2);
    m.library = take(2);
    m.needed = take(2);
    m.method = take(1);
    m.level = take(1);
    m.flags = take(4);
    if (m.flags & KAV_F_FILTER_FIELD) m.filter = take(4);
    m.mode = take(4);
    m.mtime_lo = take(4);
    m.mtime_hi = take(4);
    uint32_t l = take(1);
    if (!need(l)) return m;
    m.name.assign(reinterpret_cast<const char *>(&f[pos]), l);
    pos += l;
    m.header_bytes.assign(f.begin() + static_cast<long>(hstart), f.begin() + static_cast<long>(pos));
    m.header_sum = take(4);
    m.header_end = pos;
    while (m.ok) {
        parsed_block b;
        b.u = take(4);
        if (b.u == 0) break;
        b.c = take(4);
        if ((b.has_d1 = (m.flags & KAV_F_ADLER32_D) != 0)) b.d1 = take(4);
        if ((b.has_d2 = (m.flags & KAV_F_CRC32_D) != 0)) b.d2 = take(4);
        if ((b.has_p1 = (m.flags & KAV_F_ADLER32_P) && b.c < b.u)) b.p1 = take(4);
        if ((b.has_p2 = (m.flags & KAV_F_CRC32_P) && b.c < b.u)) b.p2 = take(4);
        if (!need(b.c)) break;
        b.data.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + b.c));
        pos += b.c;
        m.blocks.push_back(std::move(b));
    }
    m.end = pos;
    return m;
}

// ---- the fixture: a temp directory and a clean run state ----

class ContainerTest : public ::testing::Test {
  protected:
    std::string dir;
    std::unique_ptr<test_run> t;  // the run the test works in

    // A fresh run: settings at their initial values, both records closed.
    void fresh_run() {
        if (t) codec_leave(t->r);
        t = std::make_unique<test_run>();
        set_record(&t->r.fi, -1, "");
        set_record(&t->r.fo, -1, "");
    }

    void SetUp() override {
        char tmpl[] = "/tmp/kavp_container_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fresh_run();
    }

    void TearDown() override {
        close_record(&t->r.fi);
        close_record(&t->r.fo);
        codec_leave(t->r);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    // Opens `name` (holding `data`) as the input record.
    void open_input_file(const char *name, const bytes &data) {
        write_file(path(name), data);
        set_record(&t->r.fi, open(path(name).c_str(), O_RDONLY), path(name));
        reset_input_state(t->s, &t->r.in);
        ASSERT_GE(t->r.fi.fd, 0);
    }

    void open_output_file(const char *name) {
        set_record(&t->r.fo, open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), path(name));
        ASSERT_GE(t->r.fo.fd, 0);
    }

    // Compresses `data` into one member with the current run state (method 1,
    // level 5 unless a method was chosen); the header lands in `h`.
    bytes compress(const bytes &data, kav_header *h = nullptr, int mtime = 1234567890) {
        kav_header local{};
        if (h == nullptr) h = &local;
        t->s.cmd = CMD_COMPRESS;
        if (t->s.method == 0) {
            EXPECT_EQ(set_method(t->s, 0, 3), 0);
        }
        open_input_file("data.txt", data);
        t->r.fi.st.st_mode = S_IFREG | 0644;
        t->r.fi.st.st_mtime = mtime;
        open_output_file("data.txt.kav");
        EXPECT_TRUE(codec_enter(t->r));
        EXPECT_TRUE(compress_member(t->r, &t->r.fi, &t->r.fo, h));
        codec_leave(t->r);
        close_record(&t->r.fi);
        close_record(&t->r.fo);
        return read_file(path("data.txt.kav"));
    }

    struct read_result {
        bool ok = true;
        int magic = 0;    // the last magic_check result
        int members = 0;  // members passed
        bytes out;        // what was written (decompress)
        std::string err;  // stderr
        kav_header h{};   // the last header read
    };

    // Runs the member loop of a decompressing flow over `file` with command
    // `cmd`, as the file loop does: signature, header, member, until the end.
    // Standard error is captured into `err` unless `capture` is false.
    read_result read_back(const bytes &file, int cmd, bool capture = true) {
        read_result r;
        t->s.cmd = cmd;
        t->s.method = t->s.level = 0;
        open_input_file("in.kav", file);
        if (cmd == CMD_DECOMPRESS) open_output_file("out.bin");
        EXPECT_TRUE(codec_enter(t->r));
        begin_container(t->r, &t->r.fi);
        stderr_capture cap;
        if (capture) cap.begin();
        for (;;) {
            r.magic = magic_check(t->r, &t->r.fi);
            if (r.magic > 0) {
                r.ok = false;
                break;
            }
            if (r.magic < 0) break;
            if (!header_check(t->r, &t->r.fi, &r.h)) {
                r.ok = false;
                break;
            }
            bool passed = decompress_member(t->r, &t->r.fi, &t->r.fo, &r.h, false);
            t->r.in.part++;
            if (!passed) {
                r.ok = false;
                break;
            }
            r.members++;
        }
        if (capture) r.err = cap.end();
        codec_leave(t->r);
        close_record(&t->r.fi);
        close_record(&t->r.fo);
        if (cmd == CMD_DECOMPRESS) r.out = read_file(path("out.bin"));
        return r;
    }
};
