// The read side of the container: round trips through the file records,
// signature and header refusals, block errors, trailing data, stepping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "block_job.h"
#include "cli/codec.h"
#include "cli/member.h"
#include "container_format.h"
#include "container_support.h"
#include "kav1x.h"

namespace {

using ContainerRead = ContainerTest;

// ---- round trips ----

struct setting {
    const char *what;
    int checksum;
    int safe;  // decoded as without -F: checksums verified, with the checking decoder
    int crc32;
};
// The last row pairs a file written with checksum level 2 with the decoder choice of -F, so a file
// rich in checksums also passes through the fast decoder.
constexpr setting SETTINGS[] = {
    {"-F", 0, 0, 0},       {"default", -1, 1, 0},      {"-C -C", 2, 1, 0},
    {"--crc32", -1, 1, 1}, {"--crc32 -C -C", 2, 1, 1}, {"-C -C with -F decoding", 2, 0, 0},
};

TEST_F(ContainerRead, RoundTripEverySettingSizeAndFilter) {
    struct data_case {
        const char *what;
        bytes data;
    } inputs[] = {
        {"empty", {}},
        {"one byte", {'z'}},
        {"one block", text_bytes(KAV_BLOCK_SIZE)},
        {"one block and a byte", text_bytes(KAV_BLOCK_SIZE + 1)},
        {"incompressible", random_bytes(KAV_BLOCK_SIZE + 1)},
    };
    for (const setting &s : SETTINGS) {
        for (int filter : {0, 2}) {
            for (const data_case &d : inputs) {
                SCOPED_TRACE(std::string(s.what) + ", filter " + std::to_string(filter) + ", " + d.what);
                fresh_run();
                t->s.progname = "kavp";
                t->s.checksum = s.checksum;
                t->s.crc32 = s.crc32;
                t->s.filter = filter;
                bytes file = compress(d.data);

                if (!s.safe) t->s.checksum = 0;
                read_result r = read_back(file, CMD_DECOMPRESS);
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.members, 1);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, d.data);
                EXPECT_EQ(r.h.filter, static_cast<uint32_t>(filter));

                // Testing always verifies with the safe decoder.
                t->s.checksum = 1;
                t->s.verbose = 0;
                r = read_back(file, CMD_TEST);
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

TEST_F(ContainerRead, TwoMembersAndTestProgressLine) {
    bytes a = text_bytes(5000, 1), b = random_bytes(3000, 2);
    bytes file = compress(a);
    bytes second = compress(b);
    file.insert(file.end(), second.begin(), second.end());

    read_result r = read_back(file, CMD_DECOMPRESS);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.members, 2);
    EXPECT_EQ(r.magic, -1);
    EXPECT_EQ(r.err, "");
    bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(r.out, both);

    t->s.checksum = 1;
    r = read_back(file, CMD_TEST);
    std::string name = path("in.kav");
    EXPECT_EQ(r.err, "testing " + name + " OK\ntesting " + name + " OK\n");
}

TEST_F(ContainerRead, TestProgressLineByVerbosity) {
    bytes file = compress(text_bytes(2000, 3));
    std::string name = path("in.kav");
    struct verbosity_case {
        int verbose;
        std::string err;
    } cases[] = {
        {0, ""},
        {1, "testing " + name + " OK\n"},
        {2, "testing " + name + " OK\n"},
        {3, "testing " + name + " [in.bin] OK\n"},
    };
    for (const verbosity_case &c : cases) {
        SCOPED_TRACE(c.verbose);
        t->s.verbose = c.verbose;
        t->s.checksum = 1;
        set_record(&t->r.fo, -1, "in.bin");
        read_result r = read_back(file, CMD_TEST);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.err, c.err);
    }
}

// ---- signatures ----

TEST(MagicDiagnose, EveryCode) {
    struct magic_case {
        const char *what;
        int index;  // first byte replaced, -1 for none
        std::vector<uint8_t> with;
        int code;
    } cases[] = {
        {"intact", -1, {}, 0},
        {"letters", 1, {'k'}, 1},
        {"zero byte", 4, {1}, 1},
        {"Mac -> UNIX", 5, {0x0A, 0x0A, 0x1A, 0x0A}, 7},
        {"DOS -> UNIX, LF LF", 5, {0x0A, 0x0A, 0x0B, 0x0A}, 4},
        {"DOS -> UNIX", 5, {0x0A, 0x1A, 0x0A, 0x10}, 4},
        {"DOS EOF", 5, {0x0D, 0x0A, 0x0A, 0x10}, 10},
        {"end of line", 5, {0x0D, 0x0A, 0x0D, 0x0A}, 9},
        {"UNIX -> DOS", 5, {0x0D, 0x0A, 0x1A, 0x0D}, 8},
        {"UNIX -> DOS, CR CR", 5, {0x0D, 0x0D, 0x0A, 0x1A}, 8},
        {"UNIX -> Mac", 5, {0x0D, 0x0D, 0x1A, 0x0D}, 6},
        {"DOS -> Mac", 5, {0x0D, 0x1A, 0x0A, 0x10}, 5},
        {"7-bit channel", 0, {0x09}, 11},
        {"first byte", 0, {0x88}, 12},
        {"EOF byte replaced", 7, {0x1B}, 9},
        {"last byte", 8, {0x0B}, 12},
        {"7-bit but tail damaged", 0, {0x09, 'K', 'A', 'V', 0, 0x0D, 0x0A, 0x1A, 0x0B}, 12},
    };
    for (const magic_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint8_t, 9> m = KAV_MAGIC;
        for (size_t i = 0; i < c.with.size(); i++) m[static_cast<size_t>(c.index) + i] = c.with[i];
        EXPECT_EQ(kav1x::magic_diagnose(m.data()), c.code);
    }
}

// An empty file is an error here, unlike the end of input after a complete member, which gives
// magic -1. The second case is the right signature cut to eight of its nine bytes, and the third
// has lost its CR, so the version bytes 0x10 0x20 follow one place early.
TEST_F(ContainerRead, DamagedSignatureIsReported) {
    struct sig_case {
        bytes file;
        const char *message;
    } cases[] = {
        {{}, "not a kavp file"},
        {{0x89, 'K', 'A', 'V', 0, 0x0D, 0x0A, 0x1A}, "not a kavp file"},
        {{0x89, 'K', 'A', 'V', 0, 0x0A, 0x1A, 0x0A, 0x10, 0x20}, "header corrupted (DOS -> UNIX conversion ?)"},
        {{0x09, 'K', 'A', 'V', 0, 0x0D, 0x0A, 0x1A, 0x0A}, "header corrupted (transmitted through a 7-bit channel ?)"},
    };
    for (const sig_case &c : cases) {
        SCOPED_TRACE(c.message);
        read_result r = read_back(c.file, CMD_DECOMPRESS);
        EXPECT_FALSE(r.ok);
        EXPECT_GT(r.magic, 0);
        EXPECT_EQ(r.err, "kavp: " + path("in.kav") + ": " + c.message + "\n");
    }
}

TEST_F(ContainerRead, TrailingBytesAfterAMember) {
    bytes member = compress(text_bytes(1000));
    std::string warn = "kavp: " + path("in.kav") + ": warning: ";
    std::string progress = "decompressing " + path("in.kav") + " into " + path("out.bin") + "\n";
    struct tail_case {
        const char *what;
        bytes tail;
        int verbose;
        std::string err;
    } cases[] = {
        {"zero bytes", bytes(100, 0), 1, ""},
        {"zero bytes, -v", bytes(100, 0), 2, progress + warn + "ignoring trailing zero bytes in kavp file\n"},
        {"few zero bytes, -v", bytes(5, 0), 2, progress + warn + "ignoring trailing zero bytes in kavp file\n"},
        {"zeros then garbage",
         [] {
             bytes t(41, 0);  // 40 zero bytes, then one that is not
             t[40] = 7;
             return t;
         }(),
         1, warn + "ignoring trailing garbage in kavp file\n"},
        {"garbage", {'j', 'u', 'n', 'k'}, 1, warn + "ignoring trailing garbage in kavp file\n"},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.what);
        t->s.verbose = c.verbose;
        bytes file = member;
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        read_result r = read_back(file, CMD_DECOMPRESS);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.members, 1);
        EXPECT_EQ(r.magic, -1);
        EXPECT_EQ(r.err, c.err);
    }

    // A damaged second signature is an error, not trailing data.
    bytes file = member;
    file.insert(file.end(), {0x89, 'K', 'A', 'V', 0, 0x0D, 0x0D, 0x1A, 0x0D});
    read_result r = read_back(file, CMD_DECOMPRESS);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.magic, 6);
    EXPECT_EQ(r.err, "kavp: " + path("in.kav") + ": header corrupted (UNIX -> Mac conversion ?)\n");
}

