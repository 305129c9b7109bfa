// The compress side of the container: header bytes, flags, block records,
// stored blocks, the end marker, progress lines and the fatal failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/codec.h"
#include "cli/member.h"
#include "container_support.h"
#include "filters.h"
#include "kav1x.h"

namespace {

using ContainerWrite = ContainerTest;

// The default run (method 1, level byte 5) with a named input and output that are not the
// standard streams, as the writer is told of them.
void default_records(run_settings &s, file_rec &in, file_rec &out) {
    s.method = 1;
    s.level = 5;
    in.fd = 5;
    out.fd = 6;
}

// The header the run's writer makes for a member from `in` into `out`.
kav_header header_init(const run_settings &run, const file_rec *in, const file_rec *out) {
    kav_writer *w = nullptr;
    const kav_writer_settings s = run_writer_settings(run, 1);
    EXPECT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
    char name[KAV_NAME_MAX + 1];
    const kav_member_info m = member_info(run, in, out, name);
    EXPECT_EQ(kav_writer_begin(w, &m), KAV_S_OK);
    kav_header h = *kav_writer_header(w);
    kav_writer_free(w);
    return h;
}

// A member of one byte: a header and a single stored block, every byte known.
struct exact_case {
    const char *what;
    // The settings used in the tables: 0 (-F) drops the block sums, -1 (default) sums the original
    // data, 2 (-C -C) also asks for sums of the compressed data.
    int checksum;
    int crc32;
    int filter;
    // The whole flag word is compared, so a changed bit anywhere in it fails the test. In the
    // table, bit 0x800 is set in just the two rows that have a filter.
    uint32_t flags;
    uint32_t needed;
};

TEST_F(ContainerWrite, ExactBytesOfOneByteMember) {
    const exact_case cases[] = {
        {"default", -1, 0, 0, 0x0E300031, 0x0940},    {"-F", 0, 0, 0, 0x0E300030, 0x0940},
        {"-C -C", 2, 0, 0, 0x0E300033, 0x0940},       {"--crc32 -C -C --filter=4", 2, 1, 4, 0x0E301B30, 0x1001},
        {"--filter=1", -1, 0, 1, 0x0E300831, 0x0950},
    };
    for (const exact_case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        t->s.progname = "kavp";
        t->s.checksum = c.checksum;
        t->s.crc32 = c.crc32;
        t->s.filter = c.filter;
        bytes file = compress(bytes{'A'}, nullptr, 0x5F5E1000);

        bytes expect(KAV_MAGIC.begin(), KAV_MAGIC.end());
        bytes hdr;
        put_be(hdr, 0x1020, 2);
        put_be(hdr, 0x2020, 2);
        put_be(hdr, c.needed, 2);
        put_be(hdr, 1, 1);
        put_be(hdr, 5, 1);
        put_be(hdr, c.flags, 4);
        if (c.filter != 0) put_be(hdr, static_cast<uint32_t>(c.filter), 4);
        put_be(hdr, 0100644, 4);
        put_be(hdr, 0x5F5E1000, 4);
        put_be(hdr, 0, 4);
        put_be(hdr, 8, 1);
        for (char ch : std::string("data.txt")) hdr.push_back(static_cast<uint8_t>(ch));
        expect.insert(expect.end(), hdr.begin(), hdr.end());
        put_be(expect, c.crc32 ? ref_crc32(hdr) : ref_adler32(hdr), 4);
        // One byte never compresses: stored, without compressed-data sums.
        put_be(expect, 1, 4);
        put_be(expect, 1, 4);
        bytes one{'A'};
        if (c.checksum != 0) put_be(expect, c.crc32 ? ref_crc32(one) : ref_adler32(one), 4);
        expect.push_back('A');
        put_be(expect, 0, 4);
        EXPECT_EQ(file, expect);
    }
}

// The block stream for the sizes around a block boundary, for every checksum
// setting, with and without a filter.
struct layout_case {
    const char *what;
    int checksum;
    int crc32;
};

TEST_F(ContainerWrite, BlockRecordsFollowSizesAndChecksumSettings) {
    const layout_case settings[] = {
        {"-F", 0, 0}, {"default", -1, 0}, {"-C -C", 2, 0}, {"--crc32", -1, 1}, {"--crc32 -C -C", 2, 1}};
    const size_t sizes[] = {0, 1, 262144, 262145};
    for (const layout_case &s : settings) {
        for (int filter : {0, 3}) {
            for (size_t size : sizes) {
                SCOPED_TRACE(std::string(s.what) + " filter " + std::to_string(filter) + " size " +
                             std::to_string(size));
                fresh_run();
                t->s.progname = "kavp";
                t->s.checksum = s.checksum;
                t->s.crc32 = s.crc32;
                t->s.filter = filter;
                bytes data = text_bytes(size);
                bytes file = compress(data);
                parsed_member m = parse_member(file);
                ASSERT_TRUE(m.ok);
                EXPECT_EQ(m.end, file.size());
                bool sums = s.checksum != 0;
                EXPECT_EQ((m.flags & KAV_F_ADLER32_D) != 0, sums && !s.crc32);
                EXPECT_EQ((m.flags & KAV_F_CRC32_D) != 0, sums && s.crc32);
                EXPECT_EQ((m.flags & (KAV_F_ADLER32_P | KAV_F_CRC32_P)) != 0, s.checksum >= 2);
                EXPECT_EQ((m.flags & KAV_F_HEADER_CRC32) != 0, s.crc32 != 0);
                EXPECT_EQ(m.header_sum, s.crc32 ? ref_crc32(m.header_bytes) : ref_adler32(m.header_bytes));

                size_t expect_blocks = (size + KAV_BLOCK_SIZE - 1) / KAV_BLOCK_SIZE;
                ASSERT_EQ(m.blocks.size(), expect_blocks);
                size_t off = 0;
                for (const parsed_block &b : m.blocks) {
                    uint32_t want_u = static_cast<uint32_t>(std::min<size_t>(KAV_BLOCK_SIZE, size - off));
                    EXPECT_EQ(b.u, want_u);
                    EXPECT_LE(b.c, b.u);
                    const uint8_t *orig = data.data() + off;
                    // Block sums are over the data before filtering.
                    if (b.has_d1) {
                        EXPECT_EQ(b.d1, ref_adler32(orig, b.u));
                    }
                    if (b.has_d2) {
                        EXPECT_EQ(b.d2, ref_crc32(orig, b.u));
                    }
                    if (b.c < b.u) {
                        EXPECT_EQ(b.has_p1 || b.has_p2, s.checksum >= 2);
                        if (b.has_p1) {
                            EXPECT_EQ(b.p1, ref_adler32(b.data));
                        }
                        if (b.has_p2) {
                            EXPECT_EQ(b.p2, ref_crc32(b.data));
                        }
                    }
                    off += b.u;
                }
            }
        }
    }
}

TEST_F(ContainerWrite, IncompressibleBlocksAreStoredAsFilteredBytes) {
    for (int filter : {0, 1, 16}) {
        SCOPED_TRACE(filter);
        fresh_run();
        t->s.progname = "kavp";
        t->s.checksum = 2;
        t->s.filter = filter;
        bytes data = random_bytes(KAV_BLOCK_SIZE + 1000);
        bytes file = compress(data);
        parsed_member m = parse_member(file);
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(m.blocks.size(), 2u);
        size_t off = 0;
        for (const parsed_block &b : m.blocks) {
            EXPECT_EQ(b.c, b.u);
            EXPECT_FALSE(b.has_p1);
            bytes filtered(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + b.u));
            ASSERT_TRUE(kav1x::filter_apply(filtered.data(), b.u, static_cast<uint32_t>(filter),
                                            kav1x::filter_direction::encode));
            EXPECT_EQ(b.data, filtered);
            off += b.u;
        }
        // Only the block records and the end marker are added to the data.
        EXPECT_EQ(file.size(), m.header_end + data.size() + 2 * 12 + 4);
    }
}

