// Block records as the program writes and reads them, end to end: a block
// that compresses to exactly its own length is stored, the thorough
// method's blocks, which the optimizer rewrote, decode to their input, and a
// damaged or foreign block record is told apart at every limit of its checks,
// with its message, the exit status and whether the run goes on to the next file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container_bytes.h"
#include "kav1x.h"
#include "kav1x_999_model.h"
#include "kav1x_test_util.h"
#include "prng.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace {

namespace cb = container_bytes;
using compressor = int (*)(const uint8_t *, uint32_t, uint8_t *, uint32_t *, void *);

// Returns 0 when the compressor fails, which can never equal the fixture's length, so the caller's
// assertion catches it. The compressor is told no capacity for its output, so that buffer must
// have the worst-case size for the input.
[[nodiscard]] uint32_t compressed_len(compressor fn, uint32_t wrk_size, const std::string &in) {
    std::vector<uint8_t> wrk(wrk_size, 0);  // the program's work memory starts cleared
    std::vector<uint8_t> out(KAV1X_MAX_COMPRESSED_SIZE(in.size()));
    uint32_t len = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(in.data());
    if (fn(p, static_cast<uint32_t>(in.size()), out.data(), &len, wrk.data()) != KAV_E_OK) return 0;
    return len;
}

// Each test gets its own Blocks object and so a new scratch directory, which is why short names
// such as f cannot clash. The program runs inside that directory, hence the relative names in the
// arguments.
struct Blocks : ::testing::Test {
    scratch_dir dir;
    run_result kavp(const std::vector<std::string> &args) {
        return run_kavp(args, {.stdin_devnull = true, .cwd = dir.path});
    }
};

TEST_F(Blocks, ABlockAsLongCompressedAsStoredIsStoredAndReadBack) {
    const std::string fit = read_whole(std::string(KAVP_TEST_DATA) + "/compresses_to_own_length.bin");
    // read_whole returns an empty string when the file cannot be opened, so a missing fixture
    // stops the test here.
    ASSERT_EQ(fit.size(), 1410u);
    const struct {
        const char *level;
        compressor fn;
        uint32_t wrk_size;
        uint32_t method;
    } methods[] = {
        {"-5", kav1x_1_compress, KAV1X_1_MEM_COMPRESS, 1},
        {"-1", kav1x_1_15_compress, KAV1X_1_15_MEM_COMPRESS, 2},
    };
    for (const auto &m : methods) {
        SCOPED_TRACE(m.level);
        // The fixture stays what its name says, whatever becomes of the compressors.
        ASSERT_EQ(compressed_len(m.fn, m.wrk_size, fit), fit.size());
        for (const bool both_sums : {false, true}) {
            SCOPED_TRACE(both_sums ? "-C -C" : "default checksum");
            // Each round writes f again, because the round before it compressed the file and then
            // decoded over it.
            put_file(dir / "f", fit);
            std::vector<std::string> args = {m.level, "-f", "f"};
            if (both_sums) args.insert(args.begin(), {"-C", "-C"});
            EXPECT_EQ(kavp(args).status, 0);

            const cb::member mem = cb::parse(read_whole(dir / "f.kav"));
            ASSERT_TRUE(mem.ok);
            EXPECT_EQ(mem.method, m.method);
            EXPECT_EQ((mem.flags & cb::ADLER32_P) != 0, both_sums);
            ASSERT_EQ(mem.blocks.size(), 1u);
            // Equal lengths mark a stored record: 1410 bytes in and 1410 bytes kept, and the data
            // must be the input itself.
            EXPECT_EQ(mem.blocks[0].u, fit.size());
            EXPECT_EQ(mem.blocks[0].c, fit.size());
            EXPECT_EQ(mem.blocks[0].sums, 1) << "a stored block has no compressed-data checksum";
            EXPECT_TRUE(same_bytes(mem.blocks[0].data, fit));

            const run_result t = kavp({"-t", "f.kav"});
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, "testing f.kav OK\n");
            // Both passes decode the same f.kav, so it has to be still there after the first one.
            for (const bool unchecked : {false, true}) {
                SCOPED_TRACE(unchecked ? "-F" : "checked");
                const run_result d = kavp(unchecked ? std::vector<std::string>{"-d", "-F", "-f", "f.kav"}
                                                    : std::vector<std::string>{"-d", "-f", "f.kav"});
                EXPECT_EQ(d.status, 0);
                EXPECT_EQ(d.err, "");
                EXPECT_TRUE(same_bytes(read_whole(dir / "f"), fit));
            }
        }
    }
}