// ---- headers built by hand ----

struct header_fields {
    // The defaults describe a header that the reader accepts, so a test changes just the field it
    // is about and any refusal can be put down to that change.
    uint32_t writer = 0x1020, library = 0x2020, needed = 0x0940;
    uint32_t method = 1, level = 5, flags = 0x0E300031, filter = 0;
    uint32_t mode = 0100644, mtime_lo = 1000, mtime_hi = 0;
    std::string name = "a.txt";
    // Adds 1 to the correct header checksum, so the fields themselves stay valid and the checksum
    // is the sole fault.
    bool bad_sum = false;
    bytes extra{};
    bool bad_extra_sum = false;
};

bytes build_header(const header_fields &s) {
    bytes f(KAV_MAGIC.begin(), KAV_MAGIC.end());
    bytes h;
    put_be(h, s.writer, 2);
    put_be(h, s.library, 2);
    if (s.writer >= 0x0940) put_be(h, s.needed, 2);
    put_be(h, s.method, 1);
    if (s.writer >= 0x0940) put_be(h, s.level, 1);
    put_be(h, s.flags, 4);
    if (s.flags & KAV_F_FILTER_FIELD) put_be(h, s.filter, 4);
    put_be(h, s.mode, 4);
    put_be(h, s.mtime_lo, 4);
    if (s.writer >= 0x0940) put_be(h, s.mtime_hi, 4);
    put_be(h, static_cast<uint32_t>(s.name.size()), 1);
    h.insert(h.end(), s.name.begin(), s.name.end());
    bool crc = (s.flags & KAV_F_HEADER_CRC32) != 0;
    f.insert(f.end(), h.begin(), h.end());
    put_be(f, (crc ? ref_crc32(h) : ref_adler32(h)) + (s.bad_sum ? 1 : 0), 4);
    if (s.flags & KAV_F_EXTRA_FIELD) {
        bytes e;
        put_be(e, static_cast<uint32_t>(s.extra.size()), 4);
        e.insert(e.end(), s.extra.begin(), s.extra.end());
        f.insert(f.end(), e.begin(), e.end());
        put_be(f, (crc ? ref_crc32(e) : ref_adler32(e)) + (s.bad_extra_sum ? 1 : 0), 4);
    }
    return f;
}

