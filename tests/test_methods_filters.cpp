// Level digits and methods, header method names, the codec's buffers, aligned
// memory blocks and the delta filters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cli/codec.h"
#include "cli/member.h"
#include "cli/run_state.h"
#include "container/delta.h"
#include "container/header.h"
#include "container/methods.h"
#include "io/mblock.h"

namespace {

// A digit alone picks both settings: 1 gives method 2 at level 1, the tested digits 2, 3 and 6
// give method 1 at level 5, and 7 to 9 give method 3 with the digit itself as the level.
TEST(SetMethod, LevelDigits) {
    struct digit_case {
        int d, method, level;
    } cases[] = {{1, 2, 1}, {2, 1, 5}, {3, 1, 5}, {6, 1, 5}, {7, 3, 7}, {8, 3, 8}, {9, 3, 9}};
    for (const digit_case &c : cases) {
        SCOPED_TRACE(c.d);
        // Cleared for each digit, so a value left by the previous case cannot pass for the result
        // of this one.
        opt_method = opt_level = 0;
        EXPECT_EQ(set_method(0, c.d), 0);
        EXPECT_EQ(opt_method, c.method);
        EXPECT_EQ(opt_level, c.level);
    }
    // A digit outside 1 to 9, or a digit combined with a nonzero first argument, is refused with
    // -1. A refused call must leave both settings as they were, here 0.
    for (auto [m, d] : {std::pair{0, 0}, {0, 10}, {0, -1}, {1, 3}}) {
        opt_method = opt_level = 0;
        EXPECT_EQ(set_method(m, d), -1);
        EXPECT_EQ(opt_method, 0);
        EXPECT_EQ(opt_level, 0);
    }
}

// method_info fills in a missing level, so level 0 becomes 3, 1 or 9 for methods 1, 2 and 3. It
// returns 15 for level 10 and 14 for methods 0 and 4, and in these refusals the level stays as
// read.
TEST(MethodInfo, NamesLevelsAndRefusals) {
    struct info_case {
        uint8_t method, level;
        uint32_t writer, library;
        int result;
        uint8_t level_after;
        // Method 3 shows its level only when both versions are high enough: writer 0x0950 with
        // library 0x1020 gives "/7", but library 0x101F or writer 0x0940 drops it. A level filled
        // in from 0 gets no "/9", while a stored 9 does, as the second part of the test shows.
        const char *name;
    } cases[] = {
        {1, 0, 0x1020, 0x2020, 0, 3, "KAV1X-1"},     {1, 5, 0x1020, 0x2020, 0, 5, "KAV1X-1"},
        {2, 0, 0x1020, 0x2020, 0, 1, "KAV1X-1(15)"}, {3, 0, 0x1020, 0x2020, 0, 9, "KAV1X-999"},
        {3, 8, 0x1020, 0x2020, 0, 8, "KAV1X-999/8"}, {3, 8, 0x0940, 0x2020, 0, 8, "KAV1X-999"},
        {3, 7, 0x0950, 0x1020, 0, 7, "KAV1X-999/7"}, {3, 7, 0x0950, 0x101F, 0, 7, "KAV1X-999"},
        {1, 10, 0x1020, 0x2020, 15, 10, "KAV1X-1"},  {4, 5, 0x1020, 0x2020, 14, 5, "unknown"},
        {0, 5, 0x1020, 0x2020, 14, 5, "unknown"},
    };
    for (const info_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + "/" + std::to_string(c.level));
        header_rec h{};
        h.method = c.method;
        h.level = c.level;
        h.writer_version = c.writer;
        h.library_version = c.library;
        h.method_text = "unknown";
        EXPECT_EQ(method_info(&h), c.result);
        EXPECT_EQ(h.level, c.level_after);
        EXPECT_STREQ(h.method_text, c.name);
    }

    // The name of method 3 is one shared buffer: it shows the latest header.
    header_rec a{}, b{};
    a.method = b.method = 3;
    a.writer_version = b.writer_version = 0x1020;
    a.library_version = b.library_version = 0x2020;
    a.level = 7;
    b.level = 9;
    ASSERT_EQ(method_info(&a), 0);
    ASSERT_EQ(method_info(&b), 0);
    // This compares addresses, not text. After the second call the name reached through a reads
    // "/9" although a.level is 7, so a name has to be used or copied before the next method 3
    // header is examined.
    EXPECT_EQ(a.method_text, b.method_text);
    EXPECT_STREQ(a.method_text, "KAV1X-999/9");
}

