// The library's reader against the kavp program on damaged containers: every flip of the
// structure of small fixtures, a sample of their data, and cuts everywhere, decoded, tested
// and listed by both. The program's diagnostic is the text kav_status_message() gives for the
// library's status, in the program's form for that status, with the program's exit status, and
// the program writes exactly the bytes the library gives out before the status: for every
// worker count and every way of reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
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

using sample::noise;
using sample::text;

constexpr size_t kBlock = KAV_BLOCK_SIZE;
namespace cb = container_bytes;

// The program's diagnostic and exit status for the library's last status on `name`: the
// program reports each status through one table, in one of four forms.
struct verdict {
    std::string message;  // the diagnostic line, empty for none
    int status;
};

verdict program_verdict(kav_status s, const std::string &name) {
    const std::string msg = kav_status_message(s);
    switch (s) {
        case KAV_S_END:
        case KAV_S_END_TRAILING_ZEROS:  // said only with -v -v
            return {"", 0};
        case KAV_S_END_TRAILING_GARBAGE:
            return {"kavp: " + name + ": warning: " + msg, 2};
        case KAV_S_TRUNCATED:  // a read error: the reason first
            return {"kavp: " + msg + ": " + name, 1};
        case KAV_S_INVALID_FILTER:  // fatal, on no file
            return {"kavp: <unknown>: " + msg, 1};
        default:
            return {"kavp: " + name + ": " + msg, 1};
    }
}

// The program's diagnostics, without the multipart notes a second member brings (those are
// the command line's own) and the progress text a diagnostic breaks into.
std::string diagnostics(const std::string &err) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("kavp: ");
        if (at == std::string::npos || line.find("multipart archive") != std::string::npos) continue;
        out += line.substr(at) + "\n";
    }
    return out;
}

struct fixture {
    const char *name;
    std::string bytes;
    std::vector<std::string> extra_args;  // for the program
    int accept = 0;                       // the library's accept_unknown_flags
};

// One damaged copy: a flip or a cut.
std::string damage(const std::string &c, size_t pos, uint8_t mask) {
    if (mask == 0) return c.substr(0, pos);
    std::string d = c;
    d[pos] = static_cast<char>(uint8_t(d[pos]) ^ mask);
    return d;
}

struct variant {
    size_t pos;
    uint8_t mask;
};

// Every byte of the headers, records and end markers, with three masks; the first and last
// bytes of each block's data and a sample between; cuts around every field and a stride.
std::vector<variant> variants_of(const std::string &c) {
    std::vector<variant> v;
    std::vector<std::pair<size_t, size_t>> structure, data;
    for (size_t at = 0; at < c.size();) {
        const cb::member m = cb::parse(c, at);
        if (!m.ok) {
            structure.push_back({at, c.size()});
            break;
        }
        size_t p = m.sum_at + 4;
        structure.push_back({at, p});
        for (const cb::block &b : m.blocks) {
            const size_t d = p + 8 + 4 * static_cast<size_t>(b.sums);
            structure.push_back({p, d});
            data.push_back({d, d + b.c});
            p = d + b.c;
        }
        structure.push_back({p, p + 4});
        at = m.end;
    }
    const std::vector<uint8_t> masks =
        KAVP_SANITIZED ? std::vector<uint8_t>{0x01, 0xFF} : std::vector<uint8_t>{0x01, 0x80, 0xFF};
    for (auto [from, to] : structure)
        for (size_t p = from; p < to && p < c.size(); p++)
            for (uint8_t m : masks) v.push_back({p, m});
    const size_t edge = KAVP_SANITIZED ? 4 : 12, spread = KAVP_SANITIZED ? 6 : 24;
    const uint8_t data_masks[] = {0x01, 0x80, 0x10, 0xFF};
    size_t k = 0;
    for (auto [from, to] : data) {
        std::vector<size_t> at;
        for (size_t i = 0; i < edge && from + i < to; i++) at.push_back(from + i), at.push_back(to - 1 - i);
        for (size_t i = 1; i <= spread && to - from > 2 * edge; i++)
            at.push_back(from + edge + (to - from - 2 * edge) * i / (spread + 1));
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        for (size_t p : at) v.push_back({p, data_masks[k++ % 4]});
    }
    std::vector<size_t> cuts;
    for (auto [from, to] : structure)
        for (size_t n = from > 3 ? from - 3 : 0; n < to + 3 && n <= c.size(); n++) cuts.push_back(n);
    for (size_t n = 0; n < c.size(); n += KAVP_SANITIZED ? 20011 : 5003) cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t n : cuts)
        if (n < c.size()) v.push_back({n, 0});
    return v;
}

class ContainerDifferential : public ::testing::Test {
  protected:
    static inline scratch_dir *dir = nullptr;
    static inline std::vector<fixture> fixtures;