// A stored block of `data` with the checksum fields `flags` asks for.
bytes stored_block(const bytes &data, uint32_t flags, uint32_t adler_delta = 0) {
    bytes b;
    put_be(b, static_cast<uint32_t>(data.size()), 4);
    put_be(b, static_cast<uint32_t>(data.size()), 4);
    if (flags & KAV_F_ADLER32_D) put_be(b, ref_adler32(data) + adler_delta, 4);
    if (flags & KAV_F_CRC32_D) put_be(b, ref_crc32(data), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bytes member_of(const header_fields &s, const bytes &blocks) {
    bytes f = build_header(s);
    f.insert(f.end(), blocks.begin(), blocks.end());
    // An uncompressed length of zero ends the member. With no blocks at all this gives a valid
    // empty member.
    put_be(f, 0, 4);
    return f;
}

TEST_F(ContainerRead, HeaderRefusals) {
    struct refusal {
        const char *what;
        void (*change)(header_fields &);
        int code;
    } cases[] = {
        {"checksum", [](header_fields &s) { s.bad_sum = true; }, 2},
        {"crc32 checksum", [](header_fields &s) { s.flags = 0x0E301130, s.bad_sum = true; }, 2},
        {"writer version", [](header_fields &s) { s.writer = 0x08FF; }, 3},
        {"needed version low", [](header_fields &s) { s.needed = 0x08FF; }, 3},
        {"needed version high", [](header_fields &s) { s.needed = 0x1021; }, 16},
        {"method 0", [](header_fields &s) { s.method = 0; }, 14},
        {"method 4", [](header_fields &s) { s.method = 4; }, 14},
        {"level 10", [](header_fields &s) { s.level = 10; }, 15},
        {"reserved flag", [](header_fields &s) { s.flags |= 0x00004000; }, 13},
        {"adler32 of compressed data alone", [](header_fields &s) { s.flags = 0x0E300032; }, 3},
        {"crc32 of compressed data alone", [](header_fields &s) { s.flags = 0x0E300231; }, 3},
        {"extra field checksum",
         [](header_fields &s) {
             s.flags |= KAV_F_EXTRA_FIELD;
             s.extra = {1, 2, 3};
             s.bad_extra_sum = true;
         },
         3},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        header_fields s;
        c.change(s);
        read_result r = read_back(member_of(s, {}), CMD_DECOMPRESS);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.members, 0);
        EXPECT_EQ(r.err, "kavp: " + path("in.kav") + ": " + kav_status_message(-c.code) + "\n");
        // Nothing of the refused member reaches the output.
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(ContainerRead, HeadersThatAreAccepted) {
    bytes data = {'o', 'k', '!'};
    std::string name = "kavp: " + path("in.kav") + ": ";
    std::string progress = "decompressing " + path("in.kav") + " into " + path("out.bin") + "\n";
    struct accepted {
        const char *what;
        void (*change)(header_fields &);
        int verbose;
        int force;
        std::string err;
        uint8_t level;
    } cases[] = {
        {"plain", [](header_fields &) {}, 1, 0, "", 5},
        {"old writer without version, level and high time",
         [](header_fields &s) {
             s.writer = 0x0930;
             s.level = 0;
         },
         1, 0, "", 3},
        {"extra field",
         [](header_fields &s) {
             s.flags |= KAV_F_EXTRA_FIELD, s.extra = {9, 8, 7, 6};
         },
         1, 0, "", 5},
        {"extra field, -v", [](header_fields &s) { s.flags |= KAV_F_EXTRA_FIELD, s.extra = {9}; }, 2, 0,
         name + "ignoring extra field\n" + progress, 5},
        {"reserved flag with -f -f", [](header_fields &s) { s.flags |= 0x00004000; }, 1, 2,
         name + "unknown header flags -- get a newer version of kavp\n", 5},
        {"crc32 header", [](header_fields &s) { s.flags = 0x0E301130; }, 1, 0, "", 5},
    };
    for (const accepted &c : cases) {
        SCOPED_TRACE(c.what);
        header_fields s;
        c.change(s);
        t->s.verbose = c.verbose;
        t->s.force = c.force;
        read_result r = read_back(member_of(s, stored_block(data, s.flags)), CMD_DECOMPRESS);
        EXPECT_EQ(r.members, 1);
        EXPECT_EQ(r.out, data);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.h.level, c.level);
        EXPECT_STREQ(r.h.name, "a.txt");
    }

    // Standard input as the source: the stored mode is ignored.
    header_fields s;
    s.flags |= KAV_F_SRC_STDIN;
    read_result r = read_back(member_of(s, {}), CMD_DECOMPRESS);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.h.mode, 0u);
}

// ---- block errors ----

TEST_F(ContainerRead, BlockErrors) {
    bytes text = text_bytes(20000);
    // A real compressed block, to damage.
    t->s.checksum = 2;
    parsed_member good = parse_member(compress(text));
    ASSERT_TRUE(good.ok);
    ASSERT_EQ(good.blocks.size(), 1u);
    const parsed_block &gb = good.blocks[0];
    ASSERT_LT(gb.c, gb.u);

    auto compressed_block = [&](bool with_p, size_t flip) {
        bytes b;
        put_be(b, gb.u, 4);
        put_be(b, gb.c, 4);
        put_be(b, gb.d1, 4);
        if (with_p) put_be(b, gb.p1, 4);
        size_t at = b.size();
        b.insert(b.end(), gb.data.begin(), gb.data.end());
        if (flip != SIZE_MAX) b[at + flip] ^= 0x40;
        return b;
    };
    auto lengths = [](uint32_t u, uint32_t c) {
        bytes b;
        put_be(b, u, 4);
        put_be(b, c, 4);
        put_be(b, 0, 4);
        b.insert(b.end(), 16, 0);
        return b;
    };
    bytes end_only_stream = {0x11, 0x00, 0x00};  // a valid stream of no bytes
    bytes violation;
    put_be(violation, 10, 4);
    put_be(violation, 3, 4);
    put_be(violation, 0, 4);
    violation.insert(violation.end(), end_only_stream.begin(), end_only_stream.end());

    struct block_case {
        const char *what;
        uint32_t flags;
        bytes blocks;
        int checksum;
        const char *message;  // null: no error
    } cases[] = {
        {"split marker", 0x0E300031, lengths(0xFFFFFFFF, 1), -1, "this file is a split kavp file"},
        {"uncompressed length too large", 0x0E300031, lengths(0x4000001, 1), -1, "kavp file corrupted"},
        {"compressed length 0", 0x0E300031, lengths(100, 0), -1, "kavp file corrupted"},
        {"compressed longer than uncompressed", 0x0E300031, lengths(100, 101), -1, "kavp file corrupted"},
        {"stored data checksum", 0x0E300031, stored_block(text, 0x0E300031, 1), -1, "Checksum error"},
        {"stored data checksum, -F", 0x0E300031, stored_block(text, 0x0E300031, 1), 0, nullptr},
        {"compressed data checksum", 0x0E300033, compressed_block(true, gb.c / 2), -1,
         "Checksum error (kavp file corrupted)"},
        {"intact compressed block", 0x0E300033, compressed_block(true, SIZE_MAX), -1, nullptr},
        {"stream that yields too few bytes", 0x0E300030, violation, -1, "Compressed data violation"},
        {"stream that yields too few bytes, -F", 0x0E300030, violation, 0, "Compressed data violation"},
    };
    // Without -F the checking decoder decodes, with -F (checksum 0) the guarded fast one.
    for (const block_case &c : cases) {
        {
            SCOPED_TRACE(c.what);
            t->s.checksum = c.checksum;
            header_fields s;
            s.flags = c.flags;
            read_result r = read_back(member_of(s, c.blocks), CMD_DECOMPRESS);
            if (c.message == nullptr) {
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.err, "kavp: " + path("in.kav") + ": " + c.message + "\n");
            }
        }
    }
}

