// The run's contexts run exactly the workers they are given, whatever the CPUs:
// eight workers confined to two CPUs (or one) write the blocks of the one-thread
// loops in their order, and a damaged block stops them where one thread stops,
// with what one thread wrote before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "cli/codec.h"
#include "cli/member.h"
#include "container_support.h"

namespace {

using Pipeline = ContainerTest;

long own_threads() {
    long n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n++;
    return n;
}

// Confines the calling thread (and the threads it starts) to at most two of its CPUs.
struct two_cpus {
    cpu_set_t old;
    bool set = false;
    two_cpus() {
        CPU_ZERO(&old);
        if (sched_getaffinity(0, sizeof old, &old) != 0) return;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++)
            if (CPU_ISSET(c, &old)) CPU_SET(c, &few), n++;
        set = sched_setaffinity(0, sizeof few, &few) == 0;
    }
    ~two_cpus() {
        if (set) sched_setaffinity(0, sizeof old, &old);
    }
};

// A member written or read with a context of `workers` workers, the context reading the
// descriptor of `in` and the pieces written to `out`; the status that ended it.
kav_status write_member(const run_settings &run, int workers, int in, int out) {
    kav_writer *w = nullptr;
    const kav_writer_settings s = run_writer_settings(run, workers);
    EXPECT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
    EXPECT_EQ(kav_writer_set_fd(w, in), KAV_S_OK);
    kav_status st = kav_writer_begin(w, nullptr);
    while (st == KAV_S_OK) {
        const void *data;
        size_t len;
        st = kav_write_view(w, nullptr, 1, &data, &len);
        if (st >= 0 && len > 0) {
            EXPECT_EQ(write(out, data, len), static_cast<ssize_t>(len));
        }
    }
    kav_writer_free(w);
    return st;
}

kav_status read_member(const run_settings &run, int workers, int in, int out, const kav_header &h) {
    kav_reader *r = nullptr;
    const kav_reader_settings s = run_reader_settings(run, workers);
    EXPECT_EQ(kav_reader_create(&s, &r), KAV_S_OK);
    EXPECT_EQ(kav_reader_set_fd(r, in, 1), KAV_S_OK);
    EXPECT_EQ(kav_reader_begin_blocks(r, &h), KAV_S_OK);
    kav_status st = KAV_S_OK;
    while (st == KAV_S_OK || st == KAV_S_BLOCK) {
        const void *data;
        size_t len;
        st = kav_read_view(r, nullptr, 1, &data, &len);
        if (st == KAV_S_BLOCK) {
            EXPECT_EQ(write(out, data, len), static_cast<ssize_t>(len));
        }
    }
    kav_reader_free(r);
    return st;
}

TEST_F(Pipeline, EightWorkersOnTwoCpusKeepTheOrderOfOneThread) {
    const bytes data = varied_text(23 * KAV_BLOCK_SIZE + 999, 11);
    t->s.threads = 1;
    t->s.checksum = 2;  // both checksums: a damaged block is caught before it is decoded
    kav_header h{};
    const bytes one = compress(data, &h);
    const parsed_member m = parse_member(one);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.blocks.size(), 24u);
    const bytes blocks_of_one(one.begin() + static_cast<long>(m.header_end), one.end());

    two_cpus confined;

    // Compressing: the same block records and end marker as the one-thread loop, from eight
    // workers and a reader.
    // (A sanitizer's own thread, if any, starts with the first context that has threads.)
    t->s.cmd = CMD_COMPRESS;
    {
        kav_writer *w = nullptr;
        const kav_writer_settings s = run_writer_settings(t->s, 2);
        ASSERT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
        kav_writer_free(w);
    }
    const long before = own_threads();
    {
        kav_writer *w = nullptr;
        const kav_writer_settings s = run_writer_settings(t->s, 8);
        ASSERT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
        EXPECT_EQ(own_threads(), before + 8);
        kav_writer_free(w);
    }
    open_input_file("in", data);
    open_output_file("out.kav");
    EXPECT_EQ(write_member(t->s, 8, t->r.fi.fd, t->r.fo.fd), KAV_S_MEMBER_END);
    close_record(&t->r.fi);
    close_record(&t->r.fo);
    const bytes eight = read_file(path("out.kav"));
    const parsed_member m8 = parse_member(eight);
    ASSERT_TRUE(m8.ok);
    EXPECT_TRUE(bytes(eight.begin() + static_cast<long>(m8.header_end), eight.end()) == blocks_of_one);

    // Decoding: every block back in order; a damaged block k ends the member at k with the
    // k blocks before it written, as one thread writes them.
    struct {
        const char *what;
        size_t damaged;  // the block whose data is flipped; 0: none
    } cases[] = {{"good", 0}, {"block 1", 1}, {"block 9", 9}, {"block 23", 23}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = blocks_of_one;
        if (c.damaged > 0) {
            // The middle of block `damaged`'s data, from the parsed record sizes.
            size_t pos = 0;
            for (size_t b = 0; b <= c.damaged; b++) {
                const parsed_block &pb = m.blocks[b];
                pos += 8 + 4 * (pb.has_d1 + pb.has_d2 + pb.has_p1 + pb.has_p2);
                if (b < c.damaged) pos += pb.c;
            }
            file[pos + m.blocks[c.damaged].c / 2] ^= 0x10;
        }
        t->s.cmd = CMD_DECOMPRESS;
        open_input_file("in.kav", file);
        open_output_file("back");
        const kav_status s = read_member(t->s, 8, t->r.fi.fd, t->r.fo.fd, h);
        close_record(&t->r.fi);
        close_record(&t->r.fo);

        const bytes back = read_file(path("back"));
        if (c.damaged == 0) {
            EXPECT_EQ(s, KAV_S_MEMBER_END);
            EXPECT_TRUE(back == data);
        } else {
            EXPECT_EQ(s, KAV_S_PACKED_CHECKSUM);
            ASSERT_EQ(back.size(), c.damaged * KAV_BLOCK_SIZE);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        }
    }
}

}  // namespace
