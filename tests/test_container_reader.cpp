// The container reader of the library: what it decodes and the statuses it gives, in order,
// for good and damaged containers, in every mode, on 1, 2 and 8 workers, for input pushed in
// any split or read from a descriptor; stepping, runs of blocks, one-shot calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "container_api.h"
#include "container_bytes.h"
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
namespace cb = container_bytes;

std::string make(const std::string &data, kav_writer_settings s = {3, 0, KAV_CHECK_DATA, 0, 1},
                 const char *name = "data.bin") {
    const kav_member_info m{name, 0100644, 1234567890, 0};
    std::string out(kav_compress_bound(data.size(), strlen(name)), '\0');
    size_t n = 0;
    EXPECT_EQ(kav_compress(&s, &m, data.data(), data.size(), out.data(), out.size(), &n), KAV_S_OK);
    out.resize(n);
    return out;
}

kav_reader_settings reading(int mode = KAV_READ_DECODE, int workers = 1, int verify = 1, int accept = 0) {
    return kav_reader_settings{mode, verify, accept, workers};
}

// Every way of reading a container: way x workers x split, with the modes given.
struct reading_way {
    api::read_way way;
    int workers;
    api::split sp;
    size_t out_piece;
};

std::vector<reading_way> every_way(bool fine_splits) {
    std::vector<reading_way> v;
    for (int workers : {1, 2, 8}) {
        v.push_back({api::read_way::copy, workers, {0, 0}, 0});
        v.push_back({api::read_way::view, workers, {0, 0}, 0});
        v.push_back({api::read_way::fd, workers, {0, 0}, 0});
        v.push_back({api::read_way::copy, workers, {65536, 0}, 4095});
        v.push_back({api::read_way::view, workers, {5000, 3}, 0});
        if (fine_splits) {
            v.push_back({api::read_way::copy, workers, {7, 0}, 1000});
            v.push_back({api::read_way::view, workers, {1, 0}, 0});
        }
    }
    return v;
}

std::string what(const reading_way &w) {
    const char *way = w.way == api::read_way::copy ? "kav_read" : w.way == api::read_way::view ? "kav_read_view" : "fd";
    return std::string(way) + ", " + std::to_string(w.workers) + " workers, " + w.sp.what() +
           (w.out_piece ? ", room " + std::to_string(w.out_piece) : "");
}

api::read_log read_with(const std::string &c, const reading_way &w, int mode, int verify = 1, int accept = 0) {
    api::read_opts o;
    o.settings = reading(mode, w.workers, verify, accept);
    o.way = w.way;
    o.sp = w.sp;
    o.out_piece = w.out_piece;
    return api::read_all(c, o);
}

std::vector<api::event> good_events(const std::vector<std::string> &members, kav_status last = KAV_S_END) {
    std::vector<api::event> e;
    for (const std::string &m : members) {
        e.push_back({KAV_S_SIGNATURE, ""});
        e.push_back({KAV_S_HEADER, ""});
        e.push_back({KAV_S_MEMBER_END, m});
    }
    e.push_back({last, ""});
    return e;
}

std::vector<api::event> without_data(std::vector<api::event> e) {
    for (api::event &x : e) x.before.clear();
    return e;
}

TEST(ContainerReader, GoodContainersDecodeInEveryModeAndWay) {
    const std::string a = mixed(KAVP_SANITIZED ? 2 : 4, 1), b = text(5000, 2), c = "";
    struct container_case {
        const char *what;
        std::string bytes;
        std::vector<std::string> members;
        kav_status last;
    };
    const std::vector<container_case> cases = {
        {"one member", make(a), {a}, KAV_S_END},
        {"three members", make(a) + make(b, {1, 0, KAV_CHECK_PACKED, 1, 1}) + make(c), {a, b, c}, KAV_S_END},
        {"a filter, both sums", make(a, {4, 4, KAV_CHECK_PACKED, 0, 1}), {a}, KAV_S_END},
        {"no sums", make(b, {2, 0, KAV_CHECK_NONE, 0, 1}), {b}, KAV_S_END},
        {"trailing zeros", make(b) + std::string(10000, '\0'), {b}, KAV_S_END_TRAILING_ZEROS},
        {"trailing garbage", make(b) + std::string(100, '\0') + "junk", {b}, KAV_S_END_TRAILING_GARBAGE},
        {"a short tail", make(b) + std::string(5, '\0'), {b}, KAV_S_END_TRAILING_ZEROS},
    };
    for (const container_case &cc : cases) {
        SCOPED_TRACE(cc.what);
        for (const reading_way &w : every_way(cc.bytes.size() < 100000)) {
            SCOPED_TRACE(what(w));
            const api::read_log d = read_with(cc.bytes, w, KAV_READ_DECODE);
            EXPECT_EQ(d.events, good_events(cc.members, cc.last)) << api::describe(d.events);
            ASSERT_EQ(d.counts.size(), cc.members.size());
            for (size_t i = 0; i < cc.members.size(); i++) {
                EXPECT_EQ(d.counts[i].plain, cc.members[i].size());
                EXPECT_EQ(d.counts[i].blocks, (cc.members[i].size() + kBlock - 1) / kBlock);
            }
            if (w.way == api::read_way::view) continue;  // the modes below give out no data
            for (int mode : {KAV_READ_TEST, KAV_READ_STEP}) {
                const api::read_log t = read_with(cc.bytes, w, mode);
                EXPECT_EQ(t.events, without_data(good_events(cc.members, cc.last))) << api::describe(t.events);
                ASSERT_EQ(t.counts.size(), d.counts.size());
                for (size_t i = 0; i < t.counts.size(); i++) {
                    EXPECT_EQ(t.counts[i].plain, d.counts[i].plain);
                    EXPECT_EQ(t.counts[i].packed, d.counts[i].packed);
                    EXPECT_EQ(t.counts[i].offset, d.counts[i].offset);
                }
            }
        }
    }
}