TEST_F(ContainerRead, TestCommandReportsFailedMember) {
    header_fields s;
    t->s.checksum = 1;
    read_result r = read_back(member_of(s, stored_block({'q'}, s.flags, 1)), CMD_TEST);
    std::string name = path("in.kav");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "testing " + name + "\nkavp: " + name + ": Checksum error\n FAILED\n");
}

// A stored block of a filtered member holds filtered bytes: its data are
// verified after the inverse filter, and damage there is still found.
TEST_F(ContainerRead, FilteredStoredBlocksAreVerifiedAfterTheFilter) {
    t->s.checksum = 2;
    t->s.filter = 5;
    bytes data = random_bytes(70000, 3);
    bytes file = compress(data);
    parsed_member m = parse_member(file);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.blocks.size(), 1u);
    ASSERT_EQ(m.blocks[0].c, m.blocks[0].u);

    read_result r = read_back(file, CMD_DECOMPRESS);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, data);

    file[file.size() - 4 - 100] ^= 1;
    r = read_back(file, CMD_DECOMPRESS);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "kavp: " + path("in.kav") + ": Checksum error\n");
}

// Damaged compressed data never makes a decoder write outside a block's buffers, with
// checksums verified (the checking decoder) or not (the guarded fast one): the slack around
// the usable ranges stays as it was.
TEST_F(ContainerRead, DamagedBlocksStayInsideTheBuffer) {
    t->s.checksum = 0;
    bytes data = text_bytes(30000, 5);
    bytes file = compress(data);
    parsed_member m = parse_member(file);
    ASSERT_TRUE(m.ok);
    const parsed_block &b = m.blocks[0];
    ASSERT_LT(b.c, b.u);

    constexpr size_t SLACK = 4096;
    bytes in_mem(KAV_BLOCK_SIZE + 2 * SLACK, 0xA5), out_mem(KAV_MAX_PACKED_BLOCK + 2 * SLACK, 0xA5);
    auto slack_intact = [&] {
        for (const bytes *mem : {&in_mem, &out_mem}) {
            for (size_t i = 0; i < SLACK; i++)
                if ((*mem)[i] != 0xA5 || (*mem)[mem->size() - 1 - i] != 0xA5) return false;
        }
        return true;
    };

    int failures = 0;
    for (bool verify : {true, false}) {
        const kav1x::block_codec k{KAV_METHOD_1, 5, 0, KAV_F_ADLER32_D, verify};
        for (size_t i = 0; i < b.c; i += 37) {
            kav1x::block_job j{};
            j.in = in_mem.data() + SLACK;
            j.in_cap = KAV_BLOCK_SIZE;
            j.out = out_mem.data() + SLACK;
            j.out_cap = KAV_MAX_PACKED_BLOCK;
            j.u = b.u;
            j.c = b.c;
            j.d1 = b.d1;
            memcpy(j.in, b.data.data(), b.c);
            j.in[i] ^= static_cast<uint8_t>(0x5A + i);
            if (kav1x::decode_block(&j, k) != KAV_S_OK) failures++;
            ASSERT_TRUE(slack_intact()) << "offset " << i;
        }
    }
    EXPECT_GT(failures, 0);
}