TEST_F(ContainerWrite, HeaderFieldsFromInputAndOptions) {
    struct name_case {
        const char *what;
        int path;
        int stdin_input;
        const char *input;
        const char *stored;
        bool name_path;
    } cases[] = {
        {"base name", 0, 0, "sub/dir/file.txt", "file.txt", false},
        {"-P keeps a relative path", 1, 0, "sub/dir/file.txt", "sub/dir/file.txt", true},
        {"-P without a directory", 1, 0, "file.txt", "file.txt", false},
        {"standard input", 0, 1, "<stdin>", "", false},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        t->s.method = 1;
        t->s.level = 5;
        t->s.path = c.path;
        file_rec in{}, out{};
        in.fd = c.stdin_input ? STDIN_FILENO : 5;
        out.fd = STDOUT_FILENO;
        in.st.st_mode = S_IFREG | 0600;
        snprintf(in.name, sizeof in.name, "%s", c.input);
        kav_header h = header_init(t->s, &in, &out);
        EXPECT_STREQ(h.name, c.stored);
        EXPECT_EQ((h.flags & KAV_F_NAME_PATH) != 0, c.name_path);
        EXPECT_EQ(h.needed_version, c.name_path ? 0x1001u : 0x0940u);
        EXPECT_EQ((h.flags & KAV_F_SRC_STDIN) != 0, c.stdin_input != 0);
        EXPECT_NE(h.flags & KAV_F_DST_STDOUT, 0u);
    }

    // A base name of 256 characters is not stored.
    file_rec in{}, out{};
    fresh_run();
    default_records(t->s, in, out);
    std::string longname = "d/" + std::string(256, 'x');
    snprintf(in.name, sizeof in.name, "%s", longname.c_str());
    kav_header h = header_init(t->s, &in, &out);
    EXPECT_STREQ(h.name, "");
    EXPECT_EQ(h.mode, 0u);  // no mode stays 0

    // Several inputs into one stream carry KAV_F_PARTS.
    t->s.file = 0;
    t->s.num_files = 2;
    h = header_init(t->s, &in, &out);
    EXPECT_NE(h.flags & KAV_F_PARTS, 0u);
    t->s.file = 1;
    h = header_init(t->s, &in, &out);
    EXPECT_EQ(h.flags & KAV_F_PARTS, 0u);
}