TEST_F(Blocks, ThoroughOptimizedBlocksOfAVariedFileReadBack) {
    const std::vector<uint8_t> corpus = make_corpus(300000, 21);
    const std::string data(corpus.begin(), corpus.end());
    put_file(dir / "v", data);
    EXPECT_EQ(kavp({"-9", "v"}).status, 0);
    const cb::member mem = cb::parse(read_whole(dir / "v.kav"));
    ASSERT_TRUE(mem.ok);
    // With two records the decoder has to carry on across a block boundary. Only the first is
    // required to shrink; the shorter rest may end up either way.
    ASSERT_EQ(mem.blocks.size(), 2u);
    EXPECT_LT(mem.blocks[0].c, mem.blocks[0].u) << "the first block is compressed";

    const run_result t = kavp({"-t", "v.kav"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "testing v.kav OK\n");
    // The decoded bytes come through standard output here, so they are compared with d.out, and v
    // on disk plays no part. Messages have their own pipe and cannot mix with the data.
    const run_result d = kavp({"-dc", "v.kav"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(same_bytes(d.out, data));
}

// Each thorough level digit compresses with its own level: the block the program stores is
// the model's stream of that level, rewritten by the library's optimizer.
TEST_F(Blocks, ThoroughLevelDigitsWriteTheirLevelsStreams) {
    const std::vector<uint8_t> corpus = make_corpus(200000, 22);
    const std::string data(corpus.begin(), corpus.end());
    put_file(dir / "v", data);
    std::vector<std::vector<uint8_t>> streams;
    for (const int level : {7, 8, 9}) {
        SCOPED_TRACE(level);
        std::vector<uint8_t> stream = kav1x_999_model::compress(corpus, level);
        std::vector<uint8_t> out(corpus.size());
        uint32_t n = static_cast<uint32_t>(corpus.size());
        ASSERT_EQ(kav1x_optimize(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), &n, nullptr),
                  KAV_E_OK);
        ASSERT_EQ(n, corpus.size());
        for (const auto &other : streams) ASSERT_NE(stream, other) << "the input tells the levels apart";
        streams.push_back(stream);

        ASSERT_EQ(kavp({"-" + std::to_string(level), "-f", "v"}).status, 0);
        const cb::member m = cb::parse(read_whole(dir / "v.kav"));
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.method, 3u);
        EXPECT_EQ(m.level, static_cast<uint32_t>(level));
        ASSERT_EQ(m.blocks.size(), 1u);
        EXPECT_TRUE(same_bytes(m.blocks[0].data, std::string(stream.begin(), stream.end())));
    }
}

// ---- how a bad block record is classified ----

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    cb::put_be(s, 0, v);
    return s;
}

uint32_t adler_of(const std::string &d) {
    return kav_adler32(1, reinterpret_cast<const uint8_t *>(d.data()), static_cast<uint32_t>(d.size()));
}

// What the reader makes of a member, and whether the run goes on to the next file.
enum class outcome { ok, error, fatal };

struct BlockChecks : Blocks {
    std::string header;  // a member header the program wrote, with Adler-32 of the data only

    void SetUp() override {
        put_file(dir / "good", "the next file of the run\n");
        ASSERT_EQ(kavp({"good"}).status, 0);
        put_file(dir / "bad", "b");
        ASSERT_EQ(kavp({"bad"}).status, 0);
        const std::string h = read_whole(dir / "bad.kav");
        const cb::member m = cb::parse(h);
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(m.flags & (cb::ADLER32_D | cb::ADLER32_P | cb::CRC32_D | cb::CRC32_P), cb::ADLER32_D);
        header = h.substr(0, m.sum_at + 4);
    }

