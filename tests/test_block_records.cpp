// Block records as the program writes and reads them, end to end: a block
// that compresses to exactly its own length is stored, and the thorough
// method's blocks, which the optimizer rewrote, decode to their input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_bytes.h"
#include "kav1x.h"
#include "kav1x_test_util.h"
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

}  // namespace