TEST_F(ContainerWrite, StoredTimeWords) {
    struct time_case {
        int64_t t;
        uint32_t lo, hi;
    } cases[] = {
        {0, 0, 0},
        {1234567890, 1234567890, 0},
        {0x123456789A, 0x3456789A, 0x12},
        {-5, 0xFFFFFFFB, 0},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.t);
        file_rec in{}, out{};
        fresh_run();
        default_records(t->s, in, out);
        in.st.st_mtime = static_cast<time_t>(c.t);
        kav_header h = header_init(t->s, &in, &out);
        EXPECT_EQ(h.mtime_lo, c.lo);
        EXPECT_EQ(h.mtime_hi, c.hi);
    }
}

// The fast methods start every block from a cleared dictionary, so a block's bytes depend on
// that block alone, whatever came before it in the member or the run. Block 2 of this input
// ("qqqqabczabcd" after a block whose bytes 4..7 are "abcd") would find a match at distance 4
// through the entry block 1 left at offset 4, were the dictionary carried over.
TEST_F(ContainerWrite, FastMethodsStartEveryBlockFromAClearedDictionary) {
    bytes block1(KAV_BLOCK_SIZE, 0);
    memcpy(block1.data() + 4, "abcd", 4);
    bytes block2(42, 0);
    memcpy(block2.data(), "qqqqabczabcd", 12);
    bytes input = block1;
    input.insert(input.end(), block2.begin(), block2.end());

    const struct {
        int digit;
        int (*fn)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, void *);
    } cases[] = {{1, kav1x_1_15_compress}, {5, kav1x_1_compress}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.digit);
        std::vector<uint32_t> wrk(KAV1X_1_15_MEM_COMPRESS / 4, 0);
        auto run = [&](const bytes &in) {
            bytes out(in.size() + in.size() / 16 + 64 + 3);
            uint32_t n = 0;
            EXPECT_EQ(c.fn(in.data(), static_cast<uint32_t>(in.size()), out.data(), &n, wrk.data()), KAV_E_OK);
            out.resize(n);
            return out;
        };
        const bytes expect1 = run(block1);
        const bytes carried2 = run(block2);  // with what block 1 left
        std::fill(wrk.begin(), wrk.end(), 0);
        const bytes expect2 = run(block2);
        ASSERT_NE(carried2, expect2);  // the input tells the two apart

        fresh_run();
        t->s.progname = "kavp";
        ASSERT_EQ(set_method(t->s, 0, c.digit), 0);
        parsed_member m = parse_member(compress(input));
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(m.blocks.size(), 2u);
        EXPECT_EQ(m.blocks[0].data, expect1);
        EXPECT_EQ(m.blocks[1].data, expect2);

        // Two members in one run: the second file's member is that of the file compressed alone.
        fresh_run();
        t->s.progname = "kavp";
        ASSERT_EQ(set_method(t->s, 0, c.digit), 0);
        const bytes alone = compress(block2);
        fresh_run();
        t->s.progname = "kavp";
        ASSERT_EQ(set_method(t->s, 0, c.digit), 0);
        t->s.cmd = CMD_COMPRESS;
        ASSERT_TRUE(codec_enter(t->r));
        bytes members[2];
        const bytes *sources[2] = {&block1, &block2};
        for (int k = 0; k < 2; k++) {
            kav_header h{};
            open_input_file("data.txt", *sources[k]);
            t->r.fi.st.st_mode = S_IFREG | 0644;
            t->r.fi.st.st_mtime = 1234567890;
            open_output_file("data.txt.kav");
            ASSERT_TRUE(compress_member(t->r, &t->r.fi, &t->r.fo, &h));
            close_record(&t->r.fi);
            close_record(&t->r.fo);
            members[k] = read_file(path("data.txt.kav"));
        }
        codec_leave(t->r);
        EXPECT_EQ(members[1], alone);
        parsed_member second = parse_member(members[1]);
        ASSERT_TRUE(second.ok);
        ASSERT_EQ(second.blocks.size(), 1u);
        EXPECT_EQ(second.blocks[0].data, expect2);
    }
}