    // Decompresses, tests and lists bad.kav and then good.kav, and checks what a user sees: the
    // message (none when `ok`), the exit status, the data, and whether good.kav was reached.
    // Listing reads every block record but not the data: damage there it does not see.
    void expect_read(const std::string &file, outcome what, const std::string &message, const std::string &data,
                     bool in_data = false) {
        put_file(dir / "bad.kav", file);
        const std::string diag = "kavp: bad.kav: " + message + "\n";
        const bool goes_on = what != outcome::fatal;

        std::filesystem::remove(dir / "bad");
        std::filesystem::remove(dir / "good");
        const run_result d = kavp({"-d", "bad.kav", "good.kav"});
        EXPECT_EQ(d.status, what == outcome::ok ? 0 : 1);
        EXPECT_EQ(d.err, what == outcome::ok ? "" : diag);
        if (what == outcome::ok) {
            EXPECT_TRUE(same_bytes(read_whole(dir / "bad"), data));
        }
        EXPECT_EQ(std::filesystem::exists(dir / "good"), goes_on) << "the next file is decompressed";

        const run_result t = kavp({"-t", "bad.kav", "good.kav"});
        EXPECT_EQ(t.status, what == outcome::ok ? 0 : 1);
        if (what == outcome::ok) {
            EXPECT_NE(t.err.find("testing bad.kav OK\n"), std::string::npos) << t.err;
        } else {
            EXPECT_NE(t.err.find(diag), std::string::npos) << t.err;
        }
        EXPECT_EQ(t.err.find("testing good.kav OK\n") != std::string::npos, goes_on) << t.err;

        const bool listed = what == outcome::ok || in_data;
        const run_result l = kavp({"-l", "bad.kav", "good.kav"});
        EXPECT_EQ(l.status, listed ? 0 : 1);
        EXPECT_EQ(l.err, listed ? "" : diag);
        EXPECT_EQ(l.out.find(" bad\n") != std::string::npos, listed) << l.out;
        EXPECT_EQ(l.out.find(" good\n") != std::string::npos, goes_on) << l.out;
    }
};

