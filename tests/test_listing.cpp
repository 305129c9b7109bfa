// Listings and reports: the -l layouts, --ls, --info, the totals, and the
// date, time and permission texts they are made of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/listing.h"
#include "cli/run_state.h"
#include "cli/timefmt.h"
#include "run_kavp.h"

namespace {

// ---------------------------------------------------------------------------
// Crafting members byte by byte, so every size, time and mode is known.

uint32_t adler32(const std::vector<uint8_t> &bytes) {
    // a starts at 1, so empty input gives 1 and not 0. The single byte 97 gives a = 98 and b = 98,
    // that is 0x00620062.
    uint32_t a = 1, b = 0;
    for (uint8_t x : bytes) {
        // Reducing at every step keeps both sums below 65521, so each fits its 16-bit half of the
        // result.
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Appends the low n bytes of v, most significant first: put(out, 0x0940, 2) adds 09 40. Higher
// bytes of v are dropped silently. The counter must be signed, since the loop ends when it falls
// below 0.
void put(std::vector<uint8_t> &out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint32_t PLAIN_FLAGS = 0x0E300030;  // writer marks, charset 3, system 14, no checksums
// Set in flags, it makes header_bytes insert the four-byte filter field, which moves every later
// field back by four.
constexpr uint32_t FILTER_FLAG = 0x00000800;

// Only c bytes of data follow the two lengths in the file; u is just a number there. A block can
// therefore claim 262144 bytes and cost one, which is enough for listings, as they report lengths
// from the block headers.
struct block_spec {
    uint32_t u;         // uncompressed length
    uint32_t c;         // compressed length (c == u: a stored block)
    bool hole = false;  // leave the data as a hole in a sparse file
};

// The defaults describe an ordinary member, so a test names only what matters to it. Designated
// initialisers must follow the declaration order, so moving a field here breaks the constants and
// tests below.
struct member_spec {
    std::string name{};
    uint32_t mode = 0100644;
    uint32_t mtime = 0;
    uint8_t method = 1;
    uint8_t level = 5;
    uint32_t flags = PLAIN_FLAGS;
    uint32_t filter = 0;
    uint32_t needed = 0x0940;
    std::vector<block_spec> blocks{};
};

// The header fields are gathered in h, apart from the nine leading bytes in out, because the
// checksum covers h alone. The order of the put calls is the file format; --info prints several of
// these fields back, such as 0x1020 as 1.020 and 0x0940 as 0.940.
std::vector<uint8_t> header_bytes(const member_spec &m) {
    std::vector<uint8_t> out = {0x89, 0x4B, 0x41, 0x56, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> h;
    put(h, 0x1020, 2);
    put(h, 0x2020, 2);
    put(h, m.needed, 2);
    put(h, m.method, 1);
    put(h, m.level, 1);
    put(h, m.flags, 4);
    if (m.flags & FILTER_FLAG) put(h, m.filter, 4);
    put(h, m.mode, 4);
    put(h, m.mtime, 4);
    put(h, 0, 4);
    // The length takes one byte, so a name may have at most 255 characters. It is stored without a
    // terminator, and an empty name is just the zero length.
    put(h, m.name.size(), 1);
    h.insert(h.end(), m.name.begin(), m.name.end());
    uint32_t sum = adler32(h);
    out.insert(out.end(), h.begin(), h.end());
    put(out, sum, 4);
    return out;
}

// Writes the members one after another; hole blocks are skipped over, so a
// member of a gigabyte costs a few kilobytes on disk.
void write_members(const std::string &path, const std::vector<member_spec> &members) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Every write goes to an explicit position with pwrite, so leaving a hole is no more than
    // moving pos forward.
    off_t pos = 0;
    auto emit = [&](const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), pos), static_cast<ssize_t>(bytes.size()));
        pos += static_cast<off_t>(bytes.size());
    };
    for (const member_spec &m : members) {
        emit(header_bytes(m));
        for (const block_spec &b : m.blocks) {
            std::vector<uint8_t> rec;
            put(rec, b.u, 4);
            put(rec, b.c, 4);
            if (b.hole) {
                // The two lengths are written for real and only the data is skipped. When read,
                // the hole yields zero bytes.
                emit(rec);
                pos += b.c;
                continue;
            }
            for (uint32_t i = 0; i < b.c; i++) rec.push_back(static_cast<uint8_t>('a' + i % 26));
            emit(rec);
        }
        // A zero where the next block's uncompressed length would stand ends the member. These
        // four bytes also extend the file past a final hole, which would otherwise be missing from
        // its size.
        emit({0, 0, 0, 0});
    }
    close(fd);
}

// A file that cannot be opened gives the same empty result as an empty file.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    // An int, because a char could not tell the byte 0xFF from EOF.
    int ch;
    while ((ch = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(ch));
    fclose(f);
    return out;
}

// The three members of the layout tables: a half-size member with a stored
// time, a thorough-method member without a time and with an execute bit, and
// an empty filtered member without a stored name and without permission bits.
const member_spec MEMBER_A = {.name = "a.txt", .mode = 0100644, .mtime = 981173106, .blocks = {{100, 50}}};
// Two blocks, so the listing has to add up: 262144 + 5 = 262149 bytes unpacked and 1000 + 5 = 1005
// packed, a ratio of 0.4%. The zero time makes the date columns blank.
const member_spec MEMBER_B = {
    .name = "b.bin", .mode = 0100755, .mtime = 0, .method = 3, .level = 9, .blocks = {{262144, 1000}, {5, 5}}};
// No blocks at all, so both sizes are 0 and the ratio is taken of 0 by 0. With no stored name the
// listing falls back on the name of the compressed file, c.kav without its suffix.
const member_spec MEMBER_C = {.name = "",
                              .mode = 0,
                              .mtime = 1000000000,
                              .method = 2,
                              .level = 1,
                              .flags = PLAIN_FLAGS | FILTER_FLAG,
                              .filter = 3,
                              .needed = 0x0950};

// Gives each test a directory of its own holding a.kav, b.kav and c.kav, one member each, and runs
// the program inside it so that the names in the output carry no path.
class Listing : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string base = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kavp_listing_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable,
        // zero-terminated copy.
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        write_members(dir + "/a.kav", {MEMBER_A});
        write_members(dir + "/b.kav", {MEMBER_B});
        write_members(dir + "/c.kav", {MEMBER_C});
    }
    void TearDown() override {
        std::error_code ec;
        // If SetUp stopped before setting dir, the path is empty and nothing is removed.
        std::filesystem::remove_all(dir, ec);
    }
    run_result run(const std::vector<std::string> &args, std::string input = {}) {
        run_opts o;
        // The expected dates are written in UTC; without this they would shift with the zone of
        // the machine.
        o.env_set = {{"TZ", "UTC"}};
        o.cwd = dir;
        o.input = std::move(input);
        // Empty input means no input: the program then reads from the null device.
        if (o.input.empty()) o.stdin_devnull = true;
        return run_kavp(args, o);
    }
};

