// The program run by root against files and directories that another local
// user controls, and against containers that user wrote: no mode bit, no
// stored name, no planted file or link may steer what is written where, who
// may read it, or what gets deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_kavp.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

// Owner given to the planted output names below. The number goes straight to chown, so no account
// lookup is needed, and it must differ from 0 because the test recognises a replaced file by its
// owner being root.
constexpr uid_t kOtherUser = 65534;

// The chmod comes after the write so that the umask can't narrow `perm` and the write itself can't
// clear set-id bits. A file already at `path` ends with exactly `perm` too.
void put(const std::string &path, const std::string &data, unsigned perm = 0644) {
    write_whole(path, data);
    chmod(path.c_str(), perm);
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// missing.
bool exists(const std::string &path) {
    struct stat s {};
    return lstat(path.c_str(), &s) == 0;
}

// Repeatable text of exactly `n` bytes: the same size and seed give the same bytes, and unsigned
// wrap-around is well defined. With seed 3 the first step gives 3310558080, and modulo 977 that
// makes "record 419 of user data".
std::string sample(size_t n, unsigned seed) {
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "record " + std::to_string(x % 977) + " of user data\n";
    }
    // The loop stops only after reaching or passing `n`, so the last record is usually cut short
    // here; for `n` of 0 the loop never runs and the result is empty.
    s.resize(n);
    return s;
}