// ---- stepping over blocks for the listings ----

TEST_F(ContainerRead, ListingStepsOverBlocks) {
    bytes data = text_bytes(KAV_BLOCK_SIZE + 5000);
    bytes file = compress(data);
    parsed_member m = parse_member(file);
    ASSERT_TRUE(m.ok);
    uint64_t compressed = 0;
    for (const parsed_block &b : m.blocks) compressed += b.c;

    for (bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "standard input" : "file");
        t->s.cmd = CMD_LIST;
        t->s.verbose = 0;
        ASSERT_TRUE(codec_enter(t->r));
        open_input_file("in.kav", file);
        int saved = -1;
        if (from_stdin) {
            saved = dup(STDIN_FILENO);
            dup2(t->r.fi.fd, STDIN_FILENO);
            close(t->r.fi.fd);
            t->r.fi.fd = STDIN_FILENO;
        }
        kav_header h;
        const uint64_t read_before = bytes_read_by_process();
        begin_container(t->r, &t->r.fi);
        ASSERT_EQ(magic_check(t->r, &t->r.fi), 0);
        ASSERT_TRUE(header_check(t->r, &t->r.fi, &h));
        stderr_capture listing{STDOUT_FILENO};
        listing.begin();
        EXPECT_TRUE(decompress_member(t->r, &t->r.fi, &t->r.fo, &h, false));
        const uint64_t read = bytes_read_by_process() - read_before;
        const std::string line = listing.end();
        EXPECT_NE(line.find(" " + std::to_string(compressed) + " "), std::string::npos) << line;
        EXPECT_NE(line.find(" " + std::to_string(data.size()) + " "), std::string::npos) << line;
        EXPECT_EQ(t->r.fo.member_bytes, data.size());
        EXPECT_EQ(t->r.fi.member_bytes, compressed);
        // A file is passed over by seeking, standard input by reading.
        EXPECT_EQ(read, from_stdin ? file.size() : file.size() - compressed);
        EXPECT_EQ(lseek(t->r.fi.fd, 0, SEEK_CUR), static_cast<off_t>(file.size()));
        if (from_stdin) {
            dup2(saved, STDIN_FILENO);
            close(saved);
            t->r.fi.fd = -1;
        }
        codec_leave(t->r);
    }
}