// The thorough method's output depends on the block alone: equal blocks give equal bytes.
TEST_F(ContainerWrite, ThoroughBlocksDoNotDependOnEarlierInput) {
    fresh_run();
    t->s.progname = "kavp";
    ASSERT_EQ(set_method(t->s, 0, 9), 0);
    bytes one = varied_text(KAV_BLOCK_SIZE, 11);
    bytes twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    parsed_member m = parse_member(compress(twice));
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.blocks.size(), 2u);
    ASSERT_LT(m.blocks[0].c, m.blocks[0].u);
    EXPECT_EQ(m.blocks[0].data, m.blocks[1].data);
}

TEST_F(ContainerWrite, ThoroughMethodAlwaysChecksumsAndRoundTrips) {
    fresh_run();
    t->s.progname = "kavp";
    t->s.checksum = 0;  // -F
    ASSERT_EQ(set_method(t->s, 0, 7), 0);
    bytes data = text_bytes(100000);
    bytes file = compress(data);
    parsed_member m = parse_member(file);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.method, 3u);
    EXPECT_EQ(m.level, 7u);
    EXPECT_NE(m.flags & KAV_F_ADLER32_D, 0u);
    ASSERT_EQ(m.blocks.size(), 1u);
    EXPECT_EQ(m.blocks[0].d1, ref_adler32(data));
    uint32_t n = m.blocks[0].u;
    bytes out(n);
    ASSERT_EQ(kav1x_decompress_safe(m.blocks[0].data.data(), m.blocks[0].c, out.data(), &n, nullptr), KAV_E_OK);
    EXPECT_EQ(out, data);
    // The block is the compressor's output as the optimizer rewrote it.
    std::vector<uint8_t> wrk(KAV1X_999_MEM_COMPRESS);
    bytes packed(data.size() + data.size() / 16 + 67), scratch = data;
    uint32_t c = 0;
    ASSERT_EQ(kav1x_999_compress_level(data.data(), static_cast<uint32_t>(data.size()), packed.data(), &c, wrk.data(),
                                       nullptr, 0, nullptr, 7),
              KAV_E_OK);
    uint32_t back = static_cast<uint32_t>(data.size());
    ASSERT_EQ(kav1x_optimize(packed.data(), c, scratch.data(), &back, nullptr), KAV_E_OK);
    packed.resize(c);
    EXPECT_EQ(m.blocks[0].data, packed);
}