// Every limit of the block-record checks, met exactly and passed by one: the uncompressed
// length (0 ends the member, 0xFFFFFFFF marks a split file, above 0x4000000 the file is
// damaged, above a block of 256 KiB this program cannot hold it and stops the run) and the
// compressed length (0 or above the uncompressed length is damage, equal means stored).
TEST_F(BlockChecks, EveryLimitOfTheBlockRecordTellsItsOwnMessage) {
    prng r{17};
    std::string big(262144, '\0');
    for (char &c : big) c = static_cast<char>(r.next());
    const std::string eight(8, 'a');
    // 'a' in the start form, then a short match of 7 at distance 1: one byte short of stored.
    const std::string stream = {0x12, 'a', static_cast<char>(0xC0), 0x00, 0x11, 0x00, 0x00};
    ASSERT_EQ(stream.size(), eight.size() - 1);
    const std::string hundred(100, 'h');
    const std::string pad(24, '\0');  // what a reader that went on would read next

    auto lengths = [&](uint32_t u, uint32_t c) { return be32(u) + be32(c) + pad; };
    auto block = [&](const std::string &data, const std::string &stored) {
        return be32(static_cast<uint32_t>(data.size())) + be32(static_cast<uint32_t>(stored.size())) +
               be32(adler_of(data)) + stored;
    };
    const std::string bad_sum = be32(100) + be32(100) + be32(adler_of(hundred) ^ 1) + hundred;
    const std::string corrupted = "kavp file corrupted";
    const std::string too_large = "block size too small -- recompile kavp";
    const struct {
        const char *what;
        std::string records;  // followed by the end marker
        outcome result;
        std::string message;
        std::string data;
    } cases[] = {
        {"no block, only the end marker", "", outcome::ok, "", ""},
        {"uncompressed length 0xFFFFFFFF", lengths(0xFFFFFFFF, 1), outcome::error, "this file is a split kavp file",
         ""},
        {"uncompressed length 0xFFFFFFFE", lengths(0xFFFFFFFE, 1), outcome::error, corrupted, ""},
        {"uncompressed length 0x4000001", lengths(0x4000001, 1), outcome::error, corrupted, ""},
        {"uncompressed length 0x4000000", lengths(0x4000000, 1), outcome::fatal, too_large, ""},
        {"uncompressed length 0x40001", lengths(0x40001, 1), outcome::fatal, too_large, ""},
        {"uncompressed length 0x40001, compressed 0x40001", lengths(0x40001, 0x40001), outcome::fatal, too_large, ""},
        // The compressed length is checked before the size: damage, not a block too large.
        {"uncompressed length 0x4000000, compressed 0", lengths(0x4000000, 0), outcome::error, corrupted, ""},
        {"uncompressed length 0x40001, compressed 0x40002", lengths(0x40001, 0x40002), outcome::error, corrupted, ""},
        {"a stored block of exactly 256 KiB", block(big, big), outcome::ok, "", big},
        {"compressed length 0", lengths(100, 0), outcome::error, corrupted, ""},
        {"compressed length one above the uncompressed", lengths(100, 101), outcome::error, corrupted, ""},
        {"compressed length equal to the uncompressed: stored", block(hundred, hundred), outcome::ok, "", hundred},
        {"compressed length one below the uncompressed", block(eight, stream), outcome::ok, "", eight},
        {"a good block, then one too large", block(hundred, hundred) + lengths(0x40001, 1), outcome::fatal, too_large,
         ""},
        {"a good block, then a split marker", block(hundred, hundred) + lengths(0xFFFFFFFF, 1), outcome::error,
         "this file is a split kavp file", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_read(header + c.records + be32(0), c.result, c.message, c.data);
    }

    // The first bad block decides, however many blocks are read ahead on other threads: a
    // wrong checksum, then a block too large. Listing checks no data and so meets the second.
    put_file(dir / "bad.kav", header + bad_sum + lengths(0x40001, 1) + be32(0));
    std::filesystem::remove(dir / "bad");
    std::filesystem::remove(dir / "good");
    const run_result d = kavp({"-d", "bad.kav", "good.kav"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "kavp: bad.kav: Checksum error\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "good"));
    const run_result t = kavp({"-t", "bad.kav", "good.kav"});
    EXPECT_NE(t.err.find("kavp: bad.kav: Checksum error\n"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("testing good.kav OK\n"), std::string::npos) << t.err;
    const run_result l = kavp({"-l", "bad.kav", "good.kav"});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, "kavp: bad.kav: " + too_large + "\n");
    EXPECT_EQ(l.out.find(" good\n"), std::string::npos) << l.out;
}

// A block's data are checked against the checksums the member carries. A stored block has
// no compressed-data checksum of its own: with -C -C it is checked against its data
// checksum as compressed data, so damage to it is reported as damage to the file. In a
// filtered member a stored block holds the filtered bytes, which that checksum does not
// describe: it is checked after the filter is undone, as data.
TEST_F(BlockChecks, DamagedDataIsReportedByTheChecksumThatCoversIt) {
    prng r{5};
    std::string noise(3000, '\0');
    for (char &c : noise) c = static_cast<char>(r.next());
    std::string text;
    while (text.size() < 3000) text += "a line of text that packs well, ";
    const std::string packed_damage = "Checksum error (kavp file corrupted)";
    const struct {
        const char *what;
        std::vector<std::string> options;
        const std::string &data;
        bool stored;
        bool damage;
        outcome result;
        std::string message;
    } cases[] = {
        {"-C -C, stored, intact", {"-C", "-C"}, noise, true, false, outcome::ok, ""},
        {"-C -C, stored, damaged", {"-C", "-C"}, noise, true, true, outcome::error, packed_damage},
        {"--crc32 -C -C, stored, intact", {"--crc32", "-C", "-C"}, noise, true, false, outcome::ok, ""},
        {"--crc32 -C -C, stored, damaged", {"--crc32", "-C", "-C"}, noise, true, true, outcome::error, packed_damage},
        {"-C -C, compressed, damaged", {"-C", "-C"}, text, false, true, outcome::error, packed_damage},
        {"data checksum only, stored, damaged", {}, noise, true, true, outcome::error, "Checksum error"},
        {"--crc32, stored, damaged", {"--crc32"}, noise, true, true, outcome::error, "Checksum error"},
        {"filtered, -C -C, stored, intact", {"--filter=1", "-C", "-C"}, noise, true, false, outcome::ok, ""},
        {"filtered, -C -C, stored, damaged",
         {"--filter=1", "-C", "-C"},
         noise,
         true,
         true,
         outcome::error,
         "Checksum error"},
        {"filtered, --crc32 -C -C, stored, damaged",
         {"--filter=2", "--crc32", "-C", "-C"},
         noise,
         true,
         true,
         outcome::error,
         "Checksum error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(dir / "bad", c.data);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-f", "bad"});
        ASSERT_EQ(kavp(args).status, 0);
        std::string file = read_whole(dir / "bad.kav");
        const cb::member m = cb::parse(file);
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(m.blocks.size(), 1u);
        ASSERT_EQ(m.blocks[0].c == m.blocks[0].u, c.stored);
        // The last but tenth byte of the block's data, just before the end marker.
        if (c.damage) file[m.end - 4 - 10] ^= 0x20;
        expect_read(file, c.result, c.message, c.data, true);
    }

    // With -F no block checksum is read: damaged stored data comes out as it is.
    put_file(dir / "bad", noise);
    ASSERT_EQ(kavp({"-C", "-C", "-f", "bad"}).status, 0);
    std::string file = read_whole(dir / "bad.kav");
    file[file.size() - 4 - 10] ^= 0x20;
    put_file(dir / "bad.kav", file);
    const run_result d = kavp({"-d", "-F", "-f", "bad.kav"});
    EXPECT_EQ(d.status, 0) << d.err;
    std::string damaged = noise;
    damaged[damaged.size() - 10] ^= 0x20;
    EXPECT_TRUE(same_bytes(read_whole(dir / "bad"), damaged));
}

}  // namespace
