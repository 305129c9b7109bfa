// The file loop and per-file flows, opening and finishing files: in-process for
// the opening rules, through the built program for whole runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/codec.h"
#include "cli/file_flow.h"
#include "cli/file_open.h"
#include "cli/file_records.h"
#include "cli/member.h"
#include "cli/mode.h"
#include "cli/output_dir.h"
#include "cli/run_state.h"
#include "container_format.h"
#include "kav1x.h"
#include "kav1x_container.h"
#include "run_kavp.h"
#include "scratch_files.h"
#include "test_run.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- small helpers

void set_mtime(const std::string &path, time_t t) {
    // Both the access and the modification time become t, in whole seconds. A failed assertion
    // here returns from this helper only; the calling test is marked failed but runs on.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Text that compresses, with a second block so more than one block record is written.
std::string sample_data(size_t n = 300000) {
    std::string s;
    s.reserve(n);
    // The fixed starting value makes the text identical in every run, so sizes and failures can be
    // reproduced.
    unsigned x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "line " + std::to_string(x % 1000) + " of the sample text\n";
    }
    // The loop stops only once s has reached or passed n, so the last line usually overshoots;
    // cutting it back gives exactly n bytes.
    s.resize(n);
    return s;
}

// Appends the low `bytes` bytes of v, most significant first: be(s, 0x0940, 2) adds 0x09 and then
// 0x40. Higher bits are dropped silently, so a value must fit the width given, and the width must
// not exceed 4 because v has 32 bits.
void be(std::string &s, uint32_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A container member written by hand, so that tests control every stored field.
struct member_fields {
    std::string name;
    uint32_t mode = 0100644;
    uint32_t mtime_lo = 0;
    uint32_t mtime_hi = 0;
    uint32_t flags = 0x0E300000 | KAV_F_WRITER_MARK1 | KAV_F_WRITER_MARK2 | KAV_F_ADLER32_D;
    std::string data;
};

std::string make_member(const member_fields &m) {
    std::string h;
    be(h, 0x1020, 2);
    be(h, 0x2020, 2);
    be(h, (m.flags & KAV_F_NAME_PATH) ? 0x1001 : 0x0940, 2);
    be(h, 1, 1);
    be(h, 5, 1);
    be(h, m.flags, 4);
    be(h, m.mode, 4);
    be(h, m.mtime_lo, 4);
    be(h, m.mtime_hi, 4);
    be(h, static_cast<uint32_t>(m.name.size()), 1);
    h += m.name;
    std::string out(std::begin(kav1x::KAV_MAGIC), std::end(kav1x::KAV_MAGIC));
    out += h;
    be(out, kav_adler32(1, reinterpret_cast<const uint8_t *>(h.data()), static_cast<uint32_t>(h.size())), 4);
    if (!m.data.empty()) {  // one stored block
        auto len = static_cast<uint32_t>(m.data.size());
        be(out, len, 4);
        be(out, len, 4);
        if (m.flags & KAV_F_ADLER32_D)
            be(out, kav_adler32(1, reinterpret_cast<const uint8_t *>(m.data.data()), len), 4);
        out += m.data;
    }
    be(out, 0, 4);
    return out;
}

// Owns a scratch directory for as long as the object lives. Declared as a fixture member it is
// fresh for each test, so files left by one test can't affect another.
struct temp_dir {
    std::string path;
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "kavp_flow_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a
        // null byte.
        buf.push_back('\0');
        path = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~temp_dir() {
        // Errors are collected in ec so that walking and removing the tree don't throw out of a
        // destructor, which would end the program. Symbolic links are skipped below because chmod
        // follows them and would change the target's mode instead.
        std::error_code ec;
        // Restore permissions a test may have removed, so the tree can go.
        for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
        fs::remove_all(path, ec);
    }
    // Plain concatenation, unlike std::filesystem::path, where an absolute right-hand side
    // replaces the left. Names with slashes such as "d1/d2/f.txt" work as well.
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// ---------------------------------------------------------------- in-process: conversions

struct mode_case {
    uint32_t in;
    // The expected results of the four conversions of `in`, in the order the loop checks them.
    uint16_t to_header, restore, listing, create;
};

TEST(ModeConversions, Table) {
    const uint16_t mask = run_settings{}.mode_mask;
    const mode_case cases[] = {
        // input        header    restore  listing   create
        {0100644, 0100644, 0644, 0100644, 0644},
        {0100755, 0100755, 0755, 0100755, 0644},
        {0100600, 0100600, 0600, 0100600, 0600},
        {0100440, 0100440, 0440, 0100440, 0640},
        {0100000, 0100400, 0044, 0100044, 0644},  // no permission bits at all
        {0100222, 0100622, 0222, 0100222, 0622},
        {0104755, 0100755, 0755, 0104755, 0644},  // set-user-id is never restored
        {0102750, 0100750, 0750, 0102750, 0640},  // nor set-group-id
        {0101777, 0100777, 0777, 0101777, 0666},  // nor the sticky bit
        {040755, 040755, 0755, 040755, 0644},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mode_to_header(c.in), c.to_header) << std::oct << c.in;
        EXPECT_EQ(mode_for_restore(mask, c.in), c.restore) << std::oct << c.in;
        EXPECT_EQ(mode_for_listing(mask, c.in), c.listing) << std::oct << c.in;
        EXPECT_EQ(mode_for_create(mask, c.in), c.create) << std::oct << c.in;
    }
    EXPECT_EQ(mode_to_header(0), 0);
    EXPECT_EQ(mode_for_restore(mask, 0), 0044);
}

struct time_case {
    // The low and high halves of a 64-bit time.
    uint32_t lo, hi;
    time_t t;
};

TEST(StoredTimes, OnlySigned32BitTimesCount) {
    const time_case cases[] = {
        {1000000000u, 0, 1000000000},
        {0x7FFFFFFFu, 0, 0x7FFFFFFF},
        {0xFFFFFFFFu, 0xFFFFFFFFu, -1},
        {0x80000000u, 0xFFFFFFFFu, static_cast<time_t>(INT32_MIN)},
        {0x80000000u, 0, 0},  // after 2038 as the writer stores it: unknown
        {5, 1, 0},
        {5, 0xFFFFFFFFu, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kav1x::stored_mtime(c.lo, c.hi), c.t) << std::hex << c.hi << ":" << c.lo;
    }
    EXPECT_EQ(time_or_zero(-1), 0);
    EXPECT_EQ(time_or_zero(0), 0);
    EXPECT_EQ(time_or_zero(1234), 1234);
}

// ---------------------------------------------------------------- in-process: opening and finishing

struct FileOpen : ::testing::Test {
    temp_dir dir;
    test_run t;
    mode_t old_umask = 0;
    void SetUp() override {
        old_umask = umask(022);
        t.s.file = 1;
    }
    void TearDown() override {
        (void)close_file(&t.r.fi);
        (void)close_file(&t.r.fo);
        umask(old_umask);
    }
    // Opens `name` in dir as the input of the given command.
    void input(const std::string &name, int cmd, unsigned perm = 0644) {
        t.s.cmd = cmd;
        write_whole(dir / name, "data");
        chmod((dir / name).c_str(), perm);
        ASSERT_TRUE(open_input(t.r, (dir / name).c_str()));
    }
};

TEST_F(FileOpen, OutputNeverMoreReadableThanItsStoredMode) {
    input("x.kav", CMD_DECOMPRESS, 0644);
    kav_header h{};
    strcpy(h.name, "secret");
    h.mode = 0100600;
    ASSERT_TRUE(open_output(t.r, &h));
    EXPECT_EQ(perm_of(dir / "secret"), 0600u);
    unique_fd out = hold_output(t.r);
    (void)close_file(&t.r.fo);
    restore_attributes(t.r, &h, out.fd);
    EXPECT_EQ(perm_of(dir / "secret"), 0600u);

    // An existing output that -f replaces is narrowed the same way before data goes in.
    t.s.force = 1;
    write_whole(dir / "other", "old");
    chmod((dir / "other").c_str(), 0644);
    strcpy(h.name, "other");
    ASSERT_TRUE(open_output(t.r, &h));
    EXPECT_EQ(perm_of(dir / "other"), 0600u);
    EXPECT_EQ(stat_of(dir / "other").st_size, 0);
}

TEST_F(FileOpen, CreatedModeFollowsInput) {
    // 0755 is created as 0644 and takes 0755 once finished.
    input("a", CMD_COMPRESS, 0755);
    ASSERT_TRUE(open_output(t.r, nullptr));
    EXPECT_EQ(perm_of(dir / "a.kav"), 0644u);
    unique_fd out = hold_output(t.r);
    (void)close_file(&t.r.fo);
    (void)close_file(&t.r.fi);
    copy_attributes(t.r, out.fd);
    EXPECT_EQ(perm_of(dir / "a.kav"), 0755u);

    // An input nobody may read gives an output only its owner can read while written.
    t.r.fi = {};
    t.r.fi.fd = -1;
    t.r.fo = {};
    t.r.fo.fd = -1;
    input("b", CMD_COMPRESS, 0600);
    t.r.fi.st.st_mode = S_IFREG;
    ASSERT_TRUE(open_output(t.r, nullptr));
    EXPECT_EQ(perm_of(dir / "b.kav"), 0600u);
}

TEST_F(FileOpen, ExistingOutputIsNotOverwritten) {
    input("a", CMD_COMPRESS);
    write_whole(dir / "a.kav", "old");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_output(t.r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kavp: " + (dir / "a.kav") + ": already exists; not overwritten\n");
    EXPECT_EQ(read_whole(dir / "a.kav"), "old");
    EXPECT_EQ(t.r.fo.fd, -1);

    t.s.force = 1;
    ASSERT_TRUE(open_output(t.r, nullptr));
    EXPECT_EQ(stat_of(dir / "a.kav").st_size, 0);
}

TEST_F(FileOpen, SymlinkOutputIsNeverWrittenThrough) {
    input("a", CMD_COMPRESS);
    write_whole(dir / "victim", "precious");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "a.kav").c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_output(t.r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kavp: " + (dir / "a.kav") + ": already exists; not overwritten\n");

    t.s.force = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_output(t.r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kavp: " + (dir / "a.kav") + ": can't open output file: " + strerror(ELOOP) + "\n");
    EXPECT_EQ(read_whole(dir / "victim"), "precious");
    EXPECT_TRUE(S_ISLNK(stat_of(dir / "a.kav").st_mode));
}

TEST_F(FileOpen, SameFileUnderAnotherNameIsRefused) {
    input("a", CMD_COMPRESS);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "a.kav").c_str()), 0);
    t.s.force = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_output(t.r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kavp: " + (dir / "a") + ": can't compress to same file\n");
    EXPECT_EQ(read_whole(dir / "a"), "data");

    // Equal names, even without an existing output.
    std::string same = dir / "a";
    t.s.output_name = same.c_str();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(open_output(t.r, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kavp: " + (dir / "a") + ": can't compress to same file\n");
}

TEST_F(FileOpen, StoredPathCreatesDirectoriesInsideOutputDir) {
    input("x.kav", CMD_DECOMPRESS);
    t.s.path = 1;
    t.s.name = 1;
    t.r.in.use_name = 1;
    kav_header h{};
    h.flags = KAV_F_NAME_PATH;
    strcpy(h.name, "d1/d2/f.txt");
    ASSERT_TRUE(open_output(t.r, &h));
    EXPECT_EQ(std::string(t.r.fo.name), dir / "d1/d2/f.txt");
    EXPECT_TRUE(fs::is_directory(dir / "d1/d2"));
}

TEST_F(FileOpen, RestoreAttributes) {
    input("x.kav", CMD_DECOMPRESS);
    set_mtime(dir / "x.kav", 1200000000);
    ASSERT_EQ(stat(t.r.fi.name, &t.r.fi.st), 0);
    strcpy(t.r.fo.name, (dir / "out").c_str());

    struct restore_case {
        const char *label;
        int restore_time, restore_mode;
        uint32_t mode, lo, hi;
        unsigned want_perm;
        time_t want_mtime;  // -1: left as it was
    };
    const restore_case cases[] = {
        {"stored", 1, 1, 0100640, 1000000000, 0, 0640, 1000000000},
        {"no permission bits", 1, 1, 0100000, 1000000000, 0, 0044, 1000000000},
        {"set-id bits dropped", 1, 1, 0106755, 1000000000, 0, 0755, 1000000000},
        {"sticky bit dropped", 1, 1, 0101750, 1000000000, 0, 0750, 1000000000},
        {"time out of range", 1, 1, 0100600, 0x80000000u, 0, 0600, -1},
        {"no stored time or mode", 1, 1, 0, 0, 0, 0644, 1200000000},
        {"--no-time --no-mode", 0, 0, 0100600, 1000000000, 0, 0644, 1200000000},
    };
    for (const auto &c : cases) {
        write_whole(dir / "out", "x");
        chmod((dir / "out").c_str(), 0600);
        set_mtime(dir / "out", 1500000000);
        t.s.restore_time = c.restore_time;
        t.s.restore_mode = c.restore_mode;
        kav_header h{};
        h.mode = c.mode;
        h.mtime_lo = c.lo;
        h.mtime_hi = c.hi;
        h.mtime = kav1x::stored_mtime(c.lo, c.hi);  // as a reader fills it
        unique_fd out{open((dir / "out").c_str(), O_WRONLY)};
        restore_attributes(t.r, &h, out.fd);
        struct stat s = stat_of(dir / "out");
        EXPECT_EQ(s.st_mode & 07777, c.want_perm) << c.label;
        EXPECT_EQ(s.st_mtime, c.want_mtime < 0 ? 1500000000 : c.want_mtime) << c.label;
    }
    EXPECT_EQ(t.r.exit_code, 0);
}

// The directories before the stored part of a name are the command line's and
// may be links; from the component holding the stored part on, none may be.
TEST_F(FileOpen, OutputDirectoryWalk) {
    // The layout is a real tree, a link "lnk" to it, and a link whose single name contains a
    // backslash. The last one looks like two components to code that splits at backslashes, but
    // the system sees one.
    fs::create_directories(dir / "real/sub");
    ASSERT_EQ(symlink("real", (dir / "lnk").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir / "real\\lnk").c_str()), 0);
    const std::string base = dir.path + "/";
    struct walk_case {
        std::string name;
        size_t stored_at;  // offset in name; SIZE_MAX: nothing stored
        bool create;
        int result;
        const char *leaf;
        std::string dir;  // the directory reached, "" for the current one
    };
    // Offsets count from the end of the base. In "lnk/sub/f", b + 4 points at "sub/f", so the link
    // belongs to the command line and may be followed; b points at "lnk" itself, which makes it
    // stored and refused. In "real\\lnk/f", b + 5 falls in the middle of a component, and then the
    // whole component is held to the strict rule.
    const size_t b = base.size();
    const walk_case cases[] = {
        {base + "lnk/sub/f", SIZE_MAX, false, OUTPUT_DIR_OK, "f", dir / "real/sub"},
        {base + "lnk/sub/f", b + 4, false, OUTPUT_DIR_OK, "f", dir / "real/sub"},
        {base + "lnk/sub/f", b, false, OUTPUT_DIR_THROUGH_LINK, "f", ""},
        {base + "lnk/sub/f", b, true, OUTPUT_DIR_THROUGH_LINK, "f", ""},
        {base + "real/new/f", b + 5, true, OUTPUT_DIR_OK, "f", dir / "real/new"},
        {base + "real/none/f", b + 5, false, OUTPUT_DIR_FAILED, "f", ""},
        // A component the system sees as one, part command line and part stored name.
        {base + "real\\lnk/f", b + 5, false, OUTPUT_DIR_THROUGH_LINK, "f", ""},
        {"/f", SIZE_MAX, false, OUTPUT_DIR_OK, "f", "/"},
        {"f", 0, true, OUTPUT_DIR_OK, "f", ""},
        {base + "real/", SIZE_MAX, false, OUTPUT_DIR_OK, nullptr, ""},  // judged whole by the system
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        output_dir d;
        // Cleared first so that the ENOENT checked below must have been set by this call.
        errno = 0;
        int r = open_output_dir(c.name.c_str(), c.stored_at, c.create, &d);
        EXPECT_EQ(r, c.result);
        if (r == OUTPUT_DIR_FAILED) {
            EXPECT_EQ(errno, ENOENT);
        }
        if (r != OUTPUT_DIR_OK) continue;
        // A null leaf in the table stands for the complete name, as in the row that ends in a
        // slash.
        EXPECT_STREQ(d.leaf, c.leaf != nullptr ? c.leaf : c.name.c_str());
        if (c.dir.empty()) {
            // AT_FDCWD is the value the openat family takes for the current directory, so no
            // descriptor is opened in these cases.
            EXPECT_EQ(d.fd, AT_FDCWD);
        } else {
            struct stat got {
            }, want{};
            ASSERT_EQ(fstat(d.fd, &got), 0);
            ASSERT_EQ(stat(c.dir.c_str(), &want), 0);
            // The paths may be spelled differently, one through the link and one through "real",
            // so the directories are compared by inode.
            EXPECT_EQ(got.st_ino, want.st_ino);
        }
    }
}

TEST_F(FileOpen, CloseLeavesStandardStreamsAlone) {
    file_rec r{};
    // Covers the negative values that mean no file is open and the three standard descriptors. For
    // all of them close_file must report success and leave the record unchanged.
    for (int fd : {-2, -1, 0, 1, 2}) {
        r.fd = fd;
        EXPECT_EQ(close_file(&r), 0);
        EXPECT_EQ(r.fd, fd);
    }
    // F_GETFD fails on a closed descriptor, so this shows that standard output really is still
    // open.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

// ---------------------------------------------------------------- in-process: multipart decisions

struct multipart_case {
    const char *label;
    int cmd;
    int to_stdout, out_name, in_stdin;
    int name;    // t.s.name
    int part;    // members already read from the input
    bool parts;  // KAV_F_PARTS on the member
    const char *stored;
    bool ok;
    const char *err;
};

// Two things make an input multipart: F_PARTS on the member, or an earlier member already read.
// What follows depends on the destination. Separate files need stored names, so -n is overridden
// with a warning and an empty name is an error. With one joined output, or when testing with -n,
// the run goes on with a warning.
const multipart_case multipart_cases[] = {
    {"single member", CMD_DECOMPRESS, 0, 0, 0, -1, 0, false, "", true, ""},
    {"parts, names used", CMD_DECOMPRESS, 0, 0, 0, -1, 0, true, "a", true, ""},
    {"parts, -n", CMD_DECOMPRESS, 0, 0, 0, 0, 0, true, "a", true,
     "kavp: all.kav: warning: multipart archive -- restoring file names\n"},
    {"second member, -n", CMD_DECOMPRESS, 0, 0, 0, 0, 1, false, "b", true,
     "kavp: all.kav: warning: multipart archive -- restoring file names\n"},
    {"second member, no name", CMD_DECOMPRESS, 0, 0, 0, 0, 1, false, "", false,
     "kavp: all.kav: multipart archive, but no filename stored (use option `-o')\n"},
    {"to stdout", CMD_DECOMPRESS, 1, 0, 0, -1, 0, true, "a", true,
     "kavp: all.kav: warning: this is a multipart archive (try option `-N')\n"},
    {"to -o", CMD_DECOMPRESS, 0, 1, 0, -1, 1, false, "a", true,
     "kavp: all.kav: warning: this is a multipart archive (try option `-N')\n"},
    {"test, -n", CMD_TEST, 0, 0, 0, 0, 0, true, "a", true,
     "kavp: all.kav: warning: this is a multipart archive (try option `-N')\n"},
    {"test, names used", CMD_TEST, 0, 0, 0, -1, 0, true, "a", true, ""},
    {"test stdin to stdout", CMD_TEST, 1, 0, 1, -1, 0, true, "a", true, ""},
};

TEST(Multipart, Decisions) {
    for (const auto &c : multipart_cases) {
        test_run t;
        t.s.cmd = c.cmd;
        t.s.to_stdout = c.to_stdout;
        t.s.output_name = c.out_name ? "out" : nullptr;
        t.s.from_stdin = c.in_stdin;
        t.s.name = c.name;
        t.s.file = !c.to_stdout && !c.out_name;
        reset_input_state(t.s, &t.r.in);
        strcpy(t.r.fi.name, "all.kav");
        t.r.in.part = c.part;
        kav_header h{};
        h.flags = c.parts ? KAV_F_PARTS : 0;
        strcpy(h.name, c.stored);
        ::testing::internal::CaptureStderr();
        bool ok = check_multipart(t.r, &h);
        // The notice is given once per input.
        if (ok) {
            EXPECT_TRUE(check_multipart(t.r, &h)) << c.label;
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.label;
        EXPECT_EQ(err, c.err) << c.label;
    }
}

// ---------------------------------------------------------------- whole runs through the program

struct FlowRun : ::testing::Test {
    temp_dir dir;
    std::string data = sample_data();
    struct rlimit old_fsize {};

    // A run that reads back what it writes would grow its output without end:
    // the file size limit (inherited by the program) stops it at once.
    void SetUp() override {
        getrlimit(RLIMIT_FSIZE, &old_fsize);
        struct rlimit lim = old_fsize;
        // Only the soft limit is lowered, to 8388608 bytes, far above the 300000 bytes of sample
        // data. The hard limit stays as it was, so TearDown can raise the soft one again without
        // privileges.
        lim.rlim_cur = 8u << 20;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    void TearDown() override { setrlimit(RLIMIT_FSIZE, &old_fsize); }

    run_result kavp(const std::vector<std::string> &args, run_opts o = {}) {
        if (o.cwd.empty()) o.cwd = dir.path;
        // With no input and no terminal asked for, standard input becomes /dev/null, so a run
        // can't wait for whatever the test program's own input is connected to. An empty o.input
        // therefore means "no input", not an empty pipe.
        if (o.input.empty() && !o.stdin_tty) o.stdin_devnull = true;
        return run_kavp(args, o);
    }
    run_result unkavp(const std::vector<std::string> &args, run_opts o = {}) {
        // Only the program changes; going through kavp() applies the same working directory and
        // input defaults.
        o.program = std::string(KAVP_BIN_DIR) + "/unkavp";
        return kavp(args, o);
    }
    void put(const std::string &name, const std::string &content, unsigned perm = 0644, time_t mtime = 1000000000) {
        // The order matters: writing updates the modification time, so the time is set last. The
        // default lies well in the past and can't be mistaken for the moment of writing.
        write_whole(dir / name, content);
        chmod((dir / name).c_str(), perm);
        set_mtime(dir / name, mtime);
    }
};

// Runs once and checks the status and everything written to standard error.
#define EXPECT_RUN(run, st, err_text) \
    do {                              \
        const run_result r_ = (run);  \
        EXPECT_EQ(r_.status, st);     \
        EXPECT_EQ(r_.err, err_text);  \
    } while (0)

TEST_F(FlowRun, FileRoundTripKeepsTimeAndMode) {
    put("a.txt", data, 0640, 1000000000);
    auto r = kavp({"a.txt"});
    EXPECT_RUN(r, 0, "");
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::exists(dir / "a.txt.kav"));
    EXPECT_EQ(perm_of(dir / "a.txt.kav"), 0640u);
    EXPECT_EQ(stat_of(dir / "a.txt.kav").st_mtime, 1000000000);
    // A smaller file shows that the data was really compressed and not just stored.
    EXPECT_LT(fs::file_size(dir / "a.txt.kav"), data.size());
    EXPECT_TRUE(fs::exists(dir / "a.txt"));

    // The original is moved away so that decompressing can create a.txt without -f, and so that
    // the content read below must come from the archive.
    fs::rename(dir / "a.txt", dir / "orig");
    r = unkavp({"a.txt.kav"});
    EXPECT_RUN(r, 0, "");
    EXPECT_TRUE(read_whole(dir / "a.txt") == data);  // not printed: 300 kB
    EXPECT_EQ(perm_of(dir / "a.txt"), 0640u);
    EXPECT_EQ(stat_of(dir / "a.txt").st_mtime, 1000000000);
    EXPECT_TRUE(fs::exists(dir / "a.txt.kav"));
}

TEST_F(FlowRun, NamesKeepTheirCase) {
    fs::create_directory(dir / "Dir");
    put("Dir/A.TXT", "Upper");
    EXPECT_RUN(kavp({"Dir/A.TXT"}), 0, "");
    EXPECT_TRUE(fs::exists(dir / "Dir/A.TXT.kav"));
    fs::remove(dir / "Dir/A.TXT");
    // With -n the output name is the archive's own name without ".kav", so this covers the case of
    // the file name on disk and not of the stored one.
    EXPECT_RUN(kavp({"-d", "-n", "Dir/A.TXT.kav"}), 0, "");
    EXPECT_EQ(read_whole(dir / "Dir/A.TXT"), "Upper");
}

TEST_F(FlowRun, PipeRoundTrip) {
    run_opts o;
    o.input = data;
    auto packed = kavp({}, o);
    EXPECT_RUN(packed, 0, "");
    ASSERT_GT(packed.out.size(), 9u);
    EXPECT_EQ(packed.out.compare(0, 9, std::string(std::begin(kav1x::KAV_MAGIC), std::end(kav1x::KAV_MAGIC))), 0);

    o.input = packed.out;
    auto back = kavp({"-d"}, o);
    EXPECT_RUN(back, 0, "");
    EXPECT_TRUE(back.out == data);  // not printed: 300 kB

    // A named file to standard output and back through a "-" argument.
    put("a.txt", data);
    auto c = kavp({"-c", "a.txt"});
    EXPECT_RUN(c, 0, "");
    o.input = c.out;
    auto d = kavp({"-dc", "-"}, o);
    EXPECT_RUN(d, 0, "");
    EXPECT_TRUE(d.out == data);  // not printed: 300 kB
    EXPECT_FALSE(fs::exists(dir / "a.txt.kav"));
}

TEST_F(FlowRun, ExistingOutputNotOverwritten) {
    put("a.txt", data);
    put("a.txt.kav", "old");
    auto r = kavp({"a.txt"});
    EXPECT_RUN(r, 1, "kavp: a.txt.kav: already exists; not overwritten\n");
    EXPECT_EQ(read_whole(dir / "a.txt.kav"), "old");

    EXPECT_RUN(kavp({"-f", "a.txt"}), 0, "");
    fs::remove(dir / "a.txt");
    // Getting the sample data back proves that -f replaced the file holding "old" with a complete
    // archive.
    EXPECT_RUN(kavp({"-d", "a.txt.kav"}), 0, "");
    EXPECT_TRUE(read_whole(dir / "a.txt") == data);  // not printed: 300 kB
}

TEST_F(FlowRun, InputsThatAreNotUsable) {
    fs::create_directory(dir / "sub");
    // Status 2 goes with a warning and status 1 with an error; the three cases here show both.
    EXPECT_RUN(kavp({"sub"}), 2, "kavp: sub: warning: not a regular file -- skipped\n");
    EXPECT_RUN(kavp({"nofile"}), 1, std::string("kavp: nofile: can't open input file: ") + strerror(ENOENT) + "\n");
    put("b.kav", "x");
    EXPECT_RUN(kavp({"b.kav"}), 2, "kavp: b.kav: warning: already has .kav suffix -- unchanged\n");
}

TEST_F(FlowRun, DeleteOnlyAfterSuccess) {
    put("a.txt", data);
    EXPECT_RUN(kavp({"-U", "a.txt"}), 0, "");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    ASSERT_TRUE(fs::exists(dir / "a.txt.kav"));

    // A failed output keeps the input.
    put("a.txt", "other");
    EXPECT_RUN(kavp({"-U", "a.txt"}), 1, "kavp: a.txt.kav: already exists; not overwritten\n");
    EXPECT_EQ(read_whole(dir / "a.txt"), "other");

    // A write failure ends the run and keeps the input, also when decompressing.
    auto r = kavp({"-U", "-f", "-o", "/dev/full", "a.txt"});
    // Writes to /dev/full fail with ENOSPC, which gives a write error without filling a disk.
    EXPECT_RUN(r, 1, std::string("kavp: ") + strerror(ENOSPC) + ": /dev/full\n");
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
    r = kavp({"-d", "-U", "-f", "-o", "/dev/full", "a.txt.kav"});
    EXPECT_RUN(r, 1, std::string("kavp: ") + strerror(ENOSPC) + ": /dev/full\n");
    EXPECT_TRUE(fs::exists(dir / "a.txt.kav"));

    // A damaged member keeps the input.
    std::string packed = read_whole(dir / "a.txt.kav");
    // XOR with a nonzero value changes the byte whatever it was, so the damage doesn't depend on
    // the compressed content.
    packed[packed.size() / 2] ^= 0x55;
    put("bad.kav", packed);
    // With -n the output is called "bad". Under the stored name the run would meet the existing
    // a.txt and fail for that reason instead of the damage.
    r = kavp({"-d", "-U", "-n", "bad.kav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir / "bad.kav"));

    // a.txt still holds "other" and would block the output, as -f isn't given here. The archive
    // dates from the first -U run and contains the sample data.
    fs::remove(dir / "a.txt");
    EXPECT_RUN(kavp({"-d", "-U", "a.txt.kav"}), 0, "");
    EXPECT_FALSE(fs::exists(dir / "a.txt.kav"));
    EXPECT_TRUE(read_whole(dir / "a.txt") == data);  // not printed: 300 kB
}

TEST_F(FlowRun, UnlinkLeavesPermissionsAlone) {
    // The input is deleted without its permission bits being opened up first;
    // a second link to it shows what the deletion did to the file.
    put("a.txt", "x", 0600);
    ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "keep").c_str()), 0);
    EXPECT_RUN(kavp({"-U", "a.txt"}), 0, "");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_EQ(perm_of(dir / "keep"), 0600u);
}

TEST_F(FlowRun, SameFileIsRefused) {
    put("a.txt", data);
    ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "a.txt.kav").c_str()), 0);
    EXPECT_RUN(kavp({"-f", "a.txt"}), 1, "kavp: a.txt: can't compress to same file\n");
    EXPECT_TRUE(read_whole(dir / "a.txt") == data);  // not printed: 300 kB
    // The hard link goes first, so the cases below depend on the -o name alone.
    fs::remove(dir / "a.txt.kav");

    // The single -o output naming the input under another spelling ends the run.
    EXPECT_RUN(kavp({"-f", "-o", "./a.txt", "a.txt", "b"}), 1, "kavp: a.txt: can't compress to same file\n");
    // The missing file "b" produced no message, which shows that the run stopped at the first
    // input. The unchanged content shows that the output wasn't emptied before the refusal.
    EXPECT_TRUE(read_whole(dir / "a.txt") == data);  // not printed: 300 kB

    // An -o output kept open over all inputs is never read back as one of them.
    auto r = kavp({"-f", "-o", "all.kav", "a.txt", "all.kav"});
    // a.txt is already in all.kav when the second argument is reached, so only that argument
    // fails. Unpacking below shows that the archive was still completed.
    EXPECT_RUN(r, 1, "kavp: all.kav: can't compress to same file\n");
    fs::remove(dir / "a.txt");
    EXPECT_RUN(kavp({"-d", "all.kav"}), 0, "");
    EXPECT_TRUE(read_whole(dir / "a.txt") == data);  // not printed: 300 kB

    // Decompressing onto a hard link of the input.
    put("x.kav", make_member({.name = "y", .data = "payload"}));
    // The hard link has the stored name "y", which is where the output would go.
    ASSERT_EQ(link((dir / "x.kav").c_str(), (dir / "y").c_str()), 0);
    auto d = kavp({"-d", "-f", "x.kav"});
    EXPECT_EQ(d.status, 1);
    // rfind with position 0 tests for a prefix, so further messages may follow this one.
    EXPECT_EQ(d.err.rfind("kavp: x.kav: can't decompress to same file\n", 0), 0u) << d.err;
    EXPECT_EQ(fs::file_size(dir / "x.kav"), fs::file_size(dir / "y"));
    // This is the check that catches truncation, since both names share one size. The member is 62
    // bytes long: 9 of magic, 26 of header, 4 of header checksum, 19 for the block and 4 for the
    // end mark.
    EXPECT_GT(fs::file_size(dir / "x.kav"), 30u);
}