// Where the parts of a one-member container lie, read independently of the library.
struct block_at {
    size_t record, data;
    uint32_t u, c;
};
struct layout {
    size_t flags_at = 0, header_end = 0;
    uint32_t flags = 0;
    std::vector<block_at> blocks;
    size_t end_marker = 0;
};

layout parse(const std::string &f) {
    layout l;
    size_t p = cb::FLAGS_AT;
    l.flags_at = p;
    l.flags = cb::be(f, p, 4);
    p += 4 + ((l.flags & cb::FILTER_FIELD) ? 4 : 0) + 12;
    p += 1 + static_cast<uint8_t>(f[p]) + 4;
    l.header_end = p;
    for (;;) {
        const uint32_t u = cb::be(f, p, 4);
        if (u == 0) break;
        const uint32_t c = cb::be(f, p + 4, 4);
        size_t q = p + 8 + 4 * (((l.flags & cb::ADLER32_D) != 0) + ((l.flags & cb::CRC32_D) != 0));
        if (c < u) q += 4 * (((l.flags & cb::ADLER32_P) != 0) + ((l.flags & cb::CRC32_P) != 0));
        l.blocks.push_back({p, q, u, c});
        p = q + c;
    }
    l.end_marker = p;
    return l;
}

// A fault and what the reader must say about it.
struct fault {
    std::string what;
    std::string bytes;
    std::vector<api::event> decode;  // events when decoding (testing: the same without data)
    std::vector<api::event> step;    // events when stepping, without data
    int accept = 0;                  // read with accept_unknown_flags
};

std::vector<api::event> member_fails(kav_status s, const std::string &before) {
    return {{KAV_S_SIGNATURE, ""}, {KAV_S_HEADER, ""}, {s, before}};
}

class ContainerReaderFaults : public ::testing::Test {
  protected:
    static inline std::string data, base, packed, nosum, filtered, second_data, second;
    static inline layout lb, lp, ln;
    static void SetUpTestSuite() {
        data = mixed(4, 7);  // blocks: text, noise (stored), text, text, tail
        base = make(data);
        packed = make(data, {3, 0, KAV_CHECK_PACKED, 0, 1});
        nosum = make(data, {3, 0, KAV_CHECK_NONE, 0, 1});
        filtered = make(data, {3, 2, KAV_CHECK_DATA, 0, 1});
        second_data = text(3000, 8);
        second = make(second_data, {3, 0, KAV_CHECK_DATA, 0, 1}, "b");
        lb = parse(base);
        lp = parse(packed);
        ln = parse(nosum);
    }
    static std::string blocks_before(size_t k) { return data.substr(0, std::min(data.size(), k * kBlock)); }
    static std::string with(std::string f, size_t at, uint8_t mask) {
        f[at] = static_cast<char>(static_cast<uint8_t>(f[at]) ^ mask);
        return f;
    }
    static std::string put32(std::string f, size_t at, uint32_t v) {
        cb::put_be(f, at, v);
        return f;
    }
    static std::string resealed(std::string f) {
        cb::reseal_header(f);
        return f;
    }
    // The header with one byte of field `at` (counted from the signature) set to `v`, resealed.
    static std::string header_byte(size_t at, uint8_t v, bool reseal = true) {
        std::string f = base;
        f[at] = static_cast<char>(v);
        return reseal ? resealed(f) : f;
    }
    static std::string signature(std::initializer_list<uint8_t> tail, uint8_t first = 0x89) {
        std::string f = base;
        f[0] = static_cast<char>(first);
        size_t i = 5;
        for (uint8_t b : tail) f[i++] = static_cast<char>(b);
        return f;
    }

