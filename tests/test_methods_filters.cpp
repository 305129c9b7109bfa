// Level digits and methods, header method names, the codec's contexts by
// command and method, and the delta filters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cli/codec.h"
#include "cli/member.h"
#include "cli/run_state.h"
#include "cli/status_messages.h"
#include "container_format.h"
#include "filters.h"
#include "test_run.h"

namespace {

TEST(SetMethod, LevelDigits) {
    run_settings s;
    struct digit_case {
        int d, method, level;
    } cases[] = {{1, 2, 1}, {2, 1, 5}, {3, 1, 5}, {6, 1, 5}, {7, 3, 7}, {8, 3, 8}, {9, 3, 9}};
    for (const digit_case &c : cases) {
        SCOPED_TRACE(c.d);
        s.method = s.level = 0;
        EXPECT_EQ(set_method(s, 0, c.d), 0);
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.level, c.level);
    }
    for (auto [m, d] : {std::pair{0, 0}, {0, 10}, {0, -1}, {1, 3}}) {
        s.method = s.level = 0;
        EXPECT_EQ(set_method(s, m, d), -1);
        EXPECT_EQ(s.method, 0);
        EXPECT_EQ(s.level, 0);
    }
}

TEST(MethodInfo, NamesLevelsAndRefusals) {
    struct info_case {
        uint8_t method, level;
        uint32_t writer, library;
        int result;
        uint8_t level_after;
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
        kav_header h{};
        h.method = c.method;
        h.level = c.level;
        h.writer_version = c.writer;
        h.library_version = c.library;
        strcpy(h.method_text, "unknown");
        EXPECT_EQ(kav1x::method_info(&h), c.result);
        EXPECT_EQ(h.level, c.level_after);
        EXPECT_STREQ(h.method_text, c.name);
    }

    // Every header holds the name of its own method: naming one leaves another as it was.
    kav_header a{}, b{};
    a.method = b.method = 3;
    a.writer_version = b.writer_version = 0x1020;
    a.library_version = b.library_version = 0x2020;
    a.level = 7;
    b.level = 9;
    ASSERT_EQ(kav1x::method_info(&a), 0);
    ASSERT_EQ(kav1x::method_info(&b), 0);
    EXPECT_STREQ(a.method_text, "KAV1X-999/7");
    EXPECT_STREQ(b.method_text, "KAV1X-999/9");
}

// Compressing takes a writer for the run's method, whose members the thorough method always
// checksums; decoding, testing and the listings take a reader; the screens take nothing.
TEST(CodecEnter, ContextsByCommandAndMethod) {
    struct context_case {
        int cmd, method, level, checksum;
        uint32_t sums;  // the block checksum flags of a member written; 0: a reader
    } cases[] = {
        {CMD_COMPRESS, 1, 5, -1, KAV_F_ADLER32_D},
        {CMD_COMPRESS, 2, 1, 0, 0},
        {CMD_COMPRESS, 3, 8, 0, KAV_F_ADLER32_D},
        {CMD_COMPRESS, 3, 9, 2, KAV_F_ADLER32_D | KAV_F_ADLER32_P},
        {CMD_DECOMPRESS, 0, 0, -1, 0},
        {CMD_TEST, 0, 0, -1, 0},
        {CMD_LIST, 0, 0, -1, 0},
        {CMD_LS, 0, 0, -1, 0},
        {CMD_INFO, 0, 0, -1, 0},
    };
    file_rec none{};
    none.fd = -1;
    for (const context_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + "/" + std::to_string(c.method));
        test_run run;
        test_run *t = &run;
        t->s.cmd = c.cmd;
        t->s.method = c.method;
        t->s.level = c.level;
        t->s.checksum = c.checksum;
        t->s.threads = 1;
        ASSERT_TRUE(codec_enter(t->r));
        if (c.cmd == CMD_COMPRESS) {
            kav_writer *w = member_writer(t->r, &none);
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(kav_writer_begin(w, nullptr), KAV_S_OK);
            const kav_header *h = kav_writer_header(w);
            EXPECT_EQ(h->method, static_cast<uint32_t>(c.method));
            EXPECT_EQ(h->level, static_cast<uint32_t>(c.level));
            EXPECT_EQ(h->flags & (KAV_F_ADLER32_D | KAV_F_ADLER32_P | KAV_F_CRC32_D | KAV_F_CRC32_P), c.sums);
        } else {
            EXPECT_NE(container_reader(t->r, &none), nullptr);
        }
        codec_leave(t->r);
    }
    // The screens need no context.
    test_run run;
    test_run *t = &run;
    t->s.cmd = CMD_HELP;
    EXPECT_TRUE(codec_enter(t->r));
    codec_leave(t->r);
}

// ---- delta filters ----

using bytes = std::vector<uint8_t>;

bytes apply(bytes v, uint32_t filter, int cmd) {
    test_run run;
    test_run *t = &run;
    t->s.cmd = cmd;
    // A filter the block code cannot apply is reported as the program reports it.
    if (!kav1x::filter_apply(v.data(), static_cast<uint32_t>(v.size()), filter,
                             cmd == CMD_COMPRESS ? kav1x::filter_direction::encode : kav1x::filter_direction::decode))
        report_status(t->r, KAV_S_INVALID_FILTER, nullptr, 0);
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

TEST(DeltaFilterDeathTest, FilterAbove16IsFatal) {
    bytes v = {1, 2, 3};
    EXPECT_EXIT(
        {
            (void)apply(v, 17, CMD_DECOMPRESS);
            exit(0);
        },
        testing::ExitedWithCode(1), "^kavp: <unknown>: Invalid filter\n$");
}

}  // namespace
