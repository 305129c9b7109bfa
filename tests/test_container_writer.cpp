// The container writer of the library makes, byte for byte, the members the kavp program
// makes from the same input and settings: for every level digit, filter and checksum choice,
// names, modes and times, empty input and the block-size edges, incompressible blocks stored;
// on 1, 2 and 8 workers; with input pushed in pieces of every awkward size; through
// kav_write, kav_write_view, kav_writer_set_fd and kav_compress alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "container_api.h"
#include "kav1x_container.h"
#include "prng.h"
#include "run_kavp.h"
#include "sample_data.h"
#include "sanitized.h"
#include "scratch_files.h"

namespace {

using sample::mixed;
using sample::noise;
using sample::text;

constexpr size_t kBlock = KAV_BLOCK_SIZE;

// The program's options for a case, and the library's settings that mean the same.
struct setting {
    std::vector<std::string> args;
    kav_writer_settings s;
};

std::string label(const setting &c) {
    std::string a;
    for (const auto &x : c.args) a += x + " ";
    return a.empty() ? "(defaults)" : a;
}

kav_writer_settings settings(int level, int filter = 0, int checksum = KAV_CHECK_DATA, int crc32 = 0, int workers = 1) {
    return kav_writer_settings{level, filter, checksum, crc32, workers};
}

class ContainerWriter : public ::testing::Test {
  protected:
    static inline scratch_dir *dir = nullptr;
    static void SetUpTestSuite() { dir = new scratch_dir; }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // `name` holding `data` with mode 0640 and time `mtime`.
    static std::string put(const std::string &name, const std::string &data, time_t mtime = 1000000000) {
        const std::string path = *dir / name;
        put_file(path, data, 0640, mtime);
        return path;
    }

    static kav_member_info info_of(const std::string &path, const char *stored, uint32_t flags) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return kav_member_info{stored, static_cast<uint32_t>((st.st_mode & 0777) | 0100400),
                               static_cast<int64_t>(st.st_mtime), flags};
    }