    static std::vector<fault> faults() {
        const std::string good = data;
        const auto ok = good_events({good});
        const auto ok_step = without_data(ok);
        std::vector<fault> v;
        auto header_fault = [&](const std::string &what, const std::string &f, kav_status s, bool signature_read) {
            std::vector<api::event> e;
            if (signature_read) e.push_back({KAV_S_SIGNATURE, ""});
            e.push_back({s, ""});
            v.push_back({what, f, e, e});
        };
        header_fault("empty", "", KAV_S_NOT_KAV, false);
        header_fault("eight bytes", base.substr(0, 8), KAV_S_NOT_KAV, false);
        header_fault("not a container", text(1000, 3), KAV_S_NOT_KAV, false);
        header_fault("no letters", signature({}, 0x89).replace(1, 1, "k"), KAV_S_NOT_KAV, false);
        header_fault("Mac -> UNIX", signature({0x0A, 0x0A, 0x1A}), KAV_S_HEADER_MAC_TO_UNIX, false);
        header_fault("DOS -> UNIX", signature({0x0A, 0x1A, 0x0A}), KAV_S_HEADER_DOS_TO_UNIX, false);
        header_fault("DOS -> UNIX, LF LF", signature({0x0A, 0x0A, 0x0D}), KAV_S_HEADER_DOS_TO_UNIX, false);
        header_fault("DOS EOF", signature({0x0D, 0x0A, 0x0A}), KAV_S_HEADER_DOS_EOF, false);
        header_fault("line ends", signature({0x0D, 0x0A, 0x00}), KAV_S_HEADER_LINE_ENDS, false);
        header_fault("UNIX -> DOS", signature({0x0D, 0x0A, 0x1A, 0x0D}), KAV_S_HEADER_UNIX_TO_DOS, false);
        header_fault("UNIX -> DOS, CR CR", signature({0x0D, 0x0D, 0x0A, 0x1A}), KAV_S_HEADER_UNIX_TO_DOS, false);
        header_fault("UNIX -> Mac", signature({0x0D, 0x0D, 0x1A}), KAV_S_HEADER_UNIX_TO_MAC, false);
        header_fault("DOS -> Mac", signature({0x0D, 0x1A}), KAV_S_HEADER_DOS_TO_MAC, false);
        header_fault("7 bits", signature({}, 0x09), KAV_S_HEADER_7BIT, false);
        header_fault("text mode", signature({0x0D, 0x0B}), KAV_S_HEADER_TEXT_MODE, false);
        header_fault("header checksum", with(base, lb.header_end - 1, 0x40), KAV_S_HEADER_CHECKSUM, true);
        header_fault("old writer", header_byte(9, 0x08, false), KAV_S_HEADER_CORRUPTED, true);
        header_fault("newer version", header_byte(13, 0x10, false).replace(14, 1, "\x21"), KAV_S_NEWER_VERSION, true);
        header_fault("version needed too low", header_byte(13, 0x08, false), KAV_S_HEADER_CORRUPTED, true);
        header_fault("method 0", header_byte(15, 0), KAV_S_UNKNOWN_METHOD, true);
        header_fault("method 4", header_byte(15, 4), KAV_S_UNKNOWN_METHOD, true);
        header_fault("level 10", header_byte(16, 10), KAV_S_UNKNOWN_LEVEL, true);
        header_fault("undefined flag", resealed(put32(base, lb.flags_at, lb.flags | 0x4000)), KAV_S_UNKNOWN_FLAGS,
                     true);
        header_fault("a compressed-data sum alone", resealed(put32(base, lb.flags_at, (lb.flags & ~1u) | 2)),
                     KAV_S_HEADER_CORRUPTED, true);
        header_fault("cut in the header", base.substr(0, 20), KAV_S_TRUNCATED, true);
        header_fault("cut in the name", base.substr(0, lb.header_end - 6), KAV_S_TRUNCATED, true);
        header_fault("cut in the header sum", base.substr(0, lb.header_end - 1), KAV_S_TRUNCATED, true);
        // Accepted as they are: read and decoded, the extra field not looked for.
        v.push_back(
            {"undefined flag, accepted", resealed(put32(base, lb.flags_at, lb.flags | 0x8000)), ok, ok_step, 1});
        // Level 0 is the method's default.
        v.push_back({"level 0", header_byte(16, 0), ok, ok_step});

        // Block records and data.
        v.push_back({"split marker", put32(base, lb.blocks[2].record, 0xFFFFFFFF),
                     member_fails(KAV_S_SPLIT_FILE, blocks_before(2)),
                     without_data(member_fails(KAV_S_SPLIT_FILE, ""))});
        for (auto [what, at, value] : {std::tuple{"a length past the largest", 0, KAV_MAX_BLOCK_SIZE + 1},
                                       std::tuple{"a stored length of 0", 4, 0u},
                                       std::tuple{"a stored length above the length", 4, lb.blocks[2].u + 1}}) {
            v.push_back({what, put32(base, lb.blocks[2].record + at, value),
                         member_fails(KAV_S_CORRUPTED, blocks_before(2)),
                         without_data(member_fails(KAV_S_CORRUPTED, ""))});
        }
        v.push_back({"a block too large", put32(base, lb.blocks[3].record, KAV_BLOCK_SIZE + 1),
                     member_fails(KAV_S_BLOCK_TOO_LARGE, blocks_before(3)),
                     without_data(member_fails(KAV_S_BLOCK_TOO_LARGE, ""))});
        v.push_back({"compressed data against their sum", with(packed, lp.blocks[2].data + 100, 0x10),
                     member_fails(KAV_S_PACKED_CHECKSUM, blocks_before(2)), ok_step});
        v.push_back({"stored data against their sum", with(base, lb.blocks[1].data + 5, 0x01),
                     member_fails(KAV_S_CHECKSUM, blocks_before(1)), ok_step});
        v.push_back({"compressed data without a sum that do not decode",
                     with(nosum, ln.blocks[2].data + ln.blocks[2].c - 3, 0x01),
                     member_fails(KAV_S_DATA_VIOLATION, blocks_before(2)), ok_step});
        v.push_back({"the record's sum", with(base, lb.blocks[3].record + 9, 0x01),
                     member_fails(KAV_S_CHECKSUM, blocks_before(3)), ok_step});
        {
            // A filter number no writer uses: refused at the first block decoded.
            std::string f = filtered;
            const layout lf = parse(f);
            cb::put_be(f, lf.flags_at + 4, 17);
            v.push_back({"filter 17", resealed(f), member_fails(KAV_S_INVALID_FILTER, ""), ok_step});
        }
        for (auto [what, len, k] : {std::tuple{"cut after the header", lb.header_end, size_t{0}},
                                    std::tuple{"cut in a record", lb.blocks[2].record + 6, size_t{2}},
                                    std::tuple{"cut in the data", lb.blocks[3].data + 77, size_t{3}},
                                    std::tuple{"cut at the end marker", lb.end_marker, size_t{5}},
                                    std::tuple{"cut in the end marker", lb.end_marker + 3, size_t{5}}}) {
            v.push_back({what, base.substr(0, len), member_fails(KAV_S_TRUNCATED, blocks_before(k)),
                         without_data(member_fails(KAV_S_TRUNCATED, ""))});
        }

        // After a first member.
        auto after_first = [&](const std::string &what, const std::string &tail, std::vector<api::event> rest) {
            std::vector<api::event> e = {{KAV_S_SIGNATURE, ""}, {KAV_S_HEADER, ""}, {KAV_S_MEMBER_END, good}};
            e.insert(e.end(), rest.begin(), rest.end());
            v.push_back({what, base + tail, e, without_data(e)});
        };
        after_first("zeros", std::string(300, '\0'), {{KAV_S_END_TRAILING_ZEROS, ""}});
        after_first("zeros and a byte", std::string(300, '\0') + "x", {{KAV_S_END_TRAILING_GARBAGE, ""}});
        after_first("a signature without letters", second.substr(0, 1) + "Kav" + second.substr(4),
                    {{KAV_S_END_TRAILING_GARBAGE, ""}});
        after_first("a second signature cut", second.substr(0, 6), {{KAV_S_END_TRAILING_GARBAGE, ""}});
        after_first("a damaged second signature", std::string(second).replace(8, 1, "\x0D"),
                    {{KAV_S_HEADER_UNIX_TO_DOS, ""}});
        after_first("a second signature without its top bit", std::string(second).replace(0, 1, "\x09"),
                    {{KAV_S_HEADER_7BIT, ""}});
        after_first("a second member cut in its end marker", second.substr(0, second.size() - 2),
                    {{KAV_S_SIGNATURE, ""}, {KAV_S_HEADER, ""}, {KAV_S_TRUNCATED, second_data}});
        after_first("a second member cut in its block", second.substr(0, second.size() - 9),
                    {{KAV_S_SIGNATURE, ""}, {KAV_S_HEADER, ""}, {KAV_S_TRUNCATED, ""}});
        return v;
    }
};