struct OtherUsers : ::testing::Test {
    scratch_dir scratch;
    // Members are initialised in declaration order, so `scratch` has to stay above `dir`.
    const std::string dir = scratch.path;
    // A fatal failure in SetUp keeps the test body from running. With an empty `dir`, at("tool")
    // would be "/tool", and the tests would create and remove files in the root directory.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // Runs the program with defaults filled into a private copy of the options: the scratch
    // directory as working directory, which lets tests pass bare file names, and a null standard
    // input.
    run_result kavp(const std::vector<std::string> &args, run_opts o = {}) {
        if (o.cwd.empty()) o.cwd = dir;
        // An empty `input` counts as no input, so the program can't wait on whatever standard
        // input the test runner has. A test that wants a terminal there sets `stdin_tty`, and that
        // choice is respected.
        if (o.input.empty() && !o.stdin_tty) o.stdin_devnull = true;
        return run_kavp(args, o);
    }
    // A container made by the program itself from `data`, read from a pipe (no name, no mode stored).
    std::string packed_from_pipe(const std::string &data) {
        run_opts o;
        o.input = data;
        run_result r = kavp({}, o);
        // ASSERT_EQ needs a function returning void, so a failed run is only recorded here and the
        // caller still gets whatever was written to standard output.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// The effective user id is what decides whether chown to another user is permitted.
bool running_as_root() {
    return geteuid() == 0;
}

// ---------------------------------------------------------------- 1: set-id bits

TEST_F(OtherUsers, NoOutputEverGetsSetIdOrStickyBits) {
    struct setid_case {
        const char *label;
        bool from_pipe;        // the member stores mode 0: the container's own mode is copied
        unsigned source_mode;  // of the container (decompressing) or the input (compressing)
        std::vector<std::string> args;
        unsigned want;
    };
    // In each row `want` is `source_mode` with the three top bits removed and the rest unchanged:
    // 04755 & 0777 is 0755, and 03770 & 0777 is 0770.
    const setid_case cases[] = {
        {"set-uid container, member without mode", true, 04755, {"-d", "tool.kav"}, 0755},
        {"all three bits on the container", true, 07755, {"-d", "tool.kav"}, 0755},
        {"set-gid container with --no-mode", false, 02750, {"-d", "--no-mode", "tool.kav"}, 0750},
        {"sticky container with --no-mode", false, 01644, {"-d", "--no-mode", "tool.kav"}, 0644},
        {"single -o output", true, 04711, {"-d", "-o", "tool", "tool.kav"}, 0711},
        {"compressing a set-uid file", false, 04755, {"tool"}, 0755},
        {"compressing a set-gid sticky file", false, 03770, {"tool"}, 0770},
    };
    const std::string data = sample(5000, 3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case leaves both an input and an output behind. Without -f an existing output is
        // refused, so both names are cleared first; removing a missing file is not an error.
        for (const char *name : {"tool", "tool.kav"}) fs::remove(at(name));
        // The direction is read from the last argument, so the input name has to stay last in each
        // row of the table.
        bool compressing = c.args.back() == "tool";
        if (compressing) {
            put(at("tool"), data, c.source_mode);
        } else {
            put(at("tool"), data, 0644);
            std::string packed = c.from_pipe ? packed_from_pipe(data) : "";
            if (!c.from_pipe) {
                ASSERT_EQ(kavp({"tool"}).status, 0);
            }
            // The decompressing runs write to "tool" without -f, so the original has to be gone
            // before them.
            fs::remove(at("tool"));
            if (c.from_pipe) put(at("tool.kav"), packed);
            // The mode is set once the container has its final contents, since writing to a file
            // can drop its set-id bits.
            ASSERT_EQ(chmod(at("tool.kav").c_str(), c.source_mode), 0);
            // A system may silently ignore some of these bits in chmod. Without this check such a
            // case would pass with nothing to strip.
            ASSERT_EQ(perm_of(at("tool.kav")), c.source_mode);
        }
        run_result r = kavp(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out = at(compressing ? "tool.kav" : "tool");
        EXPECT_EQ(perm_of(out), c.want) << std::oct << perm_of(out);
    }
}

// ---------------------------------------------------------------- 3: outputs that are inputs of the run

TEST_F(OtherUsers, AnOutputThatIsAnInputOfTheRunIsRefusedBeforeItIsTouched) {
    const std::string a = sample(3000, 1), b = sample(4000, 2);
    put(at("one"), a);
    ASSERT_EQ(kavp({"one"}).status, 0);
    put(at("two"), b);
    ASSERT_EQ(kavp({"two"}).status, 0);
    // Snapshots of both containers. The cases run on the same four files without a reset, so each
    // one relies on the previous one having changed nothing.
    const std::string one_kav = read_whole(at("one.kav")), two_kav = read_whole(at("two.kav"));

    struct same_case {
        const char *label;
        std::vector<std::string> args;
        std::string err;
    };
    // The clash can come from an explicit -o or from a derived name: in the last row "one" would
    // be written to "one.kav", which is itself listed as an input.
    const same_case cases[] = {
        {"-f -o naming a later input", {"-f", "-o", "two", "one", "two"}, "kavp: two: can't compress to same file\n"},
        {"the same with -U", {"-f", "-U", "-o", "two", "one", "two"}, "kavp: two: can't compress to same file\n"},
        {"decompressing",
         {"-d", "-f", "-o", "two.kav", "one.kav", "two.kav"},
         "kavp: two.kav: can't decompress to same file\n"},
        {"an output per input", {"-ff", "one", "one.kav"}, "kavp: one.kav: can't compress to same file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        run_result r = kavp(c.args);
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a second message or an extra warning fails
        // the case as well.
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_whole(at("one")) == a);
        EXPECT_TRUE(read_whole(at("two")) == b);
        EXPECT_TRUE(read_whole(at("one.kav")) == one_kav);
        EXPECT_TRUE(read_whole(at("two.kav")) == two_kav);
        // The last case also names one.kav as an input, whose own output would be one.kav.kav; it
        // is removed if present.
        fs::remove(at("one.kav.kav"));
    }
}

// ---------------------------------------------------------------- 4: -f makes a new file

TEST_F(OtherUsers, ForceReplacesTheNameAndLeavesLinkedFilesAlone) {
    const std::string data = sample(300000, 4), secret = "another file's data\n";
    put(at("a"), data);
    put(at("secret"), secret, 0600);
    // Makes a.kav a second name for the inode of "secret". Opening it and truncating in place
    // would destroy the other file's data, so -f has to put a new file under the name.
    ASSERT_EQ(link(at("secret").c_str(), at("a.kav").c_str()), 0);
    run_result r = kavp({"-f", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_whole(at("secret")) == secret);
    EXPECT_EQ(perm_of(at("secret")), 0600u);
    // Both names exist at this moment on one filesystem, so different inode numbers prove that
    // they are separate files.
    EXPECT_NE(stat_of(at("a.kav")).st_ino, stat_of(at("secret")).st_ino);
    r = kavp({"-dc", "a.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data);  // not printed: 300 kB

    // Decompressing onto a hard link of another file.
    fs::remove(at("a"));
    ASSERT_EQ(link(at("secret").c_str(), at("a").c_str()), 0);
    r = kavp({"-d", "-f", "a.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_whole(at("secret")) == secret);
    EXPECT_TRUE(read_whole(at("a")) == data);  // not printed: 300 kB
}

// Plants an output owned by another user, forces a write over it, then checks both the new file
// under the name and the old one through its second link.
TEST_F(OtherUsers, ForceNeverWritesIntoAFileAnotherUserPlanted) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give files to another user";
    const std::string shared = at("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the world-writable sticky mode is set explicitly.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string data = sample(20000, 5);
    put(shared + "/a", data, 0600);
    // The order matters: the first pass compresses shared/a into shared/a.kav, and the second pass
    // decompresses that into shared/b.
    for (const char *out : {"a.kav", "b"}) {
        SCOPED_TRACE(out);
        // The other user creates the output name beforehand and keeps a second link to it.
        std::string planted = shared + "/" + out, kept = shared + "/kept_" + out;
        // Mode 0666 makes a mistake visible: if the planted file or its mode were reused, group
        // and other bits would show up in the 077 check.
        put(planted, "theirs", 0666);
        ASSERT_EQ(chown(planted.c_str(), kOtherUser, kOtherUser), 0);
        // The second link keeps the planted inode reachable after its first name has been
        // replaced, so its contents can still be compared.
        ASSERT_EQ(link(planted.c_str(), kept.c_str()), 0);
        run_result r =
            std::string(out) == "b" ? kavp({"-d", "-f", "-o", "shared/b", "shared/a.kav"}) : kavp({"-f", "shared/a"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_whole(kept) == "theirs");
        struct stat s = stat_of(planted);
        EXPECT_EQ(s.st_uid, 0u);
        // The input is 0600 in the first pass, and no access for group or others may appear on the
        // way to a.kav or b.
        EXPECT_EQ(s.st_mode & 077, 0u) << std::oct << s.st_mode;
        EXPECT_NE(s.st_ino, stat_of(kept).st_ino);
    }
    EXPECT_TRUE(read_whole(shared + "/b") == data);
}

// What the other user's FIFO handed them: whatever the program wrote into it.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST_F(OtherUsers, AFifoPlantedAtABuiltOutputNameIsReplacedNeverFed) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to act as other users";
    constexpr int kVictim = 65533;  // a user of its own, neither root nor the planter
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string shared = at("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string data = sample(20000, 9);

    struct fifo_case {
        const char *label;
        int victim;    // the user running the program
        bool reading;  // the planter reads from the FIFO (otherwise an open of it would wait)
        std::vector<std::string> args;
        const char *input, *fifo;  // in the shared directory
        int status;
        const char *err;  // with the FIFO's path in place of %s; null: none
    };
    const fifo_case cases[] = {
        {"root compressing, the planter reading",
         0,
         true,
         {"-f", "-U", "shared/secret"},
         "secret",
         "secret.kav",
         0,
         nullptr},
        {"root decompressing to the stored name",
         0,
         false,
         {"-d", "-f", "-U", "shared/doc.kav"},
         "doc.kav",
         "doc",
         0,
         nullptr},
        {"a user who may not remove it",
         kVictim,
         true,
         {"-f", "-U", "shared/secret"},
         "secret",
         "secret.kav",
         1,
         "kavp: shared/secret.kav: can't open output file: "},
        {"the same, decompressing",
         kVictim,
         false,
         {"-d", "-f", "-U", "shared/doc.kav"},
         "doc.kav",
         "doc",
         1,
         "kavp: shared/doc: can't open output file: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto &e : fs::directory_iterator(shared)) fs::remove(e.path());
        const std::string input = shared + "/" + c.input, fifo = shared + "/" + c.fifo;
        put(shared + "/secret", data, 0600);
        if (std::string(c.input) == "doc.kav") {
            fs::rename(shared + "/secret", shared + "/doc");
            ASSERT_EQ(kavp({"shared/doc"}).status, 0);
            fs::remove(shared + "/doc");
        }
        ASSERT_EQ(chown(input.c_str(), c.victim, c.victim), 0);
        const std::string packed = read_whole(input);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
        ASSERT_EQ(chown(fifo.c_str(), kOtherUser, kOtherUser), 0);
        const int reader = c.reading ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, c.reading);

        run_opts o;
        o.run_as = c.victim == 0 ? -1 : c.victim;
        o.timeout_ms = 20000;  // an open of the FIFO with nobody reading would never return
        run_result r = kavp(c.args, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(std::string(c.err) + strerror(EPERM) + "\n", 0), 0u) << r.err;
        }
        if (reader >= 0) {
            EXPECT_EQ(drain(reader).size(), 0u) << "the planter got the data";
            close(reader);
        }

        struct stat s {};
        ASSERT_EQ(lstat(fifo.c_str(), &s), 0);
        if (c.status == 0) {
            // Replaced by a new file of the victim's that holds the data; the input was deleted.
            EXPECT_TRUE(S_ISREG(s.st_mode)) << std::oct << s.st_mode;
            if (!S_ISREG(s.st_mode)) continue;  // reading a FIFO nobody writes would wait
            EXPECT_EQ(s.st_uid, static_cast<uid_t>(c.victim));
            EXPECT_FALSE(exists(input));
            std::string restored = read_whole(fifo);
            if (std::string(c.input) == "secret") {
                run_opts in;
                in.input = restored;
                run_result d = kavp({"-d"}, in);
                EXPECT_EQ(d.status, 0) << d.err;
                restored = d.out;
            }
            EXPECT_TRUE(restored == data);
        } else {
            // The FIFO stays the other user's and the input is kept as it was.
            EXPECT_TRUE(S_ISFIFO(s.st_mode)) << std::oct << s.st_mode;
            EXPECT_EQ(s.st_uid, kOtherUser);
            EXPECT_TRUE(read_whole(input) == packed);
        }
    }
}

// ---------------------------------------------------------------- 5: one output for several inputs

TEST_F(OtherUsers, AnOutputForSeveralInputsIsAsPrivateAsTheMostPrivateOfThem) {
    put(at("pub"), "public\n", 0644);
    put(at("sec"), "secret\n", 0600);
    put(at("grp"), "group\n", 0640);
    struct order_case {
        std::vector<std::string> inputs;
        unsigned want;
    };
    // The expected mode is the bitwise AND of the input modes, whatever their order: 0644 & 0600
    // is 0600, and 0644 & 0640 & 0644 is 0640.
    const order_case cases[] = {
        {{"pub", "sec"}, 0600},
        {{"sec", "pub"}, 0600},
        {{"pub", "grp", "pub"}, 0640},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-o", "all.kav"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        // The label reads the first two inputs, so a row needs at least two.
        SCOPED_TRACE(c.inputs[0] + " " + c.inputs[1]);
        fs::remove(at("all.kav"));
        run_result r = kavp(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(perm_of(at("all.kav")), c.want) << std::oct << perm_of(at("all.kav"));
    }

    // A readable container whose second member was stored private: the joined
    // output is narrowed before that member's data goes in.
    fs::remove(at("all.kav"));
    ASSERT_EQ(kavp({"-o", "all.kav", "pub", "sec"}).status, 0);
    // Opens up the container itself, so that a private result can only come from the mode stored
    // with the second member.
    ASSERT_EQ(chmod(at("all.kav").c_str(), 0644), 0);
    run_result r = kavp({"-d", "-o", "out", "all.kav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavp: all.kav: warning: this is a multipart archive (try option `-N')\n");
    EXPECT_EQ(read_whole(at("out")), "public\nsecret\n");
    EXPECT_EQ(perm_of(at("out")), 0600u) << std::oct << perm_of(at("out"));
}

// ---------------------------------------------------------------- 6: stored paths and symbolic links

TEST_F(OtherUsers, AStoredPathNeverLeadsThroughASymbolicLink) {
    // A container storing the path lnk/through, made by the program itself.
    ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("src/lnk").c_str(), 0755), 0);
    put(at("src/lnk/through"), "payload\n");
    run_opts in_src;
    in_src.cwd = at("src");
    // With -P the stored name keeps its directory part. The container appears beside its input and
    // is then moved to w/x.kav, so only the stored path still mentions lnk.
    ASSERT_EQ(kavp({"-P", "lnk/through"}, in_src).status, 0);
    ASSERT_EQ(mkdir(at("w").c_str(), 0777), 0);
    fs::rename(at("src/lnk/through.kav"), at("w/x.kav"));
    ASSERT_EQ(mkdir(at("victim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("w/p").c_str(), 0755), 0);
    // A relative link target is resolved from the directory holding the link, so this one and the
    // deeper one with an extra "../" both lead to the same victim directory.
    ASSERT_EQ(symlink("../victim", at("w/lnk").c_str()), 0);
    ASSERT_EQ(symlink("../../victim", at("w/p/lnk").c_str()), 0);

    run_opts in_w;
    in_w.cwd = at("w");
    struct link_case {
        std::vector<std::string> args;
        const char *shown;
    };
    // The link is met as the first part of the stored path in three rows and below the -p
    // directory in the last. Adding -f does not lift the refusal.
    const link_case cases[] = {
        {{"-d", "-P", "x.kav"}, "lnk/through"},
        {{"-x", "x.kav"}, "lnk/through"},
        {{"-d", "-f", "-P", "x.kav"}, "lnk/through"},
        {{"-d", "-P", "-pp", "x.kav"}, "p/lnk/through"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        run_result r = kavp(c.args, in_w);
        EXPECT_EQ(r.status, 1);
        // Skipped as any member whose output cannot be opened.
        EXPECT_EQ(r.err, std::string("kavp: ") + c.shown + ": stored path goes through a symbolic link\n" +
                             "skipping x.kav [" + c.shown + "]\n");
        // Seen through either link, a followed path would have put the payload here.
        EXPECT_FALSE(exists(at("victim/through")));
    }

    // The directory given on the command line may be a link; what the stored path adds is created.
    ASSERT_EQ(symlink("p", at("w/plink").c_str()), 0);
    // Removes the link itself and leaves its target alone. The run below can then create p/lnk as
    // a real directory.
    fs::remove(at("w/p/lnk"));
    run_result r = kavp({"-d", "-P", "-pplink", "x.kav"}, in_w);
    EXPECT_EQ(r.status, 0) << r.err;
    // Read through the real directory p rather than plink, which shows that the command-line link
    // was followed to its target.
    EXPECT_EQ(read_whole(at("w/p/lnk/through")), "payload\n");
    fs::remove(at("w/lnk"));
    r = kavp({"-x", "x.kav"}, in_w);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole(at("w/lnk/through")), "payload\n");
    EXPECT_FALSE(exists(at("victim/through")));
}

// ---------------------------------------------------------------- 7: -U and trailing data

TEST_F(OtherUsers, UnlinkKeepsAnInputWhoseLaterDataWasNotRestored) {
    const std::string a = sample(3000, 6), b = sample(2000, 7);
    put(at("a"), a);
    put(at("b"), b);
    ASSERT_EQ(kavp({"a", "b"}).status, 0);
    const std::string a_kav = read_whole(at("a.kav")), b_kav = read_whole(at("b.kav"));
    std::string damaged = a_kav + b_kav;
    damaged[a_kav.size() + 1] ^= 0x01;  // the second signature's first letter

    struct trailing_case {
        const char *label;
        std::string bytes;
        std::vector<std::string> args;
        int status;
        const char *warning;  // in the diagnostics; null: none
        bool kept;
    };
    const char *garbage = "kavp: ab.kav: warning: ignoring trailing garbage in kavp file\n";
    // The input is kept when what follows the first member is not plain zero padding. Padding
    // loses nothing, so the input is deleted even when -v turns it into a warning with status 2.
    // With -q the message goes, but the status and the kept input stay.
    const trailing_case cases[] = {
        {"damaged second member", damaged, {"-d", "-U"}, 2, garbage, true},
        {"the same, quiet", damaged, {"-d", "-U", "-q"}, 2, nullptr, true},
        {"text after the member", a_kav + "hello", {"-d", "-U"}, 2, garbage, true},
        {"zero bytes after the member", a_kav + std::string(64, '\0'), {"-d", "-U"}, 0, nullptr, false},
        {"zero bytes, verbose",
         a_kav + std::string(64, '\0'),
         {"-d", "-U", "-v"},
         2,
         "kavp: ab.kav: warning: ignoring trailing zero bytes in kavp file\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Without -f, the "a" restored by the previous case would be refused as already existing.
        fs::remove(at("a"));
        // Written afresh for each case, because a case with `kept` false deletes it.
        put(at("ab.kav"), c.bytes);
        std::vector<std::string> args = c.args;
        args.push_back("ab.kav");
        run_result r = kavp(args);
        EXPECT_EQ(r.status, c.status);
        if (c.warning != nullptr) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
        // The first member is intact in every row, so it must be restored whatever follows it.
        EXPECT_TRUE(read_whole(at("a")) == a);
        EXPECT_EQ(exists(at("ab.kav")), c.kept);
        if (c.kept) {
            EXPECT_TRUE(read_whole(at("ab.kav")) == c.bytes);
        }
    }
}

// ---------------------------------------------------------------- 8: control characters in names

TEST_F(OtherUsers, ControlCharactersOfNamesReachNoTerminal) {
    struct name_pair {
        const char *label;
        std::string raw, shown;
    };
    const name_pair names[] = {
        {"C0 controls and DEL", "e\x1b[2Jx\x07y\x7fz\x01", "e?[2Jx?y?z?"},
        // CSI, OSC and ST as single bytes, CSI as UTF-8 and overlong; the letter stays.
        {"C1 controls and bytes outside UTF-8",
         "caf\xc3\xa9\x9b"
         "2J\xc2\x9b"
         "1m\x9d"
         "0;t\x9c\xc0\x9b"
         "x",
         "caf\xc3\xa9?2J?1m?0;t???x"},
    };
    for (const auto &nm : names) {
        SCOPED_TRACE(nm.label);
        const std::string &raw = nm.raw, &shown = nm.shown;
        for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        put(at(raw), "named by a stranger\n");
        ASSERT_EQ(kavp({raw}).status, 0);
        put(at("c.kav"), read_whole(at(raw + ".kav")));

        struct name_case {
            const char *label;
            std::vector<std::string> args;
            bool on_stderr;
            std::string tty_text, pipe_text;  // what the stream shows on a terminal and through a pipe
        };
        const name_case cases[] = {
            {"-l", {"-l", "c.kav"}, false, " " + shown + "\n", " " + raw + "\n"},
            {"-l -vv", {"-l", "-vv", "c.kav"}, false, " " + shown + "\n", " " + raw + "\n"},
            {"--ls", {"--ls", "c.kav"}, false, " " + shown + "\n", " " + raw + "\n"},
            {"--info", {"--info", "c.kav"}, false, "  " + shown + "\n", "  " + raw + "\n"},
            {"diagnostic",
             {"-d", "c.kav"},
             true,
             "kavp: " + shown + ": already exists; not overwritten\n",
             "kavp: " + raw + ": already exists; not overwritten\n"},
            {"progress line",
             {"-t", "-vvv", raw + ".kav"},
             true,
             "testing " + shown + ".kav [" + shown + "] OK\n",
             "testing " + raw + ".kav [" + raw + "] OK\n"},
            {"-o name",
             {"-d", "-vv", "-f", "-o", raw, "c.kav"},
             true,
             "decompressing c.kav into " + shown + "\n",
             "decompressing c.kav into " + raw + "\n"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.label);
            put(at(raw), "in the way\n");
            for (bool tty : {true, false}) {
                run_opts o;
                (c.on_stderr ? o.stderr_tty : o.stdout_tty) = tty;
                run_result r = kavp(c.args, o);
                const std::string &text = c.on_stderr ? r.err : r.out;
                EXPECT_LE(r.status, 1) << r.err;
                EXPECT_NE(text.find(tty ? c.tty_text : c.pipe_text), std::string::npos) << (tty ? "terminal" : "pipe");
                if (tty) {
                    EXPECT_EQ(text.find_first_of("\x1b\x9b\x9c\x9d\xc0"), std::string::npos);
                }
            }
        }
    }
}

}  // namespace