// Compressing needs all three blocks, and only the third varies with the method. Decompressing and
// testing need just the middle one, the listing commands need it at a smaller size, and help needs
// none.
TEST(CodecEnter, BufferSizesByCommandAndMethod) {
    struct size_case {
        int cmd, method;
        uint32_t s0, s1, s2;
    } cases[] = {
        {CMD_COMPRESS, 1, 262144, 278595, 65536},
        {CMD_COMPRESS, 2, 262144, 278595, 131072},
        {CMD_COMPRESS, 3, 262144, 278595, 458752},
        {CMD_DECOMPRESS, 0, 0, 278595, 0},
        {CMD_TEST, 0, 0, 278595, 0},
        {CMD_LIST, 0, 0, 262144, 0},
        {CMD_LS, 0, 0, 262144, 0},
        {CMD_INFO, 0, 0, 262144, 0},
        {CMD_HELP, 0, 0, 0, 0},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + "/" + std::to_string(c.method));
        reset_run_state();
        // Cleared after the reset so that a 1 found later can only come from codec_enter.
        opt_optimize = 0;
        opt_cmd = c.cmd;
        opt_method = c.method;
        ASSERT_TRUE(codec_enter(nullptr));
        uint32_t want[3] = {c.s0, c.s1, c.s2};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(blocks[i].mb_size, want[i]);
            // A size of 0 means no memory at all, so the pointer is null exactly for the blocks
            // that the command does not use.
            EXPECT_EQ(blocks[i].mb_mem == nullptr, want[i] == 0);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i].mb_mem) % 4096, 0u);
        }
        // The thorough method always checksums and, when compressing, optimizes.
        EXPECT_EQ(opt_optimize, c.method == 3 && c.cmd == CMD_COMPRESS ? 1 : 0);
        // The rows with another method end at -1, so codec_enter switches checksums on for method
        // 3 only.
        EXPECT_EQ(opt_checksum, c.method == 3 ? 1 : -1);
        codec_leave(nullptr);
        // Blocks that were never allocated are checked as well, since codec_leave has to leave all
        // of them empty before the next row enters again.
        for (const mblock &b : blocks) {
            EXPECT_EQ(b.mb_mem, nullptr);
            EXPECT_EQ(b.mb_size, 0u);
        }
    }
    // -C -C stays as it is with method 3.
    reset_run_state();
    opt_cmd = CMD_COMPRESS;
    opt_method = 3;
    opt_checksum = 2;
    ASSERT_TRUE(codec_enter(nullptr));
    EXPECT_EQ(opt_checksum, 2);
    codec_leave(nullptr);

    header_rec h{};
    for (uint8_t m : {1, 2, 3}) {
        h.method = m;
        EXPECT_TRUE(codec_enter(&h));
        codec_leave(&h);
    }
    // opt_method was set to 3 above, yet these headers are refused, so with a header given it is
    // the header's method that decides.
    for (uint8_t m : {0, 4}) {
        h.method = m;
        EXPECT_FALSE(codec_enter(&h));
    }
}

// The allocation is larger than the request by the alignment minus 1, which leaves room to move
// the start up to a boundary. For 278595 bytes at 4096 that is 278595 + 4095 = 282690 bytes. An
// alignment of 0 is stored as 1.
TEST(Mblock, AlignmentAndSizes) {
    struct mblock_case {
        uint32_t size, align;
        uint32_t stored_align;
    } cases[] = {{0, 4096, 4096}, {100, 0, 1}, {100, 1, 1}, {100, 2, 2}, {1, 64, 64}, {278595, 4096, 4096}};
    for (const mblock_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.align));
        mblock m;
        // The garbage fill proves that mblock_alloc sets the fields itself and does not count on a
        // zeroed record.
        memset(&m, 0x5A, sizeof m);
        ASSERT_TRUE(mblock_alloc(&m, c.size, c.align));
        EXPECT_EQ(m.mb_size, c.size);
        EXPECT_EQ(m.mb_align, c.stored_align);
        // An empty request succeeds without allocating, but its alignment is still recorded.
        if (c.size == 0) {
            EXPECT_EQ(m.mb_mem, nullptr);
            EXPECT_EQ(m.mb_mem_alloc, nullptr);
        } else {
            ASSERT_NE(m.mb_mem, nullptr);
            EXPECT_EQ(m.mb_size_alloc, c.size + c.stored_align - 1);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m.mb_mem) % c.stored_align, 0u);
            EXPECT_GE(m.mb_mem, m.mb_mem_alloc);
            EXPECT_LE(m.mb_mem + m.mb_size, m.mb_mem_alloc + m.mb_size_alloc);
            memset(m.mb_mem, 0xEE, m.mb_size);  // the whole usable range is ours
        }
        mblock_free(&m);
        EXPECT_EQ(m.mb_mem, nullptr);
        EXPECT_EQ(m.mb_mem_alloc, nullptr);
        EXPECT_EQ(m.mb_size, 0u);
        EXPECT_EQ(m.mb_size_alloc, 0u);
        EXPECT_EQ(m.mb_align, 0u);
    }
    mblock m;
    // mblock_init records the size and the adjusted alignment but allocates nothing.
    mblock_init(&m, 77, 0);
    EXPECT_EQ(m.mb_size, 77u);
    EXPECT_EQ(m.mb_align, 1u);
    EXPECT_EQ(m.mb_mem, nullptr);
}

