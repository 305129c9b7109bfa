// The block pipeline runs exactly the workers it is given, whatever the CPUs:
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
#include "container/pipeline.h"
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

TEST_F(Pipeline, EightWorkersOnTwoCpusKeepTheOrderOfOneThread) {
    const bytes data = varied_text(23 * BLOCK_SIZE + 999, 11);
    opt_threads = 1;
    opt_checksum = 2;  // both checksums: a damaged block is caught before it is decoded
    header_rec h{};
    const bytes one = compress(data, &h);
    const parsed_member m = parse_member(one);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.blocks.size(), 24u);
    const bytes blocks_of_one(one.begin() + static_cast<long>(m.header_end), one.end());

    two_cpus confined;
    const block_codec k = run_block_codec(&h);

    // Compressing: the same block records and end marker as the one-thread loop, from eight
    // workers and a reader.
    // (A sanitizer's own thread, if any, starts with the first pipeline.)
    pipeline_destroy(pipeline_create(1, pipeline_sizes{BLOCK_SIZE, MAX_COMPRESSED_SIZE(BLOCK_SIZE), 65536}));
    const long before = own_threads();
    pipeline *p = pipeline_create(8, pipeline_sizes{BLOCK_SIZE, MAX_COMPRESSED_SIZE(BLOCK_SIZE), 65536});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(own_threads(), before + 9);
    opt_cmd = CMD_COMPRESS;
    open_input_file("in", data);
    open_output_file("out.kav");
    EXPECT_EQ(pipeline_compress(p, &fi, &fo, k).status, BLOCK_OK);
    close_record(&fi);
    close_record(&fo);
    EXPECT_TRUE(read_file(path("out.kav")) == blocks_of_one);
    pipeline_destroy(p);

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
        opt_cmd = CMD_DECOMPRESS;
        p = pipeline_create(8, pipeline_sizes{BLOCK_SIZE, MAX_COMPRESSED_SIZE(BLOCK_SIZE), 0});
        ASSERT_NE(p, nullptr);
        open_input_file("in.kav", file);
        open_output_file("back");
        const block_status s = pipeline_decompress(p, &fi, &fo, k).status;
        close_record(&fi);
        close_record(&fo);
        pipeline_destroy(p);

        const bytes back = read_file(path("back"));
        if (c.damaged == 0) {
            EXPECT_EQ(s, BLOCK_OK);
            EXPECT_TRUE(back == data);
        } else {
            EXPECT_EQ(s, BLOCK_PACKED_CHECKSUM);
            ASSERT_EQ(back.size(), c.damaged * BLOCK_SIZE);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        }
    }
}

}  // namespace
