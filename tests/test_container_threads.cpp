// The container contexts' threads: small stacks that let eight workers run under a tight
// address-space limit, the one-thread loop where threads or memory cannot be had, a reader
// thread that is never waited for once a member's outcome is known (left behind in a stalled
// read of a regular file, called off from a pipe), at most 2N blocks in flight, no thread for
// one worker, every asynchronous signal blocked, memory that stays as it was created.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_job.h"
#include "container_api.h"
#include "container_bytes.h"
#include "kav1x_container.h"
#include "pipeline.h"
#include "prng.h"
#include "run_kavp.h"
#include "sample_data.h"
#include "sanitized.h"
#include "scratch_files.h"

namespace {

using sample::text;

constexpr size_t kBlock = KAV_BLOCK_SIZE;
namespace cb = container_bytes;

std::string make(const std::string &data, int level = 3) {
    const kav_writer_settings s{level, 0, KAV_CHECK_DATA, 0, 1};
    const kav_member_info m{"t.txt", 0100644, 1000000000, 0};
    std::string out(kav_compress_bound(data.size(), 5), '\0');
    size_t n = 0;
    EXPECT_EQ(kav_compress(&s, &m, data.data(), data.size(), out.data(), out.size(), &n), KAV_S_OK);
    out.resize(n);
    return out;
}

// Offsets of each block record of a one-member container.
std::vector<size_t> records(const std::string &c) {
    const cb::member m = cb::parse(c);
    std::vector<size_t> v;
    size_t p = m.sum_at + 4;
    for (const cb::block &b : m.blocks) {
        v.push_back(p);
        p += 8 + 4 * static_cast<size_t>(b.sums) + b.c;
    }
    v.push_back(p);  // the end marker
    return v;
}

// The library's threads are named "kav1x-worker" and "kav1x-reader" (a sanitizer's threads
// and the test's own are not counted).
std::string name_of_task(const std::string &id) {
    std::ifstream f("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

std::vector<std::string> library_tasks() {
    std::vector<std::string> v;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && name_of_task(e->d_name).rfind("kav1x-", 0) == 0) v.push_back(e->d_name);
        closedir(d);
    }
    return v;
}

int thread_count() {
    return static_cast<int>(library_tasks().size());
}

int timeout_ms() {
    return KAVP_SANITIZED ? 120000 : 30000;
}

std::vector<std::pair<std::string, std::string>> shim(const std::string &path, unsigned long long after,
                                                      const std::string &note) {
    std::vector<std::pair<std::string, std::string>> e = {{"LD_PRELOAD", KAVP_SHIM_EIO},
                                                          {"KAVP_SHIM_PATH", path},
                                                          {"KAVP_SHIM_AFTER", std::to_string(after)},
                                                          {"KAVP_SHIM_MODE", "stall"},
                                                          {"KAVP_SHIM_NOTE", note}};
    const char *asan = getenv("ASAN_OPTIONS");
    e.push_back(
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"});
    return e;
}

class ContainerThreads : public ::testing::Test {
  protected:
    scratch_dir dir;
};

// Eight workers of the thorough method under a 60000 KiB address-space limit: a default
// 8 MiB stack each would not fit, so a pipeline with default stacks has to give up there.
TEST_F(ContainerThreads, EightWorkersFitUnderATightAddressSpaceLimit) {
    if (KAVP_SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any such limit";
    const std::string data = text(6 * kBlock + 99, 1);
    put_file(dir / "in.txt", data);
    const run_result program = run_kavp({"-c", "-9", "-T1", "in.txt"}, {.stdin_devnull = true, .cwd = dir.path});
    ASSERT_EQ(program.status, 0) << program.err;
    const run_result probe =
        run_kavp({"compress", dir / "in.txt", "9", "8", "abs:60000"},
                 {.stdin_devnull = true, .program = KAV_CONTAINER_PROBE, .timeout_ms = timeout_ms()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "threads 9\n");  // the caller and eight workers
    EXPECT_TRUE(same_bytes(probe.out, program.out));
}

// Where the memory of eight workers cannot be had, the writer runs the one-thread loop and
// makes the same bytes.
TEST_F(ContainerThreads, WithoutMemoryForWorkersTheOneThreadLoopRuns) {
    if (KAVP_SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any such limit";
    const std::string data = text(3 * kBlock + 5, 2);
    put_file(dir / "in.txt", data);
    const run_result program = run_kavp({"-c", "-8", "-T1", "in.txt"}, {.stdin_devnull = true, .cwd = dir.path});
    ASSERT_EQ(program.status, 0) << program.err;
    // About 3 MiB more than the process has: room for one worker's 1.5 MiB, not for eight.
    const run_result probe =
        run_kavp({"compress", dir / "in.txt", "8", "8", "+3000"},
                 {.stdin_devnull = true, .program = KAV_CONTAINER_PROBE, .timeout_ms = timeout_ms()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "threads 1\n");
    EXPECT_TRUE(same_bytes(probe.out, program.out));
    // And with no room even for that: out of memory, said as the program says it.
    const run_result none =
        run_kavp({"compress", dir / "in.txt", "8", "8", "+100"},
                 {.stdin_devnull = true, .program = KAV_CONTAINER_PROBE, .timeout_ms = timeout_ms()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "out of memory\n");
}

// Reads of a regular file stall from block 4 on and block 3 is damaged: the outcome is known
// once block 3 is decoded, and the reader says so at once, whatever the reader thread does.
TEST_F(ContainerThreads, AReaderThreadStalledInARegularFileIsNotWaitedFor) {
    const std::string data = text(8 * kBlock, 3);
    std::string c = make(data);
    const std::vector<size_t> rec = records(c);
    c[rec[3] + 8] ^= 0x01;  // block 3's checksum of its decoded data
    put_file(dir / "in.kav", c);
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        // Whether a reader thread gets to block 4 before block 3 is judged is up to the
        // scheduler; eight workers get there unless preempted, so a few runs show it.
        bool stalled = false;
        for (int attempt = 0; attempt < (workers == 8 ? 5 : 1) && !stalled; ++attempt) {
            const std::string note = dir / ("stalled." + std::to_string(workers) + "." + std::to_string(attempt));
            run_opts o{.stdin_devnull = true, .program = KAV_CONTAINER_PROBE, .timeout_ms = timeout_ms()};
            o.env_set = shim(dir / "in.kav", rec[4], note);
            const run_result r = run_kavp({"decode", dir / "in.kav", std::to_string(workers)}, o);
            ASSERT_FALSE(r.timed_out) << "the reader waited for a read that never returns";
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "status 1\nstatus 2\nstatus " + std::to_string(KAV_S_CHECKSUM) + "\nfreed\n");
            EXPECT_TRUE(same_bytes(r.out, data.substr(0, 3 * kBlock)));
            stalled = access(note.c_str(), F_OK) == 0;
        }
        // The one-thread loop never reads block 4; a reader thread reads ahead into the stall
        // (by position, on a descriptor of its own, which the shim follows).
        if (workers == 1) {
            EXPECT_FALSE(stalled);
        } else if (workers == 8) {
            EXPECT_TRUE(stalled) << "no run reached the stall: the test saw nothing";
        }
    }
}

// A reader left behind in a stalled read is replaced by a new one for the next member read:
// each damaged container (its reads stalling from block 4 on, block 3 damaged) leaves a thread
// behind, and each good one after it is read by a new thread, which must read its own input
// from the start, not that of the thread it replaces. Two hundred of each in one process.
TEST_F(ContainerThreads, AReaderThreadInPlaceOfOneLeftBehindReadsItsOwnMember) {
    const std::string data = text(8 * kBlock, 6);
    const std::string good = make(data);
    std::string bad = good;
    const std::vector<size_t> rec = records(bad);
    bad[rec[3] + 8] ^= 0x01;
    put_file(dir / "bad.kav", bad);
    put_file(dir / "good.kav", good);
    constexpr int kRounds = 200;
    std::vector<std::string> args = {"decode", dir / "bad.kav", "8", dir / "good.kav"};
    for (int k = 1; k < kRounds; k++) {
        args.push_back(dir / "bad.kav");
        args.push_back(dir / "good.kav");
    }
    run_opts o{.stdin_devnull = true, .program = KAV_CONTAINER_PROBE, .timeout_ms = timeout_ms()};
    o.env_set = shim(dir / "bad.kav", rec[4], dir / "stalled");
    o.env_set.push_back({"KAVP_SHIM_EACH_OPEN", "1"});
    const run_result r = run_kavp(args, o);
    ASSERT_FALSE(r.timed_out) << "a reader thread read the input of the thread it replaced";
    EXPECT_EQ(r.status, 0) << r.err;
    std::string statuses, out;
    for (int k = 0; k < kRounds; k++) {
        statuses += "status 1\nstatus 2\nstatus " + std::to_string(KAV_S_CHECKSUM) + "\n";
        statuses += "status 1\nstatus 2\nstatus 3\nstatus 4\n";
        out += data.substr(0, 3 * kBlock) + data;
    }
    EXPECT_EQ(r.err, statuses + "freed\n");
    EXPECT_TRUE(same_bytes(r.out, out));
}

// The same on a pipe whose writer stops after block 3: the reader thread waiting for data is
// called off.
TEST_F(ContainerThreads, AReaderThreadWaitingOnAPipeIsCalledOff) {
    const std::string data = text(8 * kBlock, 4);
    std::string c = make(data);
    const std::vector<size_t> rec = records(c);
    c[rec[3] + 8] ^= 0x01;
    const std::string prefix = c.substr(0, rec[4] + 2);
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        int in[2], result[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(result), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(in[1]);
            close(result[0]);
            const kav_reader_settings s{KAV_READ_DECODE, 1, 0, workers};
            kav_reader *r = nullptr;
            if (kav_reader_create(&s, &r) != KAV_S_OK || kav_reader_set_fd(r, in[0], 0) != KAV_S_OK) _exit(3);
            std::string got;
            kav_status st;
            for (;;) {
                const void *p;
                size_t n;
                st = kav_read_view(r, nullptr, 1, &p, &n);
                if (st == KAV_S_BLOCK) got.append(static_cast<const char *>(p), n);
                if (st < 0) break;
            }
            kav_reader_free(r);
            const std::string report = std::to_string(st) + " " + std::to_string(got == data.substr(0, 3 * kBlock));
            (void)!write(result[1], report.data(), report.size());
            _exit(0);
        }
        close(in[0]);
        close(result[1]);
        // The writer writes what it has and then holds the pipe open without writing.
        size_t off = 0;
        while (off < prefix.size()) {
            ssize_t n = write(in[1], prefix.data() + off, prefix.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        int st = 0;
        bool ended = false;
        for (int waited = 0; waited < timeout_ms() && !ended; waited += 5) {
            ended = waitpid(pid, &st, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        close(in[1]);
        char buf[64] = {};
        (void)!read(result[0], buf, sizeof buf - 1);
        close(result[0]);
        ASSERT_TRUE(ended) << "the reader waited for a pipe that never delivers";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_STREQ(buf, (std::to_string(KAV_S_CHECKSUM) + " 1").c_str());
    }
}

// One worker: no thread, ever. More: the workers, and a reader thread once a descriptor's
// blocks are read.
TEST_F(ContainerThreads, OneWorkerCreatesNoThread) {
    for (int i = 0; i < 5000 && thread_count() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int before = thread_count();
    const std::string data = text(3 * kBlock, 5), c = make(data);
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const kav_reader_settings rs{KAV_READ_DECODE, 1, 0, workers};
        const kav_writer_settings ws{3, 0, KAV_CHECK_DATA, 0, workers};
        kav_reader *r = nullptr;
        kav_writer *w = nullptr;
        ASSERT_EQ(kav_reader_create(&rs, &r), KAV_S_OK);
        ASSERT_EQ(kav_writer_create(&ws, &w), KAV_S_OK);
        const int workers_running = thread_count() - before;
        EXPECT_EQ(workers_running, workers == 1 ? 0 : 2 * workers);
        const int fd = api::temp_fd(c);
        ASSERT_EQ(kav_reader_set_fd(r, fd, 1), KAV_S_OK);
        std::string got;
        int most = 0;
        for (;;) {
            const void *p;
            size_t n;
            kav_status st = kav_read_view(r, nullptr, 1, &p, &n);
            most = std::max(most, thread_count() - before);
            if (st == KAV_S_BLOCK) got.append(static_cast<const char *>(p), n);
            if (st == KAV_S_END || st < 0) break;
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(most, workers == 1 ? 0 : 2 * workers + 1);
        kav_reader_free(r);
        kav_writer_free(w);
        close(fd);
        // Every thread was joined; one that has just ended may be listed a moment longer.
        for (int i = 0; i < 5000 && thread_count() > before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(thread_count(), before);
    }
}

// The signal mask of every library thread holds every asynchronous signal, none of the faults.
TEST_F(ContainerThreads, LibraryThreadsBlockEveryAsynchronousSignal) {
    // Threads of earlier tests may still be ending (an ending thread blocks every signal).
    const std::vector<std::string> before = library_tasks();
    const kav_writer_settings ws{3, 0, KAV_CHECK_DATA, 0, 3};
    kav_writer *w = nullptr;
    ASSERT_EQ(kav_writer_create(&ws, &w), KAV_S_OK);
    int seen = 0;
    for (const std::string &id : library_tasks()) {
        if (std::find(before.begin(), before.end(), id) != before.end()) continue;
        // A thread being started has every signal blocked until it sets the mask it was
        // created with: read the mask once it has.
        auto mask_of = [&id] {
            std::ifstream f("/proc/self/task/" + id + "/status");
            std::string line, mask = "0";
            while (std::getline(f, line))
                if (line.rfind("SigBlk:", 0) == 0) mask = line.substr(7);
            return std::stoull(mask, nullptr, 16);
        };
        unsigned long long blocked = mask_of();
        for (int i = 0; i < 10000 && blocked == mask_of() && ((blocked >> (SIGSEGV - 1)) & 1); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        blocked = mask_of();
        auto has = [blocked](int sig) { return (blocked >> (sig - 1)) & 1; };
        for (int sig : {SIGHUP,  SIGINT,    SIGQUIT, SIGABRT,  SIGUSR1, SIGUSR2, SIGPIPE,  SIGALRM,
                        SIGTERM, SIGCHLD,   SIGCONT, SIGTSTP,  SIGTTIN, SIGTTOU, SIGURG,   SIGXCPU,
                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   21,      SIGRTMIN, SIGRTMAX})
            EXPECT_TRUE(has(sig)) << "signal " << sig << " reaches thread " << id;
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            EXPECT_FALSE(has(sig)) << "the fault " << sig << " is blocked in thread " << id;
        seen++;
    }
    EXPECT_EQ(seen, 3);
    kav_writer_free(w);
}

// Pushed all at once, a reader takes exactly the blocks its 2N jobs hold before it gives the
// first block out, and a writer exactly 2N blocks of input: never more in flight.
TEST_F(ContainerThreads, AtMostTwoBlocksPerWorkerAreInFlight) {
    const std::string data = text(40 * kBlock, 6), c = make(data, 1);
    const std::vector<size_t> rec = records(c);
    for (int workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(workers);
        const size_t jobs = workers == 1 ? 1 : 2 * static_cast<size_t>(workers);
        const kav_reader_settings rs{KAV_READ_DECODE, 1, 0, workers};
        kav_reader *r = nullptr;
        ASSERT_EQ(kav_reader_create(&rs, &r), KAV_S_OK);
        kav_in in{c.data(), c.size(), 0};
        const void *p;
        size_t n;
        ASSERT_EQ(kav_read_view(r, &in, 1, &p, &n), KAV_S_SIGNATURE);
        ASSERT_EQ(kav_read_view(r, &in, 1, &p, &n), KAV_S_HEADER);
        for (size_t k = 0; k < 10; k++) {
            ASSERT_EQ(kav_read_view(r, &in, 1, &p, &n), KAV_S_BLOCK);
            EXPECT_EQ(in.pos, rec[k + jobs]) << "block " << k;
            EXPECT_EQ(std::string(static_cast<const char *>(p), n), data.substr(k * kBlock, kBlock));
        }
        kav_reader_free(r);

        const kav_writer_settings ws{1, 0, KAV_CHECK_DATA, 0, workers};
        kav_writer *w = nullptr;
        ASSERT_EQ(kav_writer_create(&ws, &w), KAV_S_OK);
        ASSERT_EQ(kav_writer_begin(w, nullptr), KAV_S_OK);
        in = kav_in{data.data(), data.size(), 0};
        ASSERT_EQ(kav_write_view(w, &in, 1, &p, &n), KAV_S_OK);  // the header
        EXPECT_EQ(in.pos, 0u);
        for (size_t k = 0; k < 10; k++) {
            ASSERT_EQ(kav_write_view(w, &in, 1, &p, &n), KAV_S_OK);  // a record
            EXPECT_EQ(in.pos, std::min(data.size(), (k + jobs) * kBlock)) << "block " << k;
            ASSERT_EQ(kav_write_view(w, &in, 1, &p, &n), KAV_S_OK);  // its data
        }
        kav_writer_free(w);
    }
}

long vm_size_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// Reading and writing many members with one context takes no memory beyond what it had.
TEST_F(ContainerThreads, MemoryStaysAsTheContextWasCreated) {
    if (KAVP_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own";
    const std::string one = make(text(2 * kBlock + 7, 7));
    std::string many;
    for (int i = 0; i < 30; i++) many += one;
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const kav_reader_settings rs{KAV_READ_DECODE, 1, 0, workers};
        kav_reader *r = nullptr;
        ASSERT_EQ(kav_reader_create(&rs, &r), KAV_S_OK);
        auto read_all = [r](const std::string &c) {
            kav_reader_reset(r);
            kav_in in{c.data(), c.size(), 0};
            const void *p;
            size_t n;
            kav_status st;
            while ((st = kav_read_view(r, &in, 1, &p, &n)) != KAV_S_END && st >= 0) {
            }
            return st;
        };
        ASSERT_EQ(read_all(one), KAV_S_END);
        const long after_one = vm_size_kib();
        ASSERT_EQ(read_all(many), KAV_S_END);
        EXPECT_EQ(vm_size_kib(), after_one);
        kav_reader_free(r);
    }
}

// The deepest block coding, run on a thread whose stack is painted, leaves at least half of
// the library's thread stack untouched.
struct coding {
    int level;
    bool decode;
    const std::string *data;
    size_t used = 0;
};

void *run_coding(void *arg) {
    auto *c = static_cast<coding *>(arg);
    std::vector<uint8_t> in(KAV_BLOCK_SIZE), out(KAV_MAX_PACKED_BLOCK), wrk(KAV1X_999_MEM_COMPRESS);
    uint32_t method, level;
    (void)kav1x::method_of_level(c->level, &method, &level);
    kav1x::block_job j{};
    j.in = in.data();
    j.in_cap = KAV_BLOCK_SIZE;
    j.out = out.data();
    j.out_cap = KAV_MAX_PACKED_BLOCK;
    memcpy(in.data(), c->data->data(), KAV_BLOCK_SIZE);
    j.u = KAV_BLOCK_SIZE;
    const kav1x::block_codec k{method, level, 3, KAV_F_ADLER32_D | KAV_F_ADLER32_P | KAV_F_CRC32_D | KAV_F_CRC32_P,
                               true};
    if (kav1x::compress_block(&j, k, wrk.data()) != KAV_S_OK) return nullptr;
    if (c->decode) {
        std::vector<uint8_t> packed(j.data, j.data + j.c);
        memcpy(in.data(), packed.data(), packed.size());
        j.data = nullptr;
        if (kav1x::decode_block(&j, k) != KAV_S_OK) return nullptr;
        kav1x::block_codec fast = k;
        fast.verify = false;
        memcpy(in.data(), packed.data(), packed.size());
        if (kav1x::decode_block(&j, fast) != KAV_S_OK) return nullptr;
    }
    return arg;
}

TEST_F(ContainerThreads, BlockCodingNeedsLittleStack) {
    if (KAVP_SANITIZED) GTEST_SKIP() << "sanitizers take stack of their own";
    const std::string data = text(kBlock, 8);
    const size_t region = 1 << 20;
    for (int level : {1, 3, 7, 9}) {
        for (bool decode : {false, true}) {
            SCOPED_TRACE(std::to_string(level) + (decode ? " and decoding" : ""));
            auto *stack = static_cast<uint8_t *>(
                mmap(nullptr, region, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ASSERT_NE(stack, MAP_FAILED);
            memset(stack, 0xA5, region);
            pthread_attr_t a;
            pthread_attr_init(&a);
            pthread_attr_setstack(&a, stack, region);
            coding c{level, decode, &data};
            pthread_t t;
            ASSERT_EQ(pthread_create(&t, &a, run_coding, &c), 0);
            void *ok = nullptr;
            pthread_join(t, &ok);
            pthread_attr_destroy(&a);
            EXPECT_EQ(ok, &c);
            size_t untouched = 0;
            while (untouched < region && stack[untouched] == 0xA5) untouched++;
            // The thread's own records (and its thread-local storage) lie at the top of the
            // region too: all of it counts.
            const size_t used = region - untouched;
            EXPECT_LE(used, kav1x::THREAD_STACK / 2) << used << " bytes of stack";
            munmap(stack, region);
        }
    }
}

}  // namespace