// ---- delta filters ----

using bytes = std::vector<uint8_t>;

// Filters a copy of the block in place and returns it, so callers keep their input for comparison.
// Any command other than CMD_COMPRESS selects decoding, which is why CMD_TEST can be used to
// reverse an example.
bytes apply(bytes v, uint32_t filter, int cmd) {
    header_rec h{};
    h.filter = filter;
    opt_cmd = cmd;
    // A filter the block code cannot apply is reported as the program reports it.
    if (!filter_apply(v.data(), static_cast<uint32_t>(v.size()), &h,
                      cmd == CMD_COMPRESS ? FILTER_ENCODE : FILTER_DECODE))
        (void)report_block_result(block_result{BLOCK_INVALID_FILTER, 0}, nullptr, nullptr);
    return v;
}

// The filter number is the distance to the byte that is subtracted. With filter 1, {5, 3, 0, 255}
// gives 3 - 5 = -2, stored as 254, then 0 - 3 = 253 and 255 - 0 = 255. Filter 0 changes nothing.
TEST(DeltaFilter, Examples) {
    struct filter_case {
        uint32_t filter;
        bytes in, out;
    } cases[] = {
        {1, {10, 20, 30}, {10, 10, 10}},
        {1, {5, 3, 0, 255}, {5, 254, 253, 255}},
        {4, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {4, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 4, 4, 4, 4}},
        {2, {1, 2, 3, 4, 5}, {1, 2, 2, 2, 2}},
        {16, bytes(16, 9), bytes(16, 9)},
        {0, {1, 2, 3}, {1, 2, 3}},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(apply(c.in, c.filter, CMD_COMPRESS), c.out);
    }
    // Decoding reverses the examples.
    EXPECT_EQ(apply({10, 10, 10}, 1, CMD_DECOMPRESS), (bytes{10, 20, 30}));
    EXPECT_EQ(apply({1, 2, 3, 4, 4, 4, 4, 4}, 4, CMD_TEST), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(apply({1, 2, 3, 4}, 4, CMD_DECOMPRESS), (bytes{1, 2, 3, 4}));
}

TEST(DeltaFilter, EveryDistanceIsInvertibleAndMatchesItsDefinition) {
    bytes data(300);
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run, so a
        // failure can be repeated.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 23);
    }
    for (uint32_t f = 1; f <= 16; f++) {
        // The lengths sit around the edges: f bytes have no predecessor at all, f + 1 has exactly
        // one byte to change, and 2 * f + 3 makes decoding rely on bytes it has already restored.
        for (size_t len : {size_t{0}, size_t{1}, size_t{f}, size_t{f + 1}, size_t{2 * f + 3}, data.size()}) {
            SCOPED_TRACE(std::to_string(f) + "/" + std::to_string(len));
            bytes in(data.begin(), data.begin() + static_cast<long>(len));
            bytes enc = apply(in, f, CMD_COMPRESS);
            // out[i] = in[i] - in[i-f], with nothing before the block; blocks
            // of f bytes or fewer are left alone by the n-byte delta.
            for (size_t i = 0; i < len; i++) {
                uint8_t prev = i >= f ? in[i - f] : 0;
                EXPECT_EQ(enc[i], static_cast<uint8_t>(in[i] - prev)) << i;
            }
            EXPECT_EQ(apply(enc, f, CMD_DECOMPRESS), in);
        }
    }
}

// The statement runs in a child process, so the exit and the changed progname do not reach the
// other tests. If apply returned, exit(0) would end the child with the wrong status and fail the
// test.
TEST(DeltaFilterDeathTest, FilterAbove16IsFatal) {
    bytes v = {1, 2, 3};
    EXPECT_EXIT(
        {
            progname = "kavp";
            (void)apply(v, 17, CMD_DECOMPRESS);
            exit(0);
        },
        testing::ExitedWithCode(1), "^kavp: <unknown>: Invalid filter\n$");
}

}  // namespace