TEST_F(FlowRun, DeviceOutputTakesNoTimeOrMode) {
    // The device is shared by the whole system, so its state is noted first and compared after
    // both directions have run.
    struct stat before = stat_of("/dev/null");
    put("a", "alpha", 0600, 1000000000);
    EXPECT_RUN(kavp({"-f", "-o", "/dev/null", "a"}), 0, "");
    put("x.kav", make_member({.name = "x", .mode = 0100600, .mtime_lo = 1000000000, .data = "d"}));
    EXPECT_RUN(kavp({"-d", "-f", "-o", "/dev/null", "x.kav"}), 0, "");
    struct stat after = stat_of("/dev/null");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_NE(after.st_mtime, 1000000000);
}

TEST_F(FlowRun, SymlinkOutputNotWrittenThrough) {
    put("a.txt", data);
    put("victim", "precious");
    ASSERT_EQ(symlink("victim", (dir / "a.txt.kav").c_str()), 0);
    EXPECT_RUN(kavp({"a.txt"}), 1, "kavp: a.txt.kav: already exists; not overwritten\n");
    EXPECT_RUN(kavp({"-f", "a.txt"}), 1,
               std::string("kavp: a.txt.kav: can't open output file: ") + strerror(ELOOP) + "\n");
    EXPECT_EQ(read_whole(dir / "victim"), "precious");

    // A dangling link does not create its target either.
    ASSERT_EQ(symlink("created", (dir / "b.txt.kav").c_str()), 0);
    put("b.txt", "b");
    EXPECT_EQ(kavp({"-f", "b.txt"}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "created"));
}

