// Which outputs of a decompressing run take the stored time and mode, end to
// end: never a file that was not written (an existing output left alone), and
// a single -o output only when its input held exactly one member.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "container_bytes.h"
#include "run_kavp.h"
#include "scratch_files.h"

namespace {

namespace cb = container_bytes;

constexpr file_attrs A{0754, 1000000000}, B{0640, 1100000000};

struct OutputAttributes : ::testing::Test {
    scratch_dir dir;
    mode_t old_umask = umask(022);
    time_t start = time(nullptr);
    void TearDown() override { umask(old_umask); }

    run_result kavp(const std::vector<std::string> &args) {
        return run_kavp(args, {.stdin_devnull = true, .cwd = dir.path});
    }

    // Members "a" (holding "alpha") and "b" ("beta"), each stored with its own
    // mode and time: a.kav and b.kav with one each, ab.kav with both. The
    // archives themselves are left with mode 0644 and an old time of their own.
    void make_archives() {
        put_file(dir / "a", "alpha", A.perm, A.mtime);
        put_file(dir / "b", "beta", B.perm, B.mtime);
        ASSERT_EQ(kavp({"a", "b"}).status, 0);
        ASSERT_EQ(kavp({"-o", "ab.kav", "a", "b"}).status, 0);
        for (const char *k : {"a.kav", "b.kav", "ab.kav"}) put_file(dir / k, read_whole(dir / k), 0644, 1200000000);
        std::filesystem::remove(dir / "a");
        std::filesystem::remove(dir / "b");
    }
};

TEST_F(OutputAttributes, AnExistingOutputThatIsNotOverwrittenKeepsItsModeAndTime) {
    ASSERT_NO_FATAL_FAILURE(make_archives());
    const struct {
        const char *archive;
        const char *kept;     // the member whose output already exists
        const char *written;  // the other member's output, or null
        const char *content;
        file_attrs attrs;
    } cases[] = {
        {"a.kav", "a", nullptr, "", {}},
        {"ab.kav", "a", "b", "beta", B},   // the skipped member comes first
        {"ab.kav", "b", "a", "alpha", A},  // the skipped member is the last one
    };
    const file_attrs users{0600, 1300000000};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + ", " + c.kept + " exists");
        put_file(dir / c.kept, "the user's own file", users.perm, users.mtime);
        const run_result r = kavp({"-d", c.archive});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("kavp: ") + c.kept + ": already exists; not overwritten\nskipping " + c.archive +
                             " [" + c.kept + "]\n");
        EXPECT_EQ(read_whole(dir / c.kept), "the user's own file");
        EXPECT_EQ(attrs_of(dir / c.kept), users);
        if (c.written != nullptr) {
            EXPECT_EQ(read_whole(dir / c.written), c.content);
            EXPECT_EQ(attrs_of(dir / c.written), c.attrs);
            std::filesystem::remove(dir / c.written);
        }
        std::filesystem::remove(dir / c.kept);
    }
}

TEST_F(OutputAttributes, OneOutputForSeveralMembersTakesNoStoredModeOrTime) {
    ASSERT_NO_FATAL_FAILURE(make_archives());
    const struct {
        std::vector<std::string> archives;
        const char *content;
        int status;
        bool stored;  // the output takes member a's mode and time
    } cases[] = {
        {{"a.kav"}, "alpha", 0, true},
        {{"ab.kav"}, "alphabeta", 2, false},
        {{"a.kav", "b.kav"}, "alphabeta", 0, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-d", "-o", "out"};
        args.insert(args.end(), c.archives.begin(), c.archives.end());
        SCOPED_TRACE(args.back());
        EXPECT_EQ(kavp(args).status, c.status);
        EXPECT_EQ(read_whole(dir / "out"), c.content);
        const file_attrs out = attrs_of(dir / "out");
        if (c.stored) {
            EXPECT_EQ(out, A);
        } else {
            // Created after the archive's mode 0644, never more open than any member it
            // holds allows, and left with the time of writing.
            EXPECT_EQ(out.perm, 0644u & A.perm & B.perm) << std::oct << out.perm;
            EXPECT_GE(out.mtime, start);
        }
        std::filesystem::remove(dir / "out");
    }
}

// The stored mode comes back bit for bit: each permission bit alone is restored as it is,
// and a mode with none (only set-id or sticky bits, which are never restored) gets the
// default read permission for group and others.
TEST_F(OutputAttributes, EachStoredPermissionBitIsRestoredOnItsOwn) {
    put_file(dir / "m", "mode");
    ASSERT_EQ(kavp({"m"}).status, 0);
    const std::string archive = read_whole(dir / "m.kav");
    const cb::member mem = cb::parse(archive);
    ASSERT_TRUE(mem.ok);
    ASSERT_EQ(mem.flags & cb::FILTER_FIELD, 0u);
    const struct {
        uint32_t stored;
        unsigned restored;
    } cases[] = {
        {0100400, 0400}, {0100200, 0200}, {0100100, 0100}, {0100040, 0040}, {0100020, 0020},
        {0100010, 0010}, {0100004, 0004}, {0100002, 0002}, {0100001, 0001}, {0104000, 0044},
        {0102000, 0044}, {0101000, 0044}, {0107777, 0777}, {0100000, 0044},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "stored mode 0" << std::oct << c.stored);
        std::string f = archive;
        cb::put_be(f, cb::FLAGS_AT + 4, c.stored);
        cb::reseal_header(f);
        put_file(dir / "m.kav", f);
        const run_result r = kavp({"-d", "-f", "m.kav"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_whole(dir / "m"), "mode");
        EXPECT_EQ(perm_of(dir / "m"), c.restored) << std::oct << perm_of(dir / "m");
    }
}

}  // namespace
