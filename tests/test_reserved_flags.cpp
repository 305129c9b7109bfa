// A member whose header sets a flag this format version does not define, end
// to end: one -f does not let it through, two read it all the same, for
// decompressing and for testing alike; the refusal is printed either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_bytes.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace {

namespace cb = container_bytes;

TEST(ReservedFlags, OneForceRefusesTheMemberTwoReadIt) {
    scratch_dir dir;
    auto kavp = [&](const std::vector<std::string> &args) {
        return run_kavp(args, {.stdin_devnull = true, .cwd = dir.path});
    };
    std::string data;
    for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + "\n";
    put_file(dir / "x", data);
    ASSERT_EQ(kavp({"x"}).status, 0);
    const std::string packed = read_whole(dir / "x.kav");
    std::filesystem::remove(dir / "x");

    const std::string refusal = "kavp: x.kav: unknown header flags -- get a newer version of kavp\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
        bool writes;  // x is decompressed
    } cases[] = {
        {{"-d", "-f"}, refusal, false},
        {{"-d", "-f", "-f"}, refusal, true},
        {{"-t", "-f"}, refusal, false},
        {{"-t", "-f", "-f"}, refusal + "testing x.kav OK\n", false},
    };
    for (uint32_t bit = 0x4000; bit & cb::RESERVED_MASK; bit <<= 1) {
        std::string flagged = packed;
        cb::put_be(flagged, cb::FLAGS_AT, cb::be(packed, cb::FLAGS_AT, 4) | bit);
        cb::reseal_header(flagged);
        put_file(dir / "x.kav", flagged);
        for (const auto &c : cases) {
            std::vector<std::string> args = c.args;
            args.push_back("x.kav");
            SCOPED_TRACE(::testing::Message() << "flag 0x" << std::hex << bit << ", " << c.args[0] << " with "
                                              << c.args.size() - 1 << " -f");
            const run_result r = kavp(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
            if (c.writes) {
                EXPECT_TRUE(same_bytes(read_whole(dir / "x"), data));
            } else {
                EXPECT_FALSE(std::filesystem::exists(dir / "x"));
            }
            std::filesystem::remove(dir / "x");
        }
    }
}

}  // namespace