// Splits at newlines without an empty last entry for the final one: "a\n\nb\n" gives "a", "" and
// "b". A last line without a newline is kept. Empty text gives an empty vector, so callers check
// the size before they index or call back().
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// The -l layouts, one table each.

TEST_F(Listing, DefaultLayoutWithHeadingAndTotals) {
    run_result r = run({"-l", "a.kav", "b.kav", "c.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The totals' ratio comes from the summed sizes, 1055 / 262249 = 0.4%, and is not the mean of
    // the three rows. Method 2 shows as (15) after the name, method 3 as 999 with its level.
    EXPECT_EQ(r.out,
              "method      compressed  uncompr. ratio uncompressed_name\n"
              "KAV1X-1            50       100  50.0% a.txt\n"
              "KAV1X-999/9      1005    262149   0.4% b.bin\n"
              "KAV1X-1(15)         0         0   0.0% c\n"
              "                 1055    262249   0.4% (totals -- 3 files)\n");
}

TEST_F(Listing, DefaultLayoutOneFileHasNoTotals) {
    run_result r = run({"-l", "a.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "method      compressed  uncompr. ratio uncompressed_name\n"
              "KAV1X-1            50       100  50.0% a.txt\n");
}

TEST_F(Listing, QuietLayoutHasNeitherHeadingNorTotals) {
    run_result r = run({"-l", "-q", "a.kav", "c.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "KAV1X-1            50       100  50.0% a.txt\n"
              "KAV1X-1(15)         0         0   0.0% c\n");
}

TEST_F(Listing, VerboseLayoutWithDatesAndTotals) {
    run_result r = run({"-l", "-v", "a.kav", "b.kav", "c.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // This layout puts the unpacked length before the packed one, the reverse of the default
    // layout. The totals line follows the same order.
    EXPECT_EQ(r.out,
              "Method         Length    Packed  Ratio     Date    Time   Name\n"
              "------         ------    ------  -----     ----    ----   ----\n"
              "KAV1X-1           100        50  50.0%  2001-02-03 04:05  a.txt\n"
              "KAV1X-999/9    262149      1005   0.4%                    b.bin\n"
              "KAV1X-1(15)         0         0   0.0%  2001-09-09 01:46  c\n"
              "              -------   -------  -----                    ----\n"
              "               262249      1055   0.4%                    3 files\n");
}

TEST_F(Listing, ExtraVerboseLayoutShowsModeFullDateAndBothNames) {
    run_result r = run({"-l", "-v", "-v", "a.kav", "b.kav", "c.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // MEMBER_C's stored mode is 0, yet its row shows read bits for group and others.
    // mode_string(0) alone gives ten dashes, so the listing replaces a zero mode before
    // formatting; --info still prints the raw zero.
    EXPECT_EQ(r.out,
              "-rw-r--r--  2001-02-03 04:05:06  a.kav                a.txt\n"
              "-rwxr-xr-x                       b.kav                b.bin\n"
              "----r--r--  2001-09-09 01:46:40  c.kav                c\n");
}

TEST_F(Listing, LocalTimeZoneMovesTheDate) {
    // The fixture's run() fixes TZ to UTC, so this test fills in its own options. POSIX zone
    // offsets count westward, hence the minus sign for a zone to the east, and 04:05:06 becomes
    // 05:05:06.
    run_opts o;
    o.env_set = {{"TZ", "UTC-1"}};  // one hour east
    o.cwd = dir;
    o.stdin_devnull = true;
    run_result r = run_kavp({"-l", "-v", "-v", "a.kav"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-rw-r--r--  2001-02-03 05:05:06  a.kav                a.txt\n");
}

TEST_F(Listing, OneFileOfThreeMembersTotalsItsMembers) {
    member_spec named_c = MEMBER_C;
    named_c.name = "c.dat";  // members after the first need a stored name
    write_members(dir + "/all.kav", {MEMBER_A, MEMBER_B, named_c});
    run_result r = run({"-l", "all.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // A heading, three members and the totals. Totals appear here for a single file because
    // members are counted, while a file with one member gets none. The assertion also guards the
    // fixed indexes below.
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[1], "KAV1X-1            50       100  50.0% a.txt");
    EXPECT_EQ(out[4], "                 1055    262249   0.4% (totals -- 3 files)");
}

// Sizes from 10^9 on leave the 9-wide column and are printed in full.
TEST_F(Listing, GigabyteMembersPrintFullWidthSizes) {
    const uint32_t n = 3815;  // 3815 blocks of 256 KiB: 1,000,079,360 bytes
    member_spec stored = {.name = "d.dat", .mode = 0100644, .mtime = 981173106};
    member_spec packed = {.name = "e.dat", .mode = 0100644, .mtime = 981173106};
    // Both members unpack to the same size. The stored one has holes for data and takes up little
    // disk; the packed one has one byte of data per block, so its packed size is the block count,
    // 3815.
    for (uint32_t i = 0; i < n; i++) {
        stored.blocks.push_back({262144, 262144, true});
        packed.blocks.push_back({262144, 1});
    }
    write_members(dir + "/d.kav", {stored});
    write_members(dir + "/e.kav", {packed});

    run_result r = run({"-l", "d.kav", "e.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Ten digits push the rest of the row to the right instead of being cut. The totals add up to
    // 3815 + 1000079360 = 1000083175 packed and 2 * 1000079360 = 2000158720 unpacked.
    EXPECT_EQ(r.out,
              "method      compressed  uncompr. ratio uncompressed_name\n"
              "KAV1X-1     1000079360 1000079360 100.0% d.dat\n"
              "KAV1X-1          3815 1000079360   0.0% e.dat\n"
              "            1000083175 2000158720  50.0% (totals -- 2 files)\n");

    r = run({"-l", "-v", "d.kav", "e.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // Two heading lines, two members, a rule and the totals, so the totals line is out[5].
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_EQ(out[2], "KAV1X-1     1000079360 1000079360 100.0%  2001-02-03 04:05  d.dat");
    EXPECT_EQ(out[3], "KAV1X-1     1000079360      3815   0.0%  2001-02-03 04:05  e.dat");
    EXPECT_EQ(out[5], "            2000158720 1000083175  50.0%                    2 files");

    r = run({"--ls", "d.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 1000079360 Feb  3  2001 d.dat\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// --ls: owner and group are the full unsigned ids of the compressed file.

TEST_F(Listing, LsTableWithFlags) {
    // Giving files away needs privileges, so the test is skipped where chown fails. The id 65534
    // is well above what a signed 16-bit number holds, so a narrowed id would show.
    for (const char *f : {"a.kav", "b.kav", "c.kav"})
        if (chown((dir + "/" + f).c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs to change file owners";

    struct ls_case {
        const char *flags;
        const char *a_line;
        const char *c_line;
        const char *b_tail;  // b.kav has no stored time: its date is the run's
    };
    // G drops the group column, Q puts the name in double quotes, and F adds a star to an
    // executable, after the closing quote when both are given. Only b.bin has execute bits, so
    // only its tail changes with F.
    const ls_case cases[] = {
        {"--ls", "-rw-r--r--   1 65534    65534         100 Feb  3  2001 a.txt",
         "----r--r--   1 65534    65534           0 Sep  9  2001 c", " b.bin"},
        {"--ls=G", "-rw-r--r--   1 65534         100 Feb  3  2001 a.txt",
         "----r--r--   1 65534           0 Sep  9  2001 c", " b.bin"},
        {"--ls=Q", "-rw-r--r--   1 65534    65534         100 Feb  3  2001 \"a.txt\"",
         "----r--r--   1 65534    65534           0 Sep  9  2001 \"c\"", " \"b.bin\""},
        {"--ls=F", "-rw-r--r--   1 65534    65534         100 Feb  3  2001 a.txt",
         "----r--r--   1 65534    65534           0 Sep  9  2001 c", " b.bin*"},
        {"--ls=GQF", "-rw-r--r--   1 65534         100 Feb  3  2001 \"a.txt\"",
         "----r--r--   1 65534           0 Sep  9  2001 \"c\"", " \"b.bin\"*"},
    };
    for (const ls_case &tc : cases) {
        SCOPED_TRACE(tc.flags);
        // b.bin is dated with the moment of the run, which the test cannot know exactly, so it
        // takes the clock on both sides of the run and accepts any time between.
        time_t before = time(nullptr);
        run_result r = run({tc.flags, "a.kav", "b.kav", "c.kav"});
        time_t after = time(nullptr);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out = lines(r.out);
        ASSERT_EQ(out.size(), 3u) << r.out;
        EXPECT_EQ(out[0], tc.a_line);
        EXPECT_EQ(out[2], tc.c_line);

        // The current time, hours and minutes, at some moment during the run.
        std::string b = out[1];
        // Without this, a line shorter than the tail would wrap the unsigned subtraction below to
        // a huge offset.
        ASSERT_GE(b.size(), strlen(tc.b_tail));
        EXPECT_EQ(b.substr(b.size() - strlen(tc.b_tail)), tc.b_tail);
        bool date_ok = false;
        // The column shows only minutes, but stepping by seconds catches a run that crosses into
        // the next minute, or midnight. The loop goes one second beyond the later reading.
        for (time_t t = before; t <= after + 1 && !date_ok; t++) {
            struct tm tm {};
            gmtime_r(&t, &tm);
            char date[40];
            // %e pads the day with a space, as in "Feb  3", which is how the listing prints it.
            strftime(date, sizeof date, " %b %e %H:%M ", &tm);
            date_ok = b.find(std::string("     262149") + date) != std::string::npos;
        }
        EXPECT_TRUE(date_ok) << b;
        EXPECT_EQ(b.substr(0, 15), "-rwxr-xr-x   1 ");
    }
}

// --ls=F marks a member as executable when its stored mode has an execute bit of any class,
// and only then. Each permission bit is tried on its own, and so are the set-id and sticky
// bits, which are not shown: without any permission bit the listings show the default read
// permission. The -l -v -v layout shows the same permission text.
TEST_F(Listing, LsMarksExecutablesByEachExecuteBitAlone) {
    struct bit_case {
        unsigned bit;
        const char *mode;  // as listed
        bool executable;
    };
    const bit_case cases[] = {
        {0400, "-r--------", false},  {0200, "--w-------", false},  {0100, "---x------", true},
        {0040, "----r-----", false},  {0020, "-----w----", false},  {0010, "------x---", true},
        {0004, "-------r--", false},  {0002, "--------w-", false},  {0001, "---------x", true},
        {04000, "----r--r--", false}, {02000, "----r--r--", false}, {01000, "----r--r--", false},
        {0111, "---x--x--x", true},   {0666, "-rw-rw-rw-", false},
    };
    std::vector<std::string> args_f = {"--ls=F"}, args_plain = {"--ls"}, args_l = {"-l", "-v", "-v"};
    for (const bit_case &c : cases) {
        char name[16];
        snprintf(name, sizeof name, "m%04o", c.bit);
        write_members(dir + "/" + name + ".kav",
                      {{.name = name, .mode = 0100000 | c.bit, .mtime = 981173106, .blocks = {{10, 10}}}});
        for (auto *args : {&args_f, &args_plain, &args_l}) args->push_back(std::string(name) + ".kav");
    }
    const std::vector<std::string> f = lines(run(args_f).out), plain = lines(run(args_plain).out),
                                   l = lines(run(args_l).out);
    ASSERT_EQ(f.size(), std::size(cases));
    ASSERT_EQ(plain.size(), std::size(cases));
    ASSERT_EQ(l.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const bit_case &c = cases[k];
        char name[16];
        snprintf(name, sizeof name, "m%04o", c.bit);
        SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << c.bit);
        EXPECT_EQ(f[k].substr(0, 10), c.mode);
        EXPECT_EQ(l[k].substr(0, 10), c.mode);
        const std::string tail = std::string(" ") + name;
        EXPECT_EQ(f[k].substr(f[k].size() - tail.size() - c.executable), tail + (c.executable ? "*" : ""));
        EXPECT_EQ(plain[k].substr(plain[k].size() - tail.size()), tail) << "no mark without F";
    }
}

TEST_F(Listing, LsFromStandardInputNamesUserAndGroup) {
    std::vector<uint8_t> bytes = file_bytes(dir + "/a.kav");
    // Built from iterators, the string keeps the zero bytes; a C string would end at the sixth
    // byte of the header. With no compressed file to take ids from, the row has the fixed words
    // user and group, and <stdout> in place of the stored name a.txt.
    run_result r = run({"--ls"}, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-rw-r--r--   1 user     group         100 Feb  3  2001 <stdout>\n");
}

TEST_F(Listing, ListFromStandardInputReadsOverTheBlocks) {
    write_members(dir + "/all.kav", {MEMBER_A, MEMBER_B});
    std::vector<uint8_t> bytes = file_bytes(dir + "/all.kav");
    run_result r = run({"-l", "-q"}, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(r.status, 2) << r.err;  // the (quiet) multipart warning: all members go to one output
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "KAV1X-1            50       100  50.0% <stdout>\n"
              "KAV1X-999/9      1005    262149   0.4% <stdout>\n");
}

// ---------------------------------------------------------------------------
// --info: the verbose table line and the raw header fields.

TEST_F(Listing, InfoTable) {
    run_result r = run({"--info", "a.kav", "b.kav", "c.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each member takes two lines: the row of the verbose layout without its heading, then the raw
    // fields. Mo is octal and Me is method/level. Fi appears only for MEMBER_C, whose flags are
    // PLAIN_FLAGS | FILTER_FLAG = 0x0e300830.
    EXPECT_EQ(r.out,
              "KAV1X-1           100        50  50.0%  2001-02-03 04:05  a.txt\n"
              "   1.020 2.020 0.940  Fl: 0x0e300030  Mo: 000000100644  Me: 1/5  OS: 14\n"
              "KAV1X-999/9    262149      1005   0.4%                    b.bin\n"
              "   1.020 2.020 0.940  Fl: 0x0e300030  Mo: 000000100755  Me: 3/9  OS: 14\n"
              "KAV1X-1(15)         0         0   0.0%  2001-09-09 01:46  c\n"
              "   1.020 2.020 0.950  Fl: 0x0e300830  Mo: 000000000000  Me: 2/1  OS: 14  Fi:   3\n");
}

TEST_F(Listing, InfoOnRefusedHeaderOnlyWithDoubleForce) {
    std::vector<uint8_t> bytes = header_bytes(MEMBER_A);
    // The last byte belongs to the checksum itself, so all the other fields stay readable and the
    // -ff run can still print them.
    bytes.back() ^= 0x01;  // the header checksum no longer matches
    {
        FILE *f = fopen((dir + "/r.kav").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    run_result r = run({"--info", "r.kav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavp: r.kav: header corrupted (checksum error)\n");

    r = run({"--info", "-ff", "r.kav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavp: r.kav: header corrupted (checksum error)\n");
    // Double force prints the fields but does not turn the error into success: the message and
    // status 1 remain. The sizes are 0 because the file ends after the header and has no blocks to
    // add up.
    EXPECT_EQ(r.out,
              "KAV1X-1             0         0   0.0%  2001-02-03 04:05\n"
              "   1.020 2.020 0.940  Fl: 0x0e300030  Mo: 000000100644  Me: 1/5  OS: 14\n");
}

// ---------------------------------------------------------------------------
// Test totals, on standard error.

member_spec valid_member(const std::string &name) {
    // Unlike the members above, these must pass -t and not only be listed. Equal lengths mark both
    // blocks as stored, so the letters from write_members are taken as they are, and the flags
    // announce no checksum to match.
    return {.name = name, .mode = 0100644, .mtime = 981173106, .blocks = {{10, 10}, {3, 3}}};
}

TEST_F(Listing, TestTotals) {
    write_members(dir + "/t1.kav", {valid_member("t1")});
    write_members(dir + "/t2.kav", {valid_member("t2")});
    write_members(dir + "/t3.kav", {valid_member("t3")});
    write_members(dir + "/m3.kav", {valid_member("x"), valid_member("y"), valid_member("z")});

    struct totals_case {
        std::vector<std::string> args;
        const char *last_line;  // null: no totals line
    };
    const totals_case cases[] = {
        {{"-t", "-v", "t1.kav", "t2.kav", "t3.kav"}, "3 files were successfully tested"},
        {{"-t", "-v", "m3.kav"}, "1 file was successfully tested [containing 3 files]"},
        {{"-t", "-v", "t1.kav", "m3.kav"}, "2 files were successfully tested [containing 4 files]"},
        {{"-t", "t1.kav", "t2.kav", "t3.kav"}, nullptr},
        {{"-t", "-v", "t1.kav"}, nullptr},
    };
    for (const totals_case &tc : cases) {
        SCOPED_TRACE(tc.args.back());
        run_result r = run(tc.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        if (tc.last_line != nullptr) {
            EXPECT_EQ(err.back(), tc.last_line) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        } else {
            EXPECT_EQ(r.err.find("successfully tested"), std::string::npos) << r.err;
        }
    }

    // An input whose member fails counts among the inputs but not among the files tested.
    write_members(dir + "/bad.kav", {{.name = "bad", .blocks = {{100, 101}}}});
    run_result r = run({"-t", "-v", "t1.kav", "bad.kav", "t3.kav"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> err = lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "3 files were successfully tested [containing 2 files]") << r.err;
}

// Members written by the program itself list and test the same way.
TEST_F(Listing, MembersOfTheRealWriter) {
    for (const char *name : {"p.txt", "q.txt", "r.txt"}) {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 5000; i++) fputc("kavp\n"[i % 5], f);
        fclose(f);
    }
    // With -o, several inputs become members of one file, each with its stored name, which is what
    // the listing below relies on.
    run_result r = run({"-o", "all.kav", "p.txt", "q.txt", "r.txt"});
    ASSERT_EQ(r.status, 0) << r.err;

    r = run({"-t", "-v", "all.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err).back(), "1 file was successfully tested [containing 3 files]");

    r = run({"-l", "all.kav"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    for (int i = 1; i <= 3; i++) {
        // Columns 0 to 11 hold the method and 21 to 30 the unpacked size. The packed size and
        // ratio between and after them are left out, as they depend on how well the compressor
        // does.
        EXPECT_EQ(out[i].substr(0, 12), "KAV1X-1     ");
        EXPECT_EQ(out[i].substr(21, 10), "      5000") << out[i];
    }
    EXPECT_EQ(out[1].substr(out[1].size() - 6), " p.txt");
    EXPECT_EQ(out[3].substr(out[3].size() - 6), " r.txt");
    EXPECT_EQ(out[4].substr(21, 10), "     15000") << out[4];
    EXPECT_EQ(out[4].substr(out[4].size() - 20), " (totals -- 3 files)");
}

// ---------------------------------------------------------------------------
// The pieces, in process.

TEST(SizeRatio, Table) {
    struct ratio_case {
        uint64_t u, c;
        uint32_t expected;
    };
    const ratio_case cases[] = {
        {0, 0, 0},
        {0, 7, 1000000},  // an empty member with a nonzero compressed size
        {100, 50, 500000},
        {3, 1, 333333},
        {262149, 1005, 3833},
        {1000079360, 1000079360, 1000000},
        // c beyond 1.8e13: the scale gives up digits instead of overflowing
        {2000000000000000, 1000000000000000, 500000},
        {UINT64_MAX, UINT64_MAX, 1000000},
        {9223372036854775808u, 9223372036854775808u, 1000000},
        // c x 10^6 just fits: the full scale is kept, and no digit of u is given up
        {9999999999, UINT64_MAX / 1000000, 1844674407},
    };
    for (const ratio_case &tc : cases) EXPECT_EQ(size_ratio(tc.u, tc.c), tc.expected) << "u=" << tc.u << " c=" << tc.c;
}

TEST(ModeString, Table) {
    struct mode_case {
        unsigned mode;
        const char *text;
    };
    const mode_case cases[] = {
        {0100644, "-rw-r--r--"}, {0755, "-rwxr-xr-x"},    {0, "----------"},
        {0421, "-r---w---x"},    {0107777, "-rwxrwxrwx"},  // set-id and sticky bits are not shown
        {040700, "-rwx------"},                            // nor is the file type
    };
    for (const mode_case &tc : cases) EXPECT_STREQ(mode_string(tc.mode).data(), tc.text) << std::oct << tc.mode;
}

class LocalZone : public ::testing::Test {
  protected:
    std::string saved_tz;
    bool had_tz = false;
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz) saved_tz = tz;
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

TEST_F(LocalZone, DateTime) {
    char buf[40];
    zone("UTC-1");  // one hour east of Greenwich
    format_datetime(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "1970-01-01 01:00:00");
    zone("UTC");
    format_datetime(buf, sizeof buf, 981173106);
    EXPECT_STREQ(buf, "2001-02-03 04:05:06");
    // -1 is an ordinary time, one second before the epoch, and must not be taken for an error
    // value.
    format_datetime(buf, sizeof buf, -1);
    EXPECT_STREQ(buf, "1969-12-31 23:59:59");

    struct tm tm {};
    // Years count from 1900 and months from 0, so 99 and 11 mean December 1999.
    tm.tm_year = 99;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // The text has 19 characters and needs one more byte for the terminator. buf is larger, but
    // the size passed is the limit the function has to work with.
    format_datetime_tm(buf, 20, &tm);  // the smallest buffer that holds it
    EXPECT_STREQ(buf, "1999-12-31 23:05:09");
}

// The short date keeps hours and minutes for 180 days back and one hour ahead.
TEST_F(LocalZone, LsDateAgainstTheStartOfTheRun) {
    zone("UTC");
    const time_t start_time = 1000000000;  // 2001-09-09 01:46:40
    struct ls_case {
        int64_t offset;  // file time minus start time
        const char *text;
    };
    const ls_case cases[] = {
        {-864000, "Aug 30 01:46"},                            // 10 days before
        {-15552000, "Mar 13 01:46"},                          // exactly 180 days before
        {-15552001, "Mar 13  2001"},                          // one second more
        {-17280000, "Feb 21  2001"},                          // 200 days before
        {0, "Sep  9 01:46"},         {1800, "Sep  9 02:16"},  // 30 minutes ahead
        {3600, "Sep  9 02:46"},                               // exactly one hour ahead
        {3601, "Sep  9  2001"},      {7200, "Sep  9  2001"},  // 2 hours ahead
    };
    for (const ls_case &tc : cases) {
        char buf[40];
        format_ls_date(buf, sizeof buf, static_cast<time_t>(start_time + tc.offset), start_time);
        EXPECT_STREQ(buf, tc.text) << tc.offset;
    }
    char small[13];
    format_ls_date(small, sizeof small, 0, start_time);
    EXPECT_STREQ(small, "Jan  1  1970");
}

}  // namespace