// Each fault gives its status at its block, after exactly the blocks before it, in every
// mode, every way of reading, on every number of workers.
TEST_F(ContainerReaderFaults, EachFaultGivesItsStatusAfterTheBlocksBeforeIt) {
    for (const fault &f : faults()) {
        SCOPED_TRACE(f.what);
        for (const reading_way &w : every_way(f.bytes.size() < 20000)) {
            SCOPED_TRACE(what(w));
            const api::read_log d = read_with(f.bytes, w, KAV_READ_DECODE, 1, f.accept);
            EXPECT_EQ(d.events, f.decode) << api::describe(d.events);
            if (w.way == api::read_way::view) continue;
            const api::read_log t = read_with(f.bytes, w, KAV_READ_TEST, 1, f.accept);
            EXPECT_EQ(t.events, without_data(f.decode)) << api::describe(t.events);
            const api::read_log s = read_with(f.bytes, w, KAV_READ_STEP, 1, f.accept);
            EXPECT_EQ(s.events, f.step) << api::describe(s.events);
        }
    }
}

// Container bytes from parts: a member's header written field by field, as an old or odd
// writer would, and a good member's blocks after it.
struct header_fields {
    uint32_t writer = 0x1020, library = 0x2020, needed = 0x0940, method = 1, level = 5;
    uint32_t flags = 0x0E300031, filter = 0, mode = 0100644, mtime_lo = 1234567890, mtime_hi = 0;
    std::string name = "data.bin";
    bool crc_sum = false;
    std::string extra;  // with KAV_F_EXTRA_FIELD: the extra field's data
    bool bad_extra_sum = false;
};

std::string header_bytes(const header_fields &f) {
    std::string h;
    auto put = [&h](uint32_t v, int k) {
        for (int i = k - 1; i >= 0; i--) h += static_cast<char>(v >> (8 * i));
    };
    put(f.writer, 2);
    put(f.library, 2);
    if (f.writer >= 0x0940) put(f.needed, 2);
    put(f.method, 1);
    if (f.writer >= 0x0940) put(f.level, 1);
    put(f.flags, 4);
    if (f.flags & KAV_F_FILTER_FIELD) put(f.filter, 4);
    put(f.mode, 4);
    put(f.mtime_lo, 4);
    if (f.writer >= 0x0940) put(f.mtime_hi, 4);
    put(static_cast<uint32_t>(f.name.size()), 1);
    h += f.name;
    auto sum = [&f](const std::string &b) {
        const auto *p = reinterpret_cast<const uint8_t *>(b.data());
        return f.crc_sum ? kav_crc32(0, p, static_cast<uint32_t>(b.size()))
                         : kav_adler32(1, p, static_cast<uint32_t>(b.size()));
    };
    const uint32_t hs = sum(h);
    put(hs, 4);
    if (f.flags & KAV_F_EXTRA_FIELD) {
        std::string x;
        for (int i = 3; i >= 0; i--) x += static_cast<char>(f.extra.size() >> (8 * i));
        x += f.extra;
        const uint32_t xs = sum(x) ^ (f.bad_extra_sum ? 1u : 0u);
        h += x;
        put(xs, 4);
    }
    return std::string(cb::MAGIC) + h;
}

// The blocks and end marker of a member made with the given flags.
std::string body(const std::string &data, kav_writer_settings s = {3, 0, KAV_CHECK_DATA, 0, 1}) {
    const std::string m = make(data, s);
    return m.substr(parse(m).header_end);
}