TEST_F(ContainerWrite, ProgressLine) {
    struct progress_case {
        int verbose;
        int unlink;
        const char *expect;
    } cases[] = {
        {1, 0, ""},
        {2, 0, "compressing IN into OUT\n"},
        {2, 1, "replacing IN with OUT\n"},
    };
    for (const progress_case &c : cases) {
        fresh_run();
        t->s.progname = "kavp";
        t->s.verbose = c.verbose;
        t->s.unlink = c.unlink;
        FILE *info = tmpfile();
        ASSERT_NE(info, nullptr);
        t->r.info_stream = info;
        (void)compress(bytes{'x', 'y'});
        EXPECT_STREQ(t->r.msg_prefix, "");
        std::string expect = c.expect;
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"IN", path("data.txt")}, {"OUT", path("data.txt.kav")}}) {
            size_t at = expect.find(from);
            if (at != std::string::npos) expect.replace(at, from.size(), to);
        }
        rewind(info);
        char buf[2048] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, info);
        EXPECT_EQ(std::string(buf, n), expect);
        fclose(info);
        t->r.info_stream = stderr;
    }
}

using ContainerWriteDeathTest = ContainerTest;

// A read failure in the middle of the input stops the run; it never ends the
// member as if the input were complete.
TEST_F(ContainerWriteDeathTest, ReadFailureIsFatal) {
    EXPECT_EXIT(
        {
            t->s.cmd = CMD_COMPRESS;
            (void)set_method(t->s, 0, 3);
            set_record(&t->r.fi, open(dir.c_str(), O_RDONLY | O_DIRECTORY), "the-input");
            t->r.fi.st.st_mode = S_IFREG | 0644;
            open_output_file("x.kav");
            (void)codec_enter(t->r);
            kav_header h;
            (void)compress_member(t->r, &t->r.fi, &t->r.fo, &h);
            exit(0);
        },
        testing::ExitedWithCode(1), "^kavp: Is a directory: the-input\n$");
}

TEST_F(ContainerWriteDeathTest, WriteFailureIsFatal) {
    EXPECT_EXIT(
        {
            t->s.cmd = CMD_COMPRESS;
            (void)set_method(t->s, 0, 3);
            open_input_file("in.txt", bytes{'a'});
            write_file(path("ro"), bytes{});
            set_record(&t->r.fo, open(path("ro").c_str(), O_RDONLY), "the-output");
            (void)codec_enter(t->r);
            kav_header h;
            (void)compress_member(t->r, &t->r.fi, &t->r.fo, &h);
            exit(0);
        },
        testing::ExitedWithCode(1), "^kavp: Bad file descriptor: the-output\n$");
}

}  // namespace