    // What `kavp -c <args> <name>` writes, run in the scratch directory.
    static std::string program(const std::vector<std::string> &args, const std::vector<std::string> &names) {
        std::vector<std::string> a = {"-c", "-T1"};
        a.insert(a.end(), args.begin(), args.end());
        a.insert(a.end(), names.begin(), names.end());
        run_result r = run_kavp(a, {.stdin_devnull = true, .cwd = dir->path});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// Every level digit, filter and checksum choice, on the block-size edges and mixed data.
TEST_F(ContainerWriter, EverySettingGivesTheProgramsBytes) {
    std::vector<setting> cases;
    for (int d = 1; d <= 9; d++) cases.push_back({{"-" + std::to_string(d)}, settings(d)});
    cases.push_back({{}, settings(0)});
    for (int f : {1, 2, 4, 16}) cases.push_back({{"--filter=" + std::to_string(f)}, settings(3, f)});
    cases.push_back({{"-9", "--filter=3"}, settings(9, 3)});
    cases.push_back({{"-F"}, settings(3, 0, KAV_CHECK_NONE)});
    cases.push_back({{"-1", "-F"}, settings(1, 0, KAV_CHECK_NONE)});
    cases.push_back({{"-8", "-F"}, settings(8, 0, KAV_CHECK_NONE)});  // the thorough method still sums
    cases.push_back({{"-C"}, settings(3, 0, KAV_CHECK_DATA)});
    cases.push_back({{"-C", "-C"}, settings(3, 0, KAV_CHECK_PACKED)});
    cases.push_back({{"-7", "-C", "-C", "--filter=2"}, settings(7, 2, KAV_CHECK_PACKED)});
    cases.push_back({{"--crc32"}, settings(3, 0, KAV_CHECK_DATA, 1)});
    cases.push_back({{"--crc32", "-C", "-C"}, settings(3, 0, KAV_CHECK_PACKED, 1)});
    cases.push_back({{"--crc32", "-F"}, settings(2, 0, KAV_CHECK_NONE, 1)});
    cases.push_back({{"-9", "--crc32", "-C", "-C"}, settings(9, 0, KAV_CHECK_PACKED, 1)});

    struct input {
        const char *name;
        std::string data;
    };
    const std::vector<input> inputs = {
        {"empty", ""},
        {"one", "x"},
        {"block", text(kBlock, 1)},
        {"block1", text(kBlock + 1, 2)},
        {"noise", noise(kBlock + 300, 3)},  // both blocks stored
        {"mixed", mixed(KAVP_SANITIZED ? 2 : 4, 4)},
    };
    for (const input &in : inputs) put(in.name, in.data);

    for (const setting &c : cases) {
        const bool slow = c.s.level >= 7;
        for (const input &in : inputs) {
            if (slow && KAVP_SANITIZED && in.data.size() > 2 * kBlock) continue;
            SCOPED_TRACE(label(c) + in.name);
            const std::string want = program(c.args, {in.name});
            const kav_member_info m = info_of(*dir / in.name, in.name, KAV_F_DST_STDOUT);
            for (int workers : {1, 2, 8}) {
                SCOPED_TRACE("workers " + std::to_string(workers));
                kav_writer_settings s = c.s;
                s.workers = workers;
                const api::written w = api::write_members(s, {m}, {in.data}, api::write_way::copy);
                ASSERT_EQ(w.status, KAV_S_OK);
                EXPECT_TRUE(same_bytes(w.bytes, want));
            }
        }
    }
}

// The ways of taking the output and the sizes input comes in change nothing.
TEST_F(ContainerWriter, EveryWayAndEverySplitGivesTheSameBytes) {
    const std::string data = mixed(KAVP_SANITIZED ? 3 : 5, 11);
    put("data.bin", data);
    struct way_case {
        setting c;
        bool quick;  // also pushed byte by byte
    };
    const std::vector<way_case> cases = {
        {{{}, settings(3)}, true},
        {{{"-C", "-C", "--filter=4"}, settings(4, 4, KAV_CHECK_PACKED)}, false},
        {{{"-9", "--crc32"}, settings(9, 0, KAV_CHECK_DATA, 1)}, false},
    };
    std::vector<api::split> splits = {{0, 0}, {4095, 0}, {65536, 0}, {1 << 20, 0}, {100000, 5}, {300, 7}};
    for (const way_case &wc : cases) {
        SCOPED_TRACE(label(wc.c));
        const std::string want = program(wc.c.args, {"data.bin"});
        const kav_member_info m = info_of(*dir / "data.bin", "data.bin", KAV_F_DST_STDOUT);
        for (int workers : {1, 2, 8}) {
            kav_writer_settings s = wc.c.s;
            s.workers = workers;
            for (api::write_way way :
                 {api::write_way::copy, api::write_way::view, api::write_way::fd, api::write_way::one_shot}) {
                SCOPED_TRACE(std::string(api::name_of(way)) + ", workers " + std::to_string(workers));
                std::vector<api::split> sp = splits;
                if (way == api::write_way::fd || way == api::write_way::one_shot) sp = {{0, 0}};
                if (wc.quick && way == api::write_way::copy && !KAVP_SANITIZED) sp.push_back({1, 0});
                for (const api::split &x : sp) {
                    SCOPED_TRACE(x.what());
                    // kav_write with little room at a time: every piece is cut somewhere.
                    const size_t room = x.piece == 1 ? 7 : (x.seed != 0 ? 3001 : 0);
                    const api::written w = api::write_members(s, {m}, {data}, way, x, room);
                    ASSERT_EQ(w.status, KAV_S_OK);
                    EXPECT_TRUE(same_bytes(w.bytes, want));
                }
            }
        }
    }
}

// Stored names, paths, modes and times, several members in one output, standard input.
TEST_F(ContainerWriter, NamesModesTimesAndMembersAreThePrograms) {
    const std::string a = text(5000, 21), b = noise(3000, 22);
    put("alpha.txt", a, 1234567890);
    put("big-time.bin", b, static_cast<time_t>(5000000000LL));  // beyond 32 bits
    put("old.txt", a, -1000);                                   // before 1970
    put("zero.txt", b, 0);
    ASSERT_EQ(mkdir((*dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((*dir / "sub/deep").c_str(), 0755), 0);
    put("sub/deep/file.txt", a, 1500000000);
    ASSERT_EQ(chmod((*dir / "alpha.txt").c_str(), 0604), 0);

    const kav_writer_settings s = settings(3);
    for (const char *name : {"alpha.txt", "big-time.bin", "old.txt", "zero.txt"}) {
        SCOPED_TRACE(name);
        const std::string data = read_whole(*dir / name);
        const api::written w =
            api::write_members(s, {info_of(*dir / name, name, KAV_F_DST_STDOUT)}, {data}, api::write_way::view);
        ASSERT_EQ(w.status, KAV_S_OK);
        EXPECT_TRUE(same_bytes(w.bytes, program({}, {name})));
    }

    // -P stores the relative path and says so.
    {
        const api::written w = api::write_members(
            s, {info_of(*dir / "sub/deep/file.txt", "sub/deep/file.txt", KAV_F_DST_STDOUT | KAV_F_NAME_PATH)}, {a},
            api::write_way::copy);
        ASSERT_EQ(w.status, KAV_S_OK);
        EXPECT_TRUE(same_bytes(w.bytes, program({"-P"}, {"sub/deep/file.txt"})));
    }

    // Several inputs into one output: one member each, marked as parts.
    {
        std::vector<kav_member_info> m;
        std::vector<std::string> data;
        for (const char *name : {"alpha.txt", "big-time.bin", "zero.txt"}) {
            m.push_back(info_of(*dir / name, name, KAV_F_DST_STDOUT | KAV_F_PARTS));
            data.push_back(read_whole(*dir / name));
        }
        for (int workers : {1, 8}) {
            kav_writer_settings t = s;
            t.workers = workers;
            const api::written w = api::write_members(t, m, data, api::write_way::copy, {777, 0});
            ASSERT_EQ(w.status, KAV_S_OK);
            EXPECT_TRUE(same_bytes(w.bytes, program({}, {"alpha.txt", "big-time.bin", "zero.txt"})));
        }
    }

    // Standard input: no name, the input's mode and time as its descriptor gives them.
    {
        run_result r = run_kavp({"-c", "-T1"}, {.input = a, .cwd = dir->path});
        ASSERT_EQ(r.status, 0) << r.err;
        // A pipe has no mode a header stores and the time of the run: those fields are taken
        // from the program's own member.
        ASSERT_GE(r.out.size(), 35u);
        auto be = [&](size_t at) {
            return (uint32_t(uint8_t(r.out[at])) << 24) | (uint32_t(uint8_t(r.out[at + 1])) << 16) |
                   (uint32_t(uint8_t(r.out[at + 2])) << 8) | uint32_t(uint8_t(r.out[at + 3]));
        };
        const kav_member_info m{nullptr, be(21), static_cast<int64_t>(be(25)), KAV_F_SRC_STDIN | KAV_F_DST_STDOUT};
        const api::written w = api::write_members(s, {m}, {a}, api::write_way::copy);
        ASSERT_EQ(w.status, KAV_S_OK);
        EXPECT_TRUE(same_bytes(w.bytes, r.out));
    }
}

// The header the writer reports is the one it writes; the counts follow the blocks.
TEST_F(ContainerWriter, HeaderAndCountsDescribeTheMember) {
    const std::string data = mixed(3, 31);
    kav_writer *w = nullptr;
    const kav_writer_settings s = settings(9, 0, KAV_CHECK_PACKED, 0, 2);
    ASSERT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
    const kav_member_info m{"x.bin", 0100644, 1700000000, 0};
    ASSERT_EQ(kav_writer_begin(w, &m), KAV_S_OK);
    const kav_header *h = kav_writer_header(w);
    EXPECT_EQ(h->method, unsigned(KAV_METHOD_999));
    EXPECT_EQ(h->level, 9u);
    EXPECT_STREQ(h->method_text, "KAV1X-999/9");
    EXPECT_EQ(h->flags, 0x0E300033u);
    EXPECT_STREQ(h->name, "x.bin");
    EXPECT_EQ(h->mtime, 1700000000);
    kav_in in{data.data(), data.size(), 0};
    std::string out;
    kav_status r;
    std::vector<kav_counts> seen;
    do {
        const void *p;
        size_t n;
        r = kav_write_view(w, &in, 1, &p, &n);
        out.append(static_cast<const char *>(p), n);
        kav_counts c;
        kav_writer_counts(w, &c);
        seen.push_back(c);
    } while (r == KAV_S_OK);
    ASSERT_EQ(r, KAV_S_MEMBER_END);
    EXPECT_EQ(h->header_size, 9u + 29 + 5);
    EXPECT_EQ(out.substr(0, h->header_size).size(), h->header_size);
    kav_counts c;
    kav_writer_counts(w, &c);
    EXPECT_EQ(c.blocks, 4u);
    EXPECT_EQ(c.plain, data.size());
    EXPECT_EQ(c.offset, 0u);
    // header, 4 records, 4 data, end marker: the counts grow one block at a time.
    EXPECT_EQ(out.size(), h->header_size + c.packed + 4 * 16 - 4 /* one stored block has no packed sum */ + 4);
    for (size_t i = 1; i < seen.size(); i++) EXPECT_GE(seen[i].blocks, seen[i - 1].blocks);

    // A second member begins where the first ended.
    ASSERT_EQ(kav_writer_begin(w, nullptr), KAV_S_OK);
    in = kav_in{"abc", 3, 0};
    do {
        const void *p;
        size_t n;
        r = kav_write_view(w, &in, 1, &p, &n);
    } while (r == KAV_S_OK);
    ASSERT_EQ(r, KAV_S_MEMBER_END);
    kav_writer_counts(w, &c);
    EXPECT_EQ(c.offset, out.size());
    EXPECT_EQ(c.blocks, 1u);
    kav_writer_free(w);
}

// Calls out of order and settings out of range are refused, and leave a working writer.
TEST_F(ContainerWriter, MisuseIsRefused) {
    kav_writer *w = nullptr;
    for (const kav_writer_settings &bad : {settings(10), settings(-1), settings(3, 17), settings(3, -1),
                                           settings(3, 0, 3), settings(3, 0, 1, 2), settings(3, 0, 1, 0, 0)}) {
        EXPECT_EQ(kav_writer_create(&bad, &w), KAV_S_BAD_ARGUMENT);
        EXPECT_EQ(w, nullptr);
    }
    const kav_writer_settings s = settings(3);
    ASSERT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
    kav_out out{nullptr, 0, 0};
    char buf[64];
    out = kav_out{buf, sizeof buf, 0};
    EXPECT_EQ(kav_write(w, &out, nullptr, 1), KAV_S_BAD_ARGUMENT);  // no member begun
    const std::string long_name(KAV_NAME_MAX + 1, 'n');
    const kav_member_info too_long{long_name.c_str(), 0, 0, 0};
    EXPECT_EQ(kav_writer_begin(w, &too_long), KAV_S_BAD_ARGUMENT);
    const kav_member_info odd_flag{"a", 0, 0, KAV_F_EXTRA_FIELD};
    EXPECT_EQ(kav_writer_begin(w, &odd_flag), KAV_S_BAD_ARGUMENT);
    const std::string max_name(KAV_NAME_MAX, 'n');
    const kav_member_info longest{max_name.c_str(), 0, 0, 0};
    ASSERT_EQ(kav_writer_begin(w, &longest), KAV_S_OK);
    EXPECT_EQ(kav_writer_begin(w, &longest), KAV_S_BAD_ARGUMENT);  // one in progress
    EXPECT_EQ(kav_writer_set_fd(w, 0), KAV_S_BAD_ARGUMENT);
    kav_writer_reset(w);
    ASSERT_EQ(kav_writer_begin(w, nullptr), KAV_S_OK);
    kav_in in{"data", 4, 0};
    std::string got;
    kav_status r;
    do {
        out = kav_out{buf, sizeof buf, 0};
        r = kav_write(w, &out, &in, 1);
        got.append(buf, out.pos);
    } while (r == KAV_S_OK);
    EXPECT_EQ(r, KAV_S_MEMBER_END);
    EXPECT_EQ(got.size(), 9u + 29 + 8 + 4 + 4 + 4);
    kav_writer_free(w);
}

// A read that fails gives its status after every block before it, and no end marker.
TEST_F(ContainerWriter, AFailedReadEndsTheMemberAfterTheBlocksBeforeIt) {
    const std::string data = text(3 * kBlock + 10, 41);
    const kav_member_info m{"d", 0, 0, 0};
    const api::written whole = api::write_members(settings(3), {m}, {data}, api::write_way::copy);
    ASSERT_EQ(whole.status, KAV_S_OK);
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        // A descriptor whose reads fail: a directory.
        int fd = open(dir->path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        kav_writer *w = nullptr;
        kav_writer_settings s = settings(3);
        s.workers = workers;
        ASSERT_EQ(kav_writer_create(&s, &w), KAV_S_OK);
        ASSERT_EQ(kav_writer_set_fd(w, fd), KAV_S_OK);
        ASSERT_EQ(kav_writer_begin(w, &m), KAV_S_OK);
        std::string got;
        kav_status r;
        do {
            const void *p;
            size_t n;
            r = kav_write_view(w, nullptr, 0, &p, &n);
            got.append(static_cast<const char *>(p), n);
        } while (r == KAV_S_OK);
        EXPECT_EQ(r, KAV_S_READ_FAILED);
        EXPECT_EQ(kav_writer_errno(w), EISDIR);
        EXPECT_EQ(got, whole.bytes.substr(0, kav_writer_header(w)->header_size));
        const void *p;
        size_t n;
        EXPECT_EQ(kav_write_view(w, nullptr, 0, &p, &n), KAV_S_READ_FAILED);  // it stays failed
        kav_writer_free(w);
        close(fd);
    }
}

TEST_F(ContainerWriter, OneShotRefusesTooLittleRoomAndBoundsItsOutput) {
    const std::string empty, stored = noise(3 * kBlock + 5, 51), packed = text(kBlock, 52);
    for (const std::string *data : {&empty, &stored, &packed}) {
        const kav_member_info m{"name.bin", 0100600, 1, 0};
        const uint64_t bound = kav_compress_bound(data->size(), 8);
        std::string out(bound, '\0');
        size_t n = 0;
        const kav_writer_settings s = settings(3, 0, KAV_CHECK_PACKED, 1);
        ASSERT_EQ(kav_compress(&s, &m, data->data(), data->size(), out.data(), out.size(), &n), KAV_S_OK);
        EXPECT_LE(n, bound);
        // Stored blocks reach the bound but for the filter field and one checksum per block.
        if (data == &stored) {
            EXPECT_EQ(n + 4 + 4 * 4, bound);
        }
        size_t again = 123;
        EXPECT_EQ(kav_compress(&s, &m, data->data(), data->size(), out.data(), n - 1, &again), KAV_S_TOO_SMALL);
        EXPECT_EQ(again, 0u);
    }
}

}  // namespace