TEST(ContainerReader, HeadersAreReadAsStored) {
    const std::string data = text(7000, 61);
    const std::string blocks = body(data);
    struct header_case {
        const char *what;
        header_fields f;
        const char *name;
        uint32_t mode, level, notes;
        int64_t mtime;
        const char *method_text;
    };
    header_fields old;
    old.writer = 0x0930;
    header_fields stdin_member;
    stdin_member.flags |= KAV_F_SRC_STDIN;
    header_fields negative;
    negative.mtime_lo = 0xFFFFFF00;
    negative.mtime_hi = 0xFFFFFFFF;
    header_fields wide;
    wide.mtime_hi = 1;
    header_fields default_level;
    default_level.level = 0;
    header_fields level_999;
    level_999.method = 3;
    level_999.level = 8;
    header_fields old_999 = level_999;
    old_999.writer = 0x0940;
    header_fields extra;
    extra.flags |= KAV_F_EXTRA_FIELD;
    extra.extra = std::string(5000, 'x');
    header_fields crc;
    crc.flags = 0x0E301130;
    crc.crc_sum = true;
    auto named = [](const char *n) {
        header_fields f;
        f.name = n;
        return f;
    };
    const std::vector<header_case> cases = {
        {"as written", header_fields{}, "data.bin", 0100644, 5, 0, 1234567890, "KAV1X-1"},
        {"an old writer: no version needed, level or high time", old, "data.bin", 0100644, 3, KAV_NOTE_DEFAULT_LEVEL,
         1234567890, "KAV1X-1"},
        {"standard input: no mode", stdin_member, "data.bin", 0, 5, 0, 1234567890, "KAV1X-1"},
        {"a time before 1970", negative, "data.bin", 0100644, 5, 0, -256, "KAV1X-1"},
        {"a time past 32 bits", wide, "data.bin", 0100644, 5, 0, 0, "KAV1X-1"},
        {"level 0", default_level, "data.bin", 0100644, 3, KAV_NOTE_DEFAULT_LEVEL, 1234567890, "KAV1X-1"},
        {"KAV1X-999 at level 8", level_999, "data.bin", 0100644, 8, 0, 1234567890, "KAV1X-999/8"},
        {"KAV1X-999 of an older writer", old_999, "data.bin", 0100644, 8, 0, 1234567890, "KAV1X-999"},
        {"an extra field", extra, "data.bin", 0100644, 5, KAV_NOTE_EXTRA_FIELD, 1234567890, "KAV1X-1"},
        {"a CRC-32 header", crc, "data.bin", 0100644, 5, 0, 1234567890, "KAV1X-1"},
        {"a path", named("/abs//dir\\f.txt"), "abs/dir/f.txt", 0100644, 5, 0, 1234567890, "KAV1X-1"},
        {"a drive", named("c:\\dir\\f.txt"), "dir/f.txt", 0100644, 5, 0, 1234567890, "KAV1X-1"},
        {"a climbing path", named("a/../../etc/passwd"), "", 0100644, 5, 0, 1234567890, "KAV1X-1"},
        {"a dot", named("a/./b"), "", 0100644, 5, 0, 1234567890, "KAV1X-1"},
        {"no name", named(""), "", 0100644, 5, 0, 1234567890, "KAV1X-1"},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string h = header_bytes(c.f);
        // The CRC-32 member's blocks carry CRC-32 sums.
        const std::string b = c.f.crc_sum ? body(data, {3, 0, KAV_CHECK_DATA, 1, 1}) : blocks;
        for (const reading_way &w : every_way(false)) {
            SCOPED_TRACE(what(w));
            const api::read_log d = read_with(h + b, w, KAV_READ_DECODE);
            ASSERT_EQ(d.events, good_events({data})) << api::describe(d.events);
            ASSERT_EQ(d.headers.size(), 1u);
            const kav_header &k = d.headers[0];
            EXPECT_STREQ(k.name, c.name);
            EXPECT_EQ(k.name_len, strlen(c.name));
            EXPECT_EQ(k.mode, c.mode);
            EXPECT_EQ(k.level, c.level);
            EXPECT_EQ(k.notes, c.notes);
            EXPECT_EQ(k.mtime, c.mtime);
            EXPECT_STREQ(k.method_text, c.method_text);
            EXPECT_EQ(k.writer_version, c.f.writer);
            EXPECT_EQ(k.header_size, h.size());
            EXPECT_EQ(k.extra_len, c.f.extra.size());
            EXPECT_EQ(d.counts[0].offset, 0u);
        }
    }

    // A damaged or cut extra field.
    header_fields bad = extra;
    bad.bad_extra_sum = true;
    for (const reading_way &w : every_way(false)) {
        SCOPED_TRACE(what(w));
        EXPECT_EQ(read_with(header_bytes(bad) + blocks, w, KAV_READ_DECODE).last, KAV_S_HEADER_CORRUPTED);
        EXPECT_EQ(read_with(header_bytes(extra).substr(0, 3000), w, KAV_READ_DECODE).last, KAV_S_TRUNCATED);
    }
}

// A refused header keeps what was read, its method named as for a good one.
TEST(ContainerReader, ARefusedHeaderKeepsTheFieldsRead) {
    header_fields f;
    f.method = 3;
    f.level = 0;
    std::string h = header_bytes(f);
    h[h.size() - 1] ^= 1;  // the header's checksum
    api::read_opts o;
    kav_header seen{};
    o.on_status = [&seen](kav_reader *r, kav_status s) {
        if (s < 0) seen = *kav_reader_header(r);
        return true;
    };
    EXPECT_EQ(api::read_all(h, o).last, KAV_S_HEADER_CHECKSUM);
    EXPECT_STREQ(seen.name, "data.bin");
    EXPECT_EQ(seen.level, 9u);
    EXPECT_STREQ(seen.method_text, "KAV1X-999");
    EXPECT_EQ(seen.mtime, 1234567890);
}

TEST(ContainerReader, WithoutVerifyingDamageInDataIsNotSeen) {
    const std::string data = mixed(3, 71);
    const std::string c = make(data, {3, 0, KAV_CHECK_PACKED, 0, 1});
    const layout l = parse(c);
    std::string stored = c, packed = c;
    stored[l.blocks[1].data + 10] ^= 0x01;
    packed[l.blocks[0].record + 12] ^= 0x01;  // block 0's compressed-data sum
    for (const reading_way &w : every_way(false)) {
        SCOPED_TRACE(what(w));
        const api::read_log s = read_with(stored, w, KAV_READ_DECODE, 0);
        EXPECT_EQ(s.last, KAV_S_END);
        std::string want = data;
        want[kBlock + 10] ^= 0x01;
        EXPECT_TRUE(same_bytes(s.data, want));
        EXPECT_EQ(read_with(packed, w, KAV_READ_DECODE, 0).data, data);
        EXPECT_EQ(read_with(packed, w, KAV_READ_DECODE, 1).last, KAV_S_PACKED_CHECKSUM);
        // Testing always verifies.
        if (w.way != api::read_way::view) {
            EXPECT_EQ(read_with(packed, w, KAV_READ_TEST, 0).last, KAV_S_PACKED_CHECKSUM);
        }
    }
}