// A name given with -o under -f is the user's own choice: names that stand for a
// descriptor write to that descriptor, and a symbolic link is followed to a device
// or replaced when it leads to a regular file.
TEST_F(FlowRun, DescriptorNamesAndLinksGivenWithOutputOption) {
    put("a", data, 0600, 1000000000);
    auto unpacks = [&](const std::string &packed) {
        run_opts o;
        o.input = packed;
        run_result d = kavp({"-d"}, o);
        return d.status == 0 && d.out == data;
    };
    // The program under a shell that redirects its descriptors.
    auto shell = [&](const std::string &script) {
        run_opts o;
        o.program = "/bin/sh";
        return kavp({"-c", script, KAVP_BIN}, o);
    };

    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        run_result r = kavp({"-f", "-o", name, "a"});
        EXPECT_RUN(r, 0, "");
        EXPECT_TRUE(unpacks(r.out));
    }
    run_result back = kavp({"-c", "a"});
    ASSERT_EQ(back.status, 0);
    put("a.kav", back.out);
    run_result d = kavp({"-d", "-f", "-o", "/dev/stdout", "a.kav"});
    EXPECT_RUN(d, 0, "");
    EXPECT_TRUE(d.out == data);  // not printed: 300 kB

    // A descriptor redirected to a file fills that file, which keeps its own time and mode;
    // the name /dev/stdout stays as it was.
    const struct stat dev_stdout = stat_of("/dev/stdout");
    for (const char *script : {"exec \"$0\" -f -o /dev/stdout a > out.kav", "exec \"$0\" -f -o /dev/fd/3 a 3> out.kav",
                               "exec \"$0\" -f -o /proc/self/fd/3 a 3>> out.kav"}) {
        SCOPED_TRACE(script);
        put("out.kav", "", 0644, 1500000000);
        EXPECT_RUN(shell(script), 0, "");
        EXPECT_TRUE(unpacks(read_whole(dir / "out.kav")));
        EXPECT_EQ(perm_of(dir / "out.kav"), 0644u);
        EXPECT_NE(stat_of(dir / "out.kav").st_mtime, 1000000000);
    }
    EXPECT_TRUE(S_ISLNK(stat_of("/dev/stdout").st_mode));
    EXPECT_EQ(stat_of("/dev/stdout").st_ino, dev_stdout.st_ino);

    // A descriptor standing for the input itself is refused as the input's own name is.
    EXPECT_RUN(shell("exec \"$0\" -f -o /dev/stdout a >> a"), 1, "kavp: a: can't compress to same file\n");
    EXPECT_TRUE(read_whole(dir / "a") == data);  // not printed: 300 kB

    // Only descriptors the program was started with count: one it opened itself (the input,
    // a thread's wake-up descriptor) is as good as not open, whatever the thread count.
    for (const char *threads : {"-T1", "-T8"}) {
        SCOPED_TRACE(threads);
        EXPECT_RUN(shell(std::string("exec 3>&- 4>&- 5>&- 6>&-; exec \"$0\" ") + threads + " -f -o /dev/fd/3 a"), 1,
                   std::string("kavp: /dev/fd/3: can't open output file: ") + strerror(EBADF) + "\n");
    }

    // A descriptor that is not open, and without -f any existing name, as before.
    EXPECT_RUN(kavp({"-f", "-o", "/dev/fd/999", "a"}), 1,
               std::string("kavp: /dev/fd/999: can't open output file: ") + strerror(EBADF) + "\n");
    EXPECT_RUN(kavp({"-o", "/dev/stdout", "a"}), 1, "kavp: /dev/stdout: already exists; not overwritten\n");

    // A link to a device writes to the device; the link stays.
    ASSERT_EQ(symlink("/dev/null", (dir / "to_null").c_str()), 0);
    EXPECT_RUN(kavp({"-f", "-o", "to_null", "a"}), 0, "");
    EXPECT_TRUE(S_ISLNK(stat_of(dir / "to_null").st_mode));
    EXPECT_RUN(kavp({"-o", "to_null", "a"}), 1, "kavp: to_null: already exists; not overwritten\n");

    // A link to a regular file is replaced by a new file; the file it led to keeps its data.
    put("target", "kept\n", 0644);
    ASSERT_EQ(symlink("target", (dir / "to_file").c_str()), 0);
    EXPECT_RUN(kavp({"-f", "-o", "to_file", "a"}), 0, "");
    EXPECT_TRUE(S_ISREG(stat_of(dir / "to_file").st_mode));
    EXPECT_TRUE(unpacks(read_whole(dir / "to_file")));
    EXPECT_EQ(perm_of(dir / "to_file"), 0600u);
    EXPECT_EQ(read_whole(dir / "target"), "kept\n");

    // A dangling link creates nothing.
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    EXPECT_RUN(kavp({"-f", "-o", "dangling", "a"}), 1,
               std::string("kavp: dangling: can't open output file: ") + strerror(ENOENT) + "\n");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

