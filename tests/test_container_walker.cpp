// The walker lists every member and block record of a container, with offsets, decoded
// offsets, lengths and checksum flags, over a buffer, a descriptor and a read-at callback;
// on damaged input it stops with the reader's status, never reading outside its input and
// never going back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "container_api.h"
#include "container_bytes.h"
#include "kav1x_container.h"
#include "prng.h"
#include "sample_data.h"
#include "sanitized.h"

namespace {

using sample::noise;
using sample::text;

constexpr size_t kBlock = KAV_BLOCK_SIZE;
namespace cb = container_bytes;

std::string make(const std::string &data, kav_writer_settings s, const char *name) {
    const kav_member_info m{name, 0100600, 42, 0};
    std::string out(kav_compress_bound(data.size(), strlen(name)), '\0');
    size_t n = 0;
    EXPECT_EQ(kav_compress(&s, &m, data.data(), data.size(), out.data(), out.size(), &n), KAV_S_OK);
    out.resize(n);
    return out;
}

// What an independent reading of the file says the walk must give.
struct expected_entry {
    kav_status kind;
    uint64_t member, offset, data_offset, plain_offset;
    uint32_t plain_len, packed_len, sums;
};

std::vector<expected_entry> expected(const std::string &f, size_t members, kav_status last) {
    std::vector<expected_entry> v;
    size_t at = 0;
    for (uint64_t m = 0; m < members; m++) {
        const cb::member p = cb::parse(f, at);
        EXPECT_TRUE(p.ok);
        const size_t header_end = p.sum_at + 4;
        v.push_back({KAV_S_HEADER, m, at, header_end, 0, 0, 0, 0});
        size_t q = header_end;
        uint64_t plain = 0;
        for (const cb::block &b : p.blocks) {
            uint32_t sums = p.flags & (cb::ADLER32_D | cb::CRC32_D);
            if (b.c < b.u) sums |= p.flags & (cb::ADLER32_P | cb::CRC32_P);
            const size_t data = q + 8 + 4 * static_cast<size_t>(b.sums);
            v.push_back({KAV_S_BLOCK, m, q, data, plain, b.u, b.c, sums});
            plain += b.u;
            q = data + b.c;
        }
        v.push_back({KAV_S_MEMBER_END, m, q, 0, plain, 0, 0, 0});
        at = p.end;
    }
    v.push_back({last, members, last == KAV_S_END ? f.size() : at, 0, 0, 0, 0, 0});
    return v;
}

// The three ways of giving a walker its input.
enum class source { buffer, fd, callback };

struct callback_input {
    const std::string *bytes;
    uint64_t last_offset = 0;
    bool went_back = false;
    long reads = 0;
    int fail_at_read = -1;  // this read fails with EIO
};

int64_t read_at(void *user, uint64_t offset, void *buf, size_t len) {
    auto *in = static_cast<callback_input *>(user);
    if (offset < in->last_offset) in->went_back = true;
    in->last_offset = offset;
    if (in->reads++ == in->fail_at_read) {
        errno = EIO;
        return -1;
    }
    if (offset >= in->bytes->size()) return 0;
    const size_t n = std::min<size_t>(len, in->bytes->size() - offset);
    memcpy(buf, in->bytes->data() + offset, n);
    return static_cast<int64_t>(n);
}

struct walk_result {
    std::vector<kav_walk_entry> entries;
    std::vector<kav_header> headers;
    kav_status status = KAV_S_OK;
    int sys_errno = 0;
    bool went_back = false;
};

walk_result walk(const std::string &f, source src, int fail_at_read = -1) {
    walk_result r;
    kav_walker *w = nullptr;
    callback_input in{&f};
    in.fail_at_read = fail_at_read;
    int fd = -1;
    // The buffer gets an allocation of its own, exactly as long: a sanitizer sees any read past it.
    std::vector<uint8_t> copy(f.begin(), f.end());
    switch (src) {
        case source::buffer:
            EXPECT_EQ(kav_walker_create_buffer(copy.data(), copy.size(), &w), KAV_S_OK);
            break;
        case source::fd:
            fd = api::temp_fd(f);
            EXPECT_EQ(kav_walker_create_fd(fd, &w), KAV_S_OK);
            break;
        case source::callback:
            EXPECT_EQ(kav_walker_create(read_at, &in, &w), KAV_S_OK);
            break;
    }
    if (w == nullptr) return r;
    kav_walk_entry e;
    // A walk that does not end within this many entries loops.
    for (size_t guard = 0; guard < f.size() + 10; guard++) {
        r.status = kav_walk_next(w, &e);
        if (r.status != KAV_S_OK) break;
        r.entries.push_back(e);
        if (e.header != nullptr) r.headers.push_back(*e.header);
        EXPECT_EQ(e.header == nullptr, e.kind != KAV_S_HEADER && e.kind != KAV_S_BLOCK && e.kind != KAV_S_MEMBER_END);
    }
    r.sys_errno = kav_walker_errno(w);
    EXPECT_EQ(kav_walk_next(w, &e), r.status);  // it stays where it stopped
    kav_walker_free(w);
    if (fd >= 0) {
        // A descriptor is read by position, never moved.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        close(fd);
    }
    r.went_back = in.went_back;
    return r;
}

void expect_walk(const walk_result &r, const std::vector<expected_entry> &want) {
    EXPECT_EQ(r.status, KAV_S_END);
    ASSERT_EQ(r.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const kav_walk_entry &e = r.entries[i];
        const expected_entry &x = want[i];
        EXPECT_EQ(e.kind, x.kind);
        EXPECT_EQ(e.member, x.member);
        EXPECT_EQ(e.offset, x.offset);
        if (x.kind == KAV_S_BLOCK || x.kind == KAV_S_HEADER) {
            EXPECT_EQ(e.data_offset, x.data_offset);
        }
        if (x.kind == KAV_S_BLOCK || x.kind == KAV_S_MEMBER_END) {
            EXPECT_EQ(e.plain_offset, x.plain_offset);
        }
        EXPECT_EQ(e.plain_len, x.plain_len);
        EXPECT_EQ(e.packed_len, x.packed_len);
        EXPECT_EQ(e.sums, x.sums);
    }
}

TEST(ContainerWalker, ListsEveryMemberAndBlockRecord) {
    const std::string a = text(2 * kBlock + 5, 1) + noise(kBlock, 2) + text(10, 3), b = noise(100, 4), c;
    const std::string f = make(a, {3, 0, KAV_CHECK_PACKED, 0, 1}, "a.txt") +
                          make(b, {7, 3, KAV_CHECK_PACKED, 1, 1}, "b.bin") + make(c, {1, 0, KAV_CHECK_NONE, 0, 1}, "c");
    struct tail_case {
        const char *what;
        std::string tail;
        kav_status last;
    };
    for (const tail_case &t : {tail_case{"nothing after", "", KAV_S_END},
                               tail_case{"zeros after", std::string(9000, '\0'), KAV_S_END_TRAILING_ZEROS},
                               tail_case{"garbage after", std::string(5000, '\0') + "?", KAV_S_END_TRAILING_GARBAGE},
                               tail_case{"a cut signature", f.substr(0, 5), KAV_S_END_TRAILING_GARBAGE}}) {
        SCOPED_TRACE(t.what);
        const std::string file = f + t.tail;
        const std::vector<expected_entry> want = expected(file, 3, t.last);
        for (source s : {source::buffer, source::fd, source::callback}) {
            SCOPED_TRACE(static_cast<int>(s));
            const walk_result r = walk(file, s);
            expect_walk(r, want);
            EXPECT_FALSE(r.went_back);
            ASSERT_EQ(r.headers.size(), want.size() - 1);  // every entry but the end has its member's header
            EXPECT_STREQ(r.headers.front().name, "a.txt");
            EXPECT_STREQ(r.headers[want.size() - 3].name, "c");
            EXPECT_EQ(r.headers[want.size() - 3].flags & KAV_F_ADLER32_D, 0u);
        }
        uint64_t size = 0;
        EXPECT_EQ(kav_decoded_size(file.data(), file.size(), &size),
                  t.last == KAV_S_END_TRAILING_GARBAGE ? KAV_S_END_TRAILING_GARBAGE : KAV_S_OK);
        EXPECT_EQ(size, a.size() + b.size());
    }
}

TEST(ContainerWalker, AFailedReadEndsTheWalk) {
    const std::string f = make(text(3 * kBlock, 5), {3, 0, KAV_CHECK_DATA, 0, 1}, "x");
    for (int at = 0; at < 8; at++) {
        SCOPED_TRACE(at);
        const walk_result r = walk(f, source::callback, at);
        EXPECT_EQ(r.status, KAV_S_READ_FAILED);
        EXPECT_EQ(r.sys_errno, EIO);
    }
    // A descriptor that cannot be read.
    kav_walker *w = nullptr;
    int fd = dup(1);
    close(fd);
    ASSERT_EQ(kav_walker_create_fd(fd, &w), KAV_S_OK);
    kav_walk_entry e;
    EXPECT_EQ(kav_walk_next(w, &e), KAV_S_READ_FAILED);
    EXPECT_EQ(kav_walker_errno(w), EBADF);
    kav_walker_free(w);
    EXPECT_EQ(kav_walker_create_fd(-1, &w), KAV_S_BAD_ARGUMENT);
    EXPECT_EQ(kav_walker_create(nullptr, nullptr, &w), KAV_S_BAD_ARGUMENT);
    EXPECT_EQ(kav_walker_create_buffer(nullptr, 3, &w), KAV_S_BAD_ARGUMENT);
}

// Every flip and cut of a small container: the walk ends, with the status a reader that steps
// over the data gives, having listed the blocks that reader passed; it never goes back.
TEST(ContainerWalker, DamageEndsTheWalkAsTheReaderEndsIt) {
    const std::string good = make(text(kBlock + 700, 6) + noise(3000, 7), {3, 0, KAV_CHECK_PACKED, 0, 1}, "w") +
                             make(text(2000, 8), {3, 2, KAV_CHECK_DATA, 1, 1}, "v");
    std::vector<std::string> damaged;
    const size_t first_end = cb::parse(good).end;
    // Every byte outside the big block's data, with two masks; a stride through that data.
    for (size_t p = 0; p < good.size(); p++) {
        const bool structure = p < 80 || (p > first_end - 3100 && p < first_end + 80) || p + 40 > good.size();
        if (!structure && p % (KAVP_SANITIZED ? 4001 : 997) != 0) continue;
        for (uint8_t m : {uint8_t(0x01), uint8_t(0x80)}) {
            std::string d = good;
            d[p] = static_cast<char>(uint8_t(d[p]) ^ m);
            damaged.push_back(std::move(d));
        }
    }
    for (size_t n = 0; n < good.size(); n += (n < 100 || n + 100 > good.size()) ? 1 : 1013)
        damaged.push_back(good.substr(0, n));

    for (const std::string &d : damaged) {
        api::read_opts o;
        o.settings = kav_reader_settings{KAV_READ_STEP, 1, 0, 1};
        const api::read_log l = api::read_all(d, o);
        for (source s : {source::buffer, source::callback}) {
            const walk_result r = walk(d, s);
            ASSERT_FALSE(r.went_back);
            // The reader's last status is the walk's: an error, or the END* entry the walk gave.
            kav_status walk_end = r.status;
            if (r.status == KAV_S_END && !r.entries.empty()) walk_end = r.entries.back().kind;
            ASSERT_EQ(walk_end, l.last) << "size " << d.size() << ", reader: " << api::describe(l.events);
            size_t members = 0;
            for (const kav_walk_entry &e : r.entries) {
                members += e.kind == KAV_S_MEMBER_END;
                if (e.kind == KAV_S_BLOCK) {
                    ASSERT_LE(e.data_offset + e.packed_len, d.size());
                }
            }
            ASSERT_EQ(members, l.counts.size());
        }
    }
}

}  // namespace