// A descriptor fed by a thread through a pipe.
struct pipe_feed {
    int fds[2] = {-1, -1};
    std::thread t;
    explicit pipe_feed(const std::string &bytes) {
        if (pipe(fds) != 0) return;
        t = std::thread([this, bytes] {
            size_t off = 0;
            while (off < bytes.size()) {
                ssize_t n = write(fds[1], bytes.data() + off, bytes.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            close(fds[1]);
        });
    }
    ~pipe_feed() {
        if (fds[0] >= 0) close(fds[0]);
        if (t.joinable()) t.join();
    }
};

TEST(ContainerReader, SteppingPassesOverDataBySkippingSeekingOrReading) {
    const std::string data = mixed(3, 81), second = text(4000, 82);
    const std::string c = make(data) + make(second);
    const std::vector<api::event> want = without_data(good_events({data, second}));

    // Pushed input: the caller is told how much it may pass over, and does.
    kav_reader *r = nullptr;
    const kav_reader_settings s = reading(KAV_READ_STEP);
    ASSERT_EQ(kav_reader_create(&s, &r), KAV_S_OK);
    size_t at = 0, skipped = 0;
    std::vector<api::event> got;
    for (int guard = 0; guard < 100000; guard++) {
        if (uint64_t k = kav_reader_skippable(r)) {
            ASSERT_EQ(kav_reader_skip(r, k + 1), KAV_S_BAD_ARGUMENT);
            ASSERT_EQ(kav_reader_skip(r, k), KAV_S_OK);
            at += k;
            skipped += k;
            continue;
        }
        // Ten bytes at a time: never a whole block's data.
        kav_in in{c.data() + at, std::min<size_t>(10, c.size() - at), 0};
        kav_status st = kav_read(r, nullptr, &in, at + in.size == c.size());
        at += in.pos;
        if (st == KAV_S_OK) continue;
        got.push_back({st, ""});
        if (api::ends_reading(st)) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(kav_reader_position(r), c.size());
    EXPECT_GT(skipped, data.size() / 2);
    kav_reader_free(r);

    // A descriptor: passed over by seeking, or by reading where it cannot seek.
    for (bool seek : {true, false}) {
        api::read_opts o;
        o.settings = s;
        o.way = api::read_way::fd;
        o.may_seek = seek;
        EXPECT_EQ(api::read_all(c, o).events, want);
        pipe_feed p(c);
        o.fd = p.fds[0];
        const api::read_log l = api::read_all(c, o);
        if (seek) {
            // A pipe cannot seek: the program's listing of a pipe given by name fails just so.
            EXPECT_EQ(l.last, KAV_S_READ_FAILED);
            EXPECT_EQ(l.sys_errno, ESPIPE);
        } else {
            EXPECT_EQ(l.events, want);
        }
    }
}

TEST(ContainerReader, AMemberCanBeSteppedOver) {
    const std::string a = text(3 * kBlock, 91), b = mixed(2, 92), c = text(100, 93);
    const std::string file = make(a) + make(b) + make(c);
    for (const reading_way &w : every_way(false)) {
        SCOPED_TRACE(what(w));
        api::read_opts o;
        o.settings = reading(KAV_READ_DECODE, w.workers);
        o.way = w.way;
        o.sp = w.sp;
        o.out_piece = w.out_piece;
        int headers = 0;
        o.on_status = [&headers](kav_reader *r, kav_status st) {
            if (st == KAV_S_HEADER && ++headers == 2) {
                EXPECT_EQ(kav_reader_step_member(r), KAV_S_OK);
            }
            if (st == KAV_S_HEADER && headers == 1) {
                EXPECT_EQ(kav_reader_skippable(r), 0u);
            }
            return true;
        };
        const api::read_log l = api::read_all(file, o);
        std::vector<api::event> want = good_events({a, "", c});
        EXPECT_EQ(l.events, want) << api::describe(l.events);
        ASSERT_EQ(l.counts.size(), 3u);
        EXPECT_EQ(l.counts[1].plain, b.size());
        EXPECT_EQ(l.counts[1].blocks, 3u);
    }
    // Too late once its blocks are asked for.
    kav_reader *r = nullptr;
    const kav_reader_settings s = reading();
    ASSERT_EQ(kav_reader_create(&s, &r), KAV_S_OK);
    EXPECT_EQ(kav_reader_step_member(r), KAV_S_BAD_ARGUMENT);
    kav_in in{file.data(), 100, 0};
    std::string out(100, '\0');
    kav_out o{out.data(), out.size(), 0};
    EXPECT_EQ(kav_read(r, &o, &in, 0), KAV_S_SIGNATURE);
    EXPECT_EQ(kav_read(r, &o, &in, 0), KAV_S_HEADER);
    EXPECT_EQ(kav_read(r, &o, &in, 0), KAV_S_OK);
    EXPECT_EQ(kav_reader_step_member(r), KAV_S_BAD_ARGUMENT);
    kav_reader_free(r);
}

// What a worker of a distributed reader does: decode blocks k..m of a member from the
// offsets a walk gave, knowing the member's header.
TEST(ContainerReader, RunsOfBlocksDecodeFromAWalksOffsets) {
    const std::string a = mixed(5, 101), b = text(3000, 102);
    const std::string file = make(a, {3, 2, KAV_CHECK_PACKED, 0, 1}) + make(b);
    std::vector<kav_walk_entry> entries;
    std::vector<kav_header> headers;
    kav_walker *wk = nullptr;
    ASSERT_EQ(kav_walker_create_buffer(file.data(), file.size(), &wk), KAV_S_OK);
    kav_walk_entry e;
    while (kav_walk_next(wk, &e) == KAV_S_OK) {
        entries.push_back(e);
        if (e.kind == KAV_S_HEADER) headers.push_back(*e.header);
    }
    kav_walker_free(wk);
    ASSERT_EQ(headers.size(), 2u);
    std::vector<kav_walk_entry> blocks;
    for (const auto &x : entries)
        if (x.kind == KAV_S_BLOCK && x.member == 0) blocks.push_back(x);
    ASSERT_EQ(blocks.size(), 6u);

    for (const reading_way &w : every_way(false)) {
        SCOPED_TRACE(what(w));
        for (auto [from, to] : {std::pair{2, 4}, std::pair{0, 1}, std::pair{5, 6}, std::pair{3, 6}}) {
            SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
            const bool to_end = to == 6;
            // To block `to`, or on through the end marker and the next member.
            const size_t begin = blocks[from].offset;
            const size_t end = to_end ? file.size() : blocks[to].offset;
            const std::string part = file.substr(begin, end - begin);
            kav_reader *r = nullptr;
            const kav_reader_settings s = reading(KAV_READ_DECODE, w.workers);
            ASSERT_EQ(kav_reader_create(&s, &r), KAV_S_OK);
            int fd = -1;
            if (w.way == api::read_way::fd) {
                fd = api::temp_fd(file);
                lseek(fd, static_cast<off_t>(begin), SEEK_SET);
                ASSERT_EQ(kav_reader_set_fd(r, fd, 1), KAV_S_OK);
            }
            ASSERT_EQ(kav_reader_begin_blocks(r, &headers[0]), KAV_S_OK);
            std::string got;
            std::vector<kav_status> events;
            kav_in in{part.data(), part.size(), 0};
            for (int guard = 0; guard < 100000; guard++) {
                std::string buf(1 << 20, '\0');
                kav_out out{buf.data(), buf.size(), 0};
                kav_status st = kav_read(r, &out, fd >= 0 ? nullptr : &in, 1);
                got.append(buf, 0, out.pos);
                if (st == KAV_S_OK) continue;
                events.push_back(st);
                if (api::ends_reading(st)) break;
            }
            const size_t plain_from = blocks[from].plain_offset;
            const size_t plain_to = to_end ? a.size() : blocks[to].plain_offset;
            if (fd >= 0 && !to_end) {
                // A descriptor runs on to the end of the file.
                EXPECT_EQ(got, a.substr(plain_from) + b);
            } else {
                EXPECT_EQ(got, a.substr(plain_from, plain_to - plain_from) + (to_end ? b : ""));
            }
            const std::vector<kav_status> whole_rest = {KAV_S_MEMBER_END, KAV_S_SIGNATURE, KAV_S_HEADER,
                                                        KAV_S_MEMBER_END, KAV_S_END};
            EXPECT_EQ(events, to_end || fd >= 0 ? whole_rest : std::vector<kav_status>{KAV_S_END});
            kav_reader_free(r);
            if (fd >= 0) close(fd);
        }
    }

    // A run cut inside a block is cut; a header a reader refuses is not taken.
    kav_reader *r = nullptr;
    const kav_reader_settings s = reading();
    ASSERT_EQ(kav_reader_create(&s, &r), KAV_S_OK);
    kav_header bad = headers[0];
    bad.method = 9;
    EXPECT_EQ(kav_reader_begin_blocks(r, &bad), KAV_S_BAD_ARGUMENT);
    bad = headers[0];
    bad.flags &= ~KAV_F_ADLER32_D;
    EXPECT_EQ(kav_reader_begin_blocks(r, &bad), KAV_S_BAD_ARGUMENT);
    ASSERT_EQ(kav_reader_begin_blocks(r, &headers[0]), KAV_S_OK);
    EXPECT_EQ(kav_reader_begin_blocks(r, &headers[0]), KAV_S_BAD_ARGUMENT);
    const std::string cut = file.substr(blocks[1].offset, blocks[2].offset - blocks[1].offset - 1);
    kav_in in{cut.data(), cut.size(), 0};
    std::string buf(1 << 20, '\0');
    kav_out out{buf.data(), buf.size(), 0};
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_TRUNCATED);
    EXPECT_EQ(out.pos, 0u);
    kav_reader_free(r);
}

TEST(ContainerReader, OneShotDecodesEveryMember) {
    const std::string a = mixed(3, 111), b = text(5000, 112);
    const std::string file = make(a) + make(b, {8, 0, KAV_CHECK_DATA, 0, 1});
    std::string out(a.size() + b.size(), '\0');
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        size_t n = 0;
        EXPECT_EQ(kav_decompress(file.data(), file.size(), out.data(), out.size(), &n, workers), KAV_S_END);
        EXPECT_EQ(n, out.size());
        EXPECT_TRUE(same_bytes(out, a + b));
        EXPECT_EQ(kav_decompress(file.data(), file.size(), out.data(), out.size() - 1, &n, workers), KAV_S_TOO_SMALL);
        const std::string zeros = file + std::string(77, '\0'), junk = file + "junk";
        EXPECT_EQ(kav_decompress(zeros.data(), zeros.size(), out.data(), out.size(), &n, workers),
                  KAV_S_END_TRAILING_ZEROS);
        EXPECT_EQ(kav_decompress(junk.data(), junk.size(), out.data(), out.size(), &n, workers),
                  KAV_S_END_TRAILING_GARBAGE);
        EXPECT_EQ(n, out.size());
        std::string bad = file;
        bad[parse(bad).blocks[1].data + 3] ^= 1;  // a stored block
        EXPECT_EQ(kav_decompress(bad.data(), bad.size(), out.data(), out.size(), &n, workers), KAV_S_CHECKSUM);
        EXPECT_EQ(n, kBlock);  // the block before it
        EXPECT_EQ(kav_decompress(nullptr, 0, nullptr, 0, &n, workers), KAV_S_NOT_KAV);
    }

    uint64_t size = 0;
    EXPECT_EQ(kav_decoded_size(file.data(), file.size(), &size), KAV_S_OK);
    EXPECT_EQ(size, a.size() + b.size());
    const std::string junk = file + "junk";
    EXPECT_EQ(kav_decoded_size(junk.data(), junk.size(), &size), KAV_S_END_TRAILING_GARBAGE);
    EXPECT_EQ(size, a.size() + b.size());
    EXPECT_EQ(kav_decoded_size(file.data(), file.size() - 10, &size), KAV_S_TRUNCATED);
    EXPECT_EQ(size, a.size());
}

TEST(ContainerReader, PositionsAndCountsFollowTheMembers) {
    const std::string a = mixed(2, 121), b = text(100, 122);
    const std::string ma = make(a, {3, 0, KAV_CHECK_PACKED, 0, 1}), mb = make(b);
    const std::string file = ma + mb + std::string(33, '\0');
    for (const reading_way &w : every_way(false)) {
        SCOPED_TRACE(what(w));
        api::read_opts o;
        o.settings = reading(KAV_READ_DECODE, w.workers);
        o.way = w.way;
        o.sp = w.sp;
        std::vector<uint64_t> positions;
        o.on_status = [&positions](kav_reader *r, kav_status) {
            positions.push_back(kav_reader_position(r));
            return true;
        };
        const api::read_log l = api::read_all(file, o);
        ASSERT_EQ(l.counts.size(), 2u);
        EXPECT_EQ(l.counts[0].offset, 0u);
        EXPECT_EQ(l.counts[1].offset, ma.size());
        EXPECT_EQ(l.counts[0].packed + l.headers[0].header_size + 3 * 16 - 4 + 4, ma.size());
        const std::vector<uint64_t> want = {9,
                                            l.headers[0].header_size,
                                            ma.size(),
                                            ma.size() + 9,
                                            ma.size() + l.headers[1].header_size,
                                            ma.size() + mb.size(),
                                            file.size()};
        EXPECT_EQ(positions, want);
    }
}

TEST(ContainerReader, MisuseIsRefusedAndErrorsStayUntilReset) {
    kav_reader *r = nullptr;
    for (const kav_reader_settings &bad :
         {reading(3), reading(-1), reading(0, 0), reading(0, 1, 2), reading(0, 1, 1, 2)}) {
        EXPECT_EQ(kav_reader_create(&bad, &r), KAV_S_BAD_ARGUMENT);
        EXPECT_EQ(r, nullptr);
    }
    const kav_reader_settings s = reading();
    ASSERT_EQ(kav_reader_create(&s, &r), KAV_S_OK);
    const std::string good = make(text(1000, 131));
    kav_in in{"junk", 4, 0};
    EXPECT_EQ(kav_read(r, nullptr, &in, 1), KAV_S_BAD_ARGUMENT);  // decoding needs room
    std::string buf(4096, '\0');
    kav_out out{buf.data(), buf.size(), 0};
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_NOT_KAV);
    in = kav_in{good.data(), good.size(), 0};
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_NOT_KAV);  // failed until reset
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(kav_reader_set_fd(r, 0, 0), KAV_S_BAD_ARGUMENT);  // input was taken
    kav_reader_reset(r);
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_SIGNATURE);
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_HEADER);
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_MEMBER_END);
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_END);
    EXPECT_EQ(kav_read(r, &out, &in, 1), KAV_S_END);  // it takes nothing more
    EXPECT_EQ(out.pos, 1000u);
    EXPECT_EQ(kav_reader_begin_blocks(r, kav_reader_header(r)), KAV_S_BAD_ARGUMENT);
    kav_reader_free(r);
}