std::string member_file(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "m%d.kav", i);
    return buf;
}

TEST_F(FlowRun, HostileStoredNamesStayInside) {
    fs::create_directory(dir / "work");
    const std::string outside_abs = dir / "abs_evil";
    const std::vector<std::string> names = {
        "../evil1", "..\\evil2", "a/../../evil3", "sub/../../../evil4",       "c:..\\evil5", "/" + outside_abs,
        "..",       ".",         "./../evil6",    "\\\\server\\share\\evil7",
    };
    int k = 0;
    for (const auto &n : names) {
        std::string file = "work/" + member_file(k++);
        member_fields m{.name = n, .data = "hostile"};
        m.flags |= KAV_F_NAME_PATH;
        put(file, make_member(m));
    }
    for (const auto &args : std::vector<std::vector<std::string>>{{"-d", "-P", "-f"}, {"-d", "-f"}, {"-x", "-f"}}) {
        for (int i = 0; i < k; ++i) {
            auto a = args;
            a.push_back(member_file(i));
            run_opts o;
            o.cwd = dir / "work";
            (void)kavp(a, o);
        }
        // Nothing was written next to the work directory.
        std::vector<std::string> top;
        for (const auto &e : fs::directory_iterator(dir.path)) top.push_back(e.path().filename().string());
        EXPECT_EQ(top, std::vector<std::string>{"work"}) << args[1];
    }
    // Whatever was written lies inside, under cleaned names.
    for (const auto &e : fs::recursive_directory_iterator(dir / "work")) {
        std::string rel = fs::relative(e.path(), dir / "work").string();
        EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
    }
    EXPECT_TRUE(fs::exists(dir / ("work/" + outside_abs.substr(1))));
}