    static std::string program_made(const std::vector<std::string> &args) {
        std::vector<std::string> a = {"-c", "-T1"};
        a.insert(a.end(), args.begin(), args.end());
        run_result r = run_kavp(a, {.stdin_devnull = true, .cwd = dir->path});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static void SetUpTestSuite() {
        dir = new scratch_dir;
        put_file(*dir / "three", text(kBlock, 1) + noise(kBlock, 2) + text(300, 3));
        put_file(*dir / "small", text(2000, 4));
        put_file(*dir / "other", noise(500, 5) + text(3000, 6));
        fixtures.push_back({"three blocks", program_made({"three"}), {}});
        fixtures.push_back({"both sums and a filter", program_made({"-C", "-C", "--filter=2", "three"}), {}});
        fixtures.push_back({"no sums", program_made({"-F", "small"}), {}});
        // Two members written apart, the second with CRC-32 sums.
        fixtures.push_back(
            {"two members", program_made({"small"}) + program_made({"--crc32", "-C", "-C", "other"}), {}});
        // A member with an extra field, and one with an undefined flag that -f -f accepts.
        std::string x = program_made({"small"});
        const cb::member m = cb::parse(x);
        const std::string extra_data = "an extra field";
        std::string extra;
        for (int i = 3; i >= 0; i--) extra += static_cast<char>(extra_data.size() >> (8 * i));
        extra += extra_data;
        const uint32_t xs =
            kav_adler32(1, reinterpret_cast<const uint8_t *>(extra.data()), static_cast<uint32_t>(extra.size()));
        std::string sum(4, '\0');
        cb::put_be(sum, 0, xs);
        std::string with_extra = x;
        cb::put_be(with_extra, cb::FLAGS_AT, m.flags | KAV_F_EXTRA_FIELD);
        cb::reseal_header(with_extra);
        with_extra.insert(m.sum_at + 4, extra + sum);
        fixtures.push_back({"an extra field", with_extra, {}});
        std::string flagged = x;
        cb::put_be(flagged, cb::FLAGS_AT, m.flags | 0x10000);
        cb::reseal_header(flagged);
        fixtures.push_back({"an undefined flag, forced", flagged, {"-f", "-f"}, 1});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        fixtures.clear();
    }
};

// The ways the library reads each damaged copy.
struct api_way {
    int mode;
    api::read_way way;
    int workers;
    api::split sp;
};

const std::vector<api_way> API_WAYS = {
    {KAV_READ_DECODE, api::read_way::copy, 1, {0, 0}},   {KAV_READ_DECODE, api::read_way::view, 8, {9000, 11}},
    {KAV_READ_DECODE, api::read_way::fd, 2, {0, 0}},     {KAV_READ_DECODE, api::read_way::copy, 8, {65536, 0}},
    {KAV_READ_TEST, api::read_way::fd, 8, {0, 0}},       {KAV_READ_TEST, api::read_way::copy, 1, {777, 13}},
    {KAV_READ_STEP, api::read_way::copy, 1, {4096, 17}}, {KAV_READ_STEP, api::read_way::fd, 1, {0, 0}},
};

// The program's command for each mode.
const char *const COMMAND[] = {"-d", "-t", "-l"};

TEST_F(ContainerDifferential, DamagedContainersGiveTheProgramsMessagesAndBytes) {
    const unsigned width = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (const fixture &fx : fixtures) {
        SCOPED_TRACE(fx.name);
        const std::vector<variant> vars = variants_of(fx.bytes);
        std::atomic<size_t> next{0};
        std::atomic<int> failures{0};
        std::vector<std::string> reports(width);
        auto work = [&](unsigned t) {
            const std::string path = *dir / ("v" + std::to_string(t) + ".kav");
            for (size_t i; (i = next++) < vars.size();) {
                // Under a sanitizer every third variant, read four ways: the library's memory and
                // threads are what it checks; the release build compares them all.
                if (KAVP_SANITIZED && i % 3 != 0) continue;
                const std::string d = damage(fx.bytes, vars[i].pos, vars[i].mask);
                write_whole(path, d);
                for (int mode = 0; mode < 3; mode++) {
                    std::vector<std::string> args = fx.extra_args;
                    args.insert(args.begin(), {COMMAND[mode], "-T1"});
                    if (mode == 0) args.push_back("-c");
                    args.push_back(path);
                    const run_result p = run_kavp(args, {.stdin_devnull = true, .cwd = dir->path});
                    const std::string said = diagnostics(p.err);
                    for (size_t wi = 0; wi < API_WAYS.size(); wi++) {
                        const api_way &w = API_WAYS[wi];
                        if (w.mode != mode || (KAVP_SANITIZED && wi % 2 != 0)) continue;
                        api::read_opts o;
                        o.settings = kav_reader_settings{mode, 1, fx.accept, w.workers};
                        o.way = w.way;
                        o.sp = w.sp;
                        const api::read_log l = api::read_all(d, o);
                        verdict v = program_verdict(l.last, path);
                        std::string want = v.message.empty() ? "" : v.message + "\n";
                        // Each header whose undefined flags were accepted: reported as an error,
                        // its member read all the same.
                        std::string forced;
                        for (const kav_header &h : l.headers)
                            if (h.notes & KAV_NOTE_UNKNOWN_FLAGS)
                                forced += "kavp: " + path + ": " + kav_status_message(KAV_S_UNKNOWN_FLAGS) + "\n";
                        want = forced + want;
                        if (!forced.empty()) v.status = 1;
                        // A second member makes the command line warn that the file is multipart.
                        if (v.status == 0 && p.err.find("multipart archive") != std::string::npos) v.status = 2;
                        const bool same = said == want && p.status == v.status && (mode != 0 || p.out == l.data);
                        if (!same && failures++ < 10) {
                            std::ostringstream r;
                            r << (vars[i].mask ? "flip of byte " : "cut at ") << vars[i].pos << " mask "
                              << int(vars[i].mask) << ", " << COMMAND[mode] << ", library way " << int(w.way) << " x"
                              << w.workers << ": program said [" << said << "] status " << p.status << ", "
                              << p.out.size() << " bytes; library " << api::describe(l.events) << " -> [" << want
                              << "] status " << v.status << ", " << l.data.size() << " bytes\n";
                            reports[t] += r.str();
                        }
                    }
                }
            }
        };
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < width; t++) pool.emplace_back(work, t);
        for (std::thread &t : pool) t.join();
        std::string all;
        for (const std::string &r : reports) all += r;
        EXPECT_EQ(failures.load(), 0) << vars.size() << " variants; " << all;
    }
}

}  // namespace