TEST_F(ContainerRead, SkippedMemberMessage) {
    bytes file = compress(text_bytes(100));
    t->s.cmd = CMD_DECOMPRESS;
    ASSERT_TRUE(codec_enter(t->r));
    open_input_file("in.kav", file);
    snprintf(t->r.fo.name, sizeof t->r.fo.name, "out.txt");
    kav_header h;
    begin_container(t->r, &t->r.fi);
    ASSERT_EQ(magic_check(t->r, &t->r.fi), 0);
    ASSERT_TRUE(header_check(t->r, &t->r.fi, &h));
    FILE *info = tmpfile();
    t->r.info_stream = info;
    EXPECT_TRUE(decompress_member(t->r, &t->r.fi, &t->r.fo, &h, true));
    EXPECT_EQ(t->r.fo.member_bytes, 100u);
    rewind(info);
    char buf[2048] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, info);
    EXPECT_EQ(std::string(buf, n), "skipping " + path("in.kav") + " [out.txt]\n");
    t->r.info_stream = stderr;
    fclose(info);
}

// ---- fatal block errors ----

using ContainerReadDeathTest = ContainerTest;

TEST_F(ContainerReadDeathTest, FatalBlockErrors) {
    header_fields s;
    bytes too_long;
    put_be(too_long, 0x40001, 4);
    put_be(too_long, 1, 4);
    header_fields filtered;
    filtered.flags |= KAV_F_FILTER_FIELD;
    filtered.filter = 17;
    bytes truncated = stored_block(text_bytes(100), s.flags);
    truncated.resize(truncated.size() - 10);
    struct fatal_case {
        const char *what;
        bytes file;
        const char *pattern;
    } cases[] = {
        {"block longer than a buffer", member_of(s, too_long),
         "kavp: .*in.kav: block size too small -- recompile kavp\n$"},
        {"filter 17", member_of(filtered, stored_block({1, 2, 3}, s.flags)), "kavp: <unknown>: Invalid filter\n$"},
        {"truncated block", build_header(s), "kavp: unexpected end of file: .*in.kav\n$"},
        {"truncated block data",
         [&] {
             bytes f = build_header(s);
             f.insert(f.end(), truncated.begin(), truncated.end());
             return f;
         }(),
         "kavp: unexpected end of file: .*in.kav\n$"},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                (void)read_back(c.file, CMD_TEST, false);
                exit(0);
            },
            testing::ExitedWithCode(1), c.pattern);
    }
}

}  // namespace