TEST_F(FlowRun, RestoredModeAndTime) {
    struct restore_case {
        const char *label;
        uint32_t mode, lo, hi;
        std::vector<std::string> extra;
        unsigned perm;
        time_t mtime;  // 0: not the stored one
    };
    const restore_case cases[] = {
        {"stored", 0100640, 1000000000, 0, {}, 0640, 1000000000},
        {"no permission bits", 0100000, 1000000000, 0, {}, 0044, 1000000000},
        {"set-user-id", 0104755, 1000000000, 0, {}, 0755, 1000000000},
        {"beyond 32 bits", 0100600, 5, 1, {}, 0600, 0},
        {"--no-mode --no-time", 0100600, 1000000000, 0, {"--no-mode", "--no-time"}, 0604, 1300000000},
    };
    for (const auto &c : cases) {
        // The archive gets 0604 and 1300000000, values no header here stores, so the last row
        // shows that switching off restoring copies the archive file's own mode and time.
        put("x.kav", make_member({.name = "out", .mode = c.mode, .mtime_lo = c.lo, .mtime_hi = c.hi, .data = "d"}),
            0604, 1300000000);
        std::vector<std::string> args = {"-d"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("x.kav");
        auto r = kavp(args);
        EXPECT_EQ(r.status, 0) << c.label;
        EXPECT_EQ(r.err, "") << c.label;
        EXPECT_EQ(perm_of(dir / "out"), c.perm) << c.label;
        time_t t = stat_of(dir / "out").st_mtime;
        if (c.mtime != 0) {
            EXPECT_EQ(t, c.mtime) << c.label;
        } else {
            // The bound is later than all the fixed times in the table, so passing it means that
            // neither the stored nor the archive's time was applied.
            EXPECT_GT(t, 1600000000) << c.label;  // left at the time of writing
        }
        chmod((dir / "out").c_str(), 0600);
        fs::remove(dir / "out");
    }

    // From a pipe with --no-time nothing is copied: the pipe has no times.
    run_opts o;
    o.input = make_member({.name = "p", .mode = 0100600, .mtime_lo = 1000000000, .data = "d"});
    fs::create_directory(dir / "outdir");
    // -p sends the member to a file in outdir although the input is a pipe. Only the time is
    // switched off, so the stored mode 0600 still applies.
    EXPECT_RUN(kavp({"-d", "-poutdir", "--no-time"}, o), 0, "");
    EXPECT_NE(stat_of(dir / "outdir/p").st_mtime, 1000000000);
    EXPECT_EQ(perm_of(dir / "outdir/p"), 0600u);
}

TEST_F(FlowRun, MultipartArchives) {
    put("a", "alpha", 0600, 1000000000);
    put("b", "beta", 0640, 1100000000);
    EXPECT_RUN(kavp({"-o", "all.kav", "a", "b"}), 0, "");
    // Two inputs into one -o output: it takes no time or mode of theirs.
    EXPECT_NE(stat_of(dir / "all.kav").st_mtime, 1000000000);
    fs::create_directory(dir / "x");
    // Unpacking writes beside the archive, so moving it into x keeps the original a and b out of
    // the way.
    fs::rename(dir / "all.kav", dir / "x/all.kav");

    // Every member goes to its stored name, silently, with its time and mode.
    EXPECT_RUN(kavp({"-d", "x/all.kav"}), 0, "");
    EXPECT_EQ(read_whole(dir / "x/a"), "alpha");
    EXPECT_EQ(read_whole(dir / "x/b"), "beta");
    EXPECT_EQ(perm_of(dir / "x/a"), 0600u);
    EXPECT_EQ(perm_of(dir / "x/b"), 0640u);
    EXPECT_EQ(stat_of(dir / "x/a").st_mtime, 1000000000);
    EXPECT_EQ(stat_of(dir / "x/b").st_mtime, 1100000000);
    // The unpacked files are removed because the next run has no -f and would refuse to overwrite
    // them.
    fs::remove(dir / "x/a");
    fs::remove(dir / "x/b");

    EXPECT_RUN(kavp({"-d", "-n", "x/all.kav"}), 2,
               "kavp: x/all.kav: warning: multipart archive -- restoring file names\n");
    EXPECT_EQ(read_whole(dir / "x/b"), "beta");

    auto t = kavp({"-t", "-n", "x/all.kav"});
    EXPECT_EQ(t.status, 2);
    std::string warn = "kavp: x/all.kav: warning: this is a multipart archive (try option `-N')\n";
    EXPECT_EQ(t.err.find(warn), 0u) << t.err;
    // The search from position 1 finds a second copy if there is one: two members must still give
    // one warning.
    EXPECT_EQ(t.err.find(warn, 1), std::string::npos) << t.err;

    auto c = kavp({"-dc", "x/all.kav"});
    EXPECT_RUN(c, 2, warn);
    // Members follow each other in archive order with nothing between them.
    EXPECT_EQ(c.out, "alphabeta");

    // -o with several members: the output takes no time and mode; with one it does.
    EXPECT_EQ(kavp({"-d", "-o", "joined", "x/all.kav"}).status, 2);
    EXPECT_EQ(read_whole(dir / "joined"), "alphabeta");
    EXPECT_NE(stat_of(dir / "joined").st_mtime, 1000000000);
    // A separate archive with one member is the counterpart to "joined": its -o output does take
    // the stored time and mode.
    EXPECT_RUN(kavp({"a"}), 0, "");
    EXPECT_RUN(kavp({"-d", "-o", "single", "a.kav"}), 0, "");
    EXPECT_EQ(stat_of(dir / "single").st_mtime, 1000000000);
    EXPECT_EQ(perm_of(dir / "single"), 0600u);
}

TEST_F(FlowRun, JoinedSingleMembers) {
    put("a", "alpha");
    put("b", "beta");
    EXPECT_RUN(kavp({"a", "b"}), 0, "");
    run_opts o;
    // Data read from standard input has no file name, so the resulting member has none to restore.
    o.input = "nameless";
    auto nameless = kavp({}, o);
    ASSERT_EQ(nameless.status, 0);
    fs::create_directory(dir / "y");
    // Joining complete archives byte by byte gives a valid input with two members, each packed in
    // a run of its own.
    write_whole(dir / "y/ab.kav", read_whole(dir / "a.kav") + read_whole(dir / "b.kav"));
    write_whole(dir / "y/an.kav", read_whole(dir / "a.kav") + nameless.out);

    // The first member is named by its suffix, the second by its stored name.
    EXPECT_RUN(kavp({"-d", "-n", "y/ab.kav"}), 2,
               "kavp: y/ab.kav: warning: multipart archive -- restoring file names\n");
    EXPECT_EQ(read_whole(dir / "y/ab"), "alpha");
    EXPECT_EQ(read_whole(dir / "y/b"), "beta");

    EXPECT_RUN(kavp({"-d", "-n", "y/an.kav"}), 1,
               "kavp: y/an.kav: multipart archive, but no filename stored (use option `-o')\n");
    // The error concerns the second member only; the first was already written and stays.
    EXPECT_EQ(read_whole(dir / "y/an"), "alpha");
}

TEST_F(FlowRun, ConsoleRefusals) {
    put("a.txt", data);
    // Run without terminals, to provide the archive that the last case decompresses.
    EXPECT_RUN(kavp({"a.txt"}), 0, "");
    run_opts tty_in;
    // This also keeps kavp() from replacing standard input with /dev/null.
    tty_in.stdin_tty = true;
    EXPECT_RUN(kavp({"-"}, tty_in), 1, "kavp: <stdin>: uncompressed data not read from a terminal\n");
    EXPECT_RUN(kavp({"-d", "-"}, tty_in), 1, "kavp: <stdin>: compressed data not read from a terminal\n");
    run_opts tty_out;
    tty_out.stdout_tty = true;
    auto r = kavp({"-c", "a.txt"}, tty_out);
    EXPECT_RUN(r, 1, "kavp: <stdout>: compressed data not written to a terminal\n");
    // The refusal comes before any output, so not even the magic reaches the terminal.
    EXPECT_EQ(r.out, "");
    EXPECT_RUN(kavp({"-dc", "a.txt.kav"}, tty_out), 1, "kavp: <stdout>: uncompressed data not written to a terminal\n");
}

}  // namespace