// Every status has the text the program prints for it: the one table a program maps from.
TEST(ContainerStatus, EveryStatusHasTheProgramsText) {
    const struct {
        int status;
        const char *text;
    } table[] = {
        {KAV_S_NOT_KAV, "not a kavp file"},
        {KAV_S_HEADER_CHECKSUM, "header corrupted (checksum error)"},
        {KAV_S_HEADER_CORRUPTED, "header corrupted"},
        {KAV_S_HEADER_DOS_TO_UNIX, "header corrupted (DOS -> UNIX conversion ?)"},
        {KAV_S_HEADER_DOS_TO_MAC, "header corrupted (DOS -> Mac conversion ?)"},
        {KAV_S_HEADER_UNIX_TO_MAC, "header corrupted (UNIX -> Mac conversion ?)"},
        {KAV_S_HEADER_MAC_TO_UNIX, "header corrupted (Mac -> UNIX conversion ?)"},
        {KAV_S_HEADER_UNIX_TO_DOS, "header corrupted (UNIX -> DOS conversion ?)"},
        {KAV_S_HEADER_LINE_ENDS, "header corrupted (end of line conversion ?)"},
        {KAV_S_HEADER_DOS_EOF, "header corrupted (DOS EOF conversion ?)"},
        {KAV_S_HEADER_7BIT, "header corrupted (transmitted through a 7-bit channel ?)"},
        {KAV_S_HEADER_TEXT_MODE, "header corrupted (transmitted in text mode ?)"},
        {KAV_S_UNKNOWN_FLAGS, "unknown header flags -- get a newer version of kavp"},
        {KAV_S_UNKNOWN_METHOD, "unknown compression method -- get a newer version of kavp"},
        {KAV_S_UNKNOWN_LEVEL, "unknown compression level -- get a newer version of kavp"},
        {KAV_S_NEWER_VERSION, "you need a newer version of kavp"},
        {KAV_S_SPLIT_FILE, "this file is a split kavp file"},
        {KAV_S_CORRUPTED, "kavp file corrupted"},
        {KAV_S_BLOCK_TOO_LARGE, "block size too small -- recompile kavp"},
        {KAV_S_PACKED_CHECKSUM, "Checksum error (kavp file corrupted)"},
        {KAV_S_DATA_VIOLATION, "Compressed data violation"},
        {KAV_S_CHECKSUM, "Checksum error"},
        {KAV_S_INVALID_FILTER, "Invalid filter"},
        {KAV_S_TRUNCATED, "unexpected end of file"},
        {KAV_S_COMPRESS_FAILED, "Internal error - compression failed"},
        {KAV_S_OPTIMIZE_FAILED, "Internal error - optimization failed"},
        {KAV_S_NO_MEMORY, "out of memory"},
        {KAV_S_BAD_ARGUMENT, "Internal error"},
        {KAV_S_END_TRAILING_GARBAGE, "ignoring trailing garbage in kavp file"},
        {KAV_S_END_TRAILING_ZEROS, "ignoring trailing zero bytes in kavp file"},
    };
    for (const auto &t : table) EXPECT_STREQ(kav_status_message(t.status), t.text) << t.status;
    // The other statuses have texts of their own; values that are none say so.
    for (int s = KAV_S_TOO_SMALL; s <= KAV_S_BLOCK; s++) EXPECT_STRNE(kav_status_message(s), "unknown status") << s;
    for (int s : {-31, 8, 100, -1000}) EXPECT_STREQ(kav_status_message(s), "unknown status") << s;
}

}  // namespace
