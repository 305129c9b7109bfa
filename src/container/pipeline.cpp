#include "container/pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "io/mblock.h"
#include "util/check.h"

// ---- one thread ----

block_result compress_blocks(block_job *j, file_rec *fi, file_rec *fo, const block_codec &k) {
    block_tally tally;
    for (;;) {
        block_result r = read_plain_block(fi, j);
        if (r.status != BLOCK_OK) return r;
        if (!j->end && (r = compress_block(j, k)).status != BLOCK_OK) return r;
        if ((r = write_packed_block(fo, j, k)).status != BLOCK_OK) return r;
        if (j->end) return BLOCK_DONE;
        tally_block(&tally, j, k);
    }
}

namespace {

block_result decode_each_block(block_job *j, file_rec *fi, file_rec *fo, const block_codec &k, bool stepping) {
    block_tally tally;
    for (;;) {
        block_result r = read_packed_block(fi, j, k, stepping, fo);
        if (r.status != BLOCK_OK) return r;
        if (j->end) return BLOCK_DONE;
        if (stepping) continue;
        if ((r = decompress_block(j, k)).status != BLOCK_OK) return r;
        if ((r = write_plain_block(fo, j)).status != BLOCK_OK) return r;
        tally_block(&tally, j, k);
    }
}

}  // namespace

block_result decompress_blocks(block_job *j, file_rec *fi, file_rec *fo, const block_codec &k, bool stepping) {
    if (stepping) return decode_each_block(j, fi, fo, k, true);
    begin_plain_output(fo);
    return end_plain_output(fo, decode_each_block(j, fi, fo, k, false));
}

// ---- the pipeline ----

namespace {

enum class slot_state : uint8_t { FREE, QUEUED, WORKING, DONE };
enum class member_kind : uint8_t { COMPRESS, DECOMPRESS };

// One job in flight and the memory it owns.
struct pipeline_slot {
    block_job job;
    mblock in, out;
    block_result result;
    slot_state state;
    uint64_t seq;  // the block's number in its member
};

struct worker_start {
    pipeline *p;
    size_t index;
};

}  // namespace

struct pipeline {
    // Everything below the lock is shared by the threads and changed under it only.
    std::mutex lock;
    std::condition_variable reader_cv;  // a member to read, a free slot, or stop
    std::condition_variable worker_cv;  // a queued slot
    std::condition_variable writer_cv;  // the next block done, or the threads idle
    std::vector<pipeline_slot> slots;   // block n lives in slots[n % size]
    std::vector<size_t> queue;          // ring of slots read and waiting for a worker
    size_t queue_head = 0, queue_count = 0;
    std::vector<mblock> wrk;  // the work memory of each worker
    std::vector<worker_start> starts;

    member_kind kind = member_kind::COMPRESS;
    file_rec *fi = nullptr;
    const block_codec *codec = nullptr;
    uint64_t member = 0;         // raised by the writer for every member it starts
    uint64_t reader_member = 0;  // the member the reader took last
    bool reader_busy = false;    // the reader has a member it has not let go of
    bool stop = false;           // the writer ended the member: nothing more is read or processed
    int working = 0;             // jobs a worker is processing now
    bool quit = false;

    int wake_fd = -1;  // readable while a reader waiting on a pipe is to give up
    pthread_t reader{};
    bool reader_started = false;
    std::vector<pthread_t> workers;
};

namespace {

void queue_push(pipeline *p, size_t slot) {
    p->queue[(p->queue_head + p->queue_count) % p->queue.size()] = slot;
    p->queue_count++;
}

size_t queue_pop(pipeline *p) {
    size_t slot = p->queue[p->queue_head];
    p->queue_head = (p->queue_head + 1) % p->queue.size();
    p->queue_count--;
    return slot;
}

void *reader_main(void *arg) {
    auto *p = static_cast<pipeline *>(arg);
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->reader_cv.wait(hold, [p] { return p->quit || p->member != p->reader_member; });
        if (p->quit) return nullptr;
        p->reader_member = p->member;
        for (uint64_t seq = 0;; seq++) {
            pipeline_slot *s = &p->slots[seq % p->slots.size()];
            p->reader_cv.wait(hold, [p, s] { return p->stop || s->state == slot_state::FREE; });
            if (p->stop) break;
            hold.unlock();
            block_result r = p->kind == member_kind::COMPRESS
                                 ? read_plain_block(p->fi, &s->job)
                                 : read_packed_block(p->fi, &s->job, *p->codec, false, nullptr);
            hold.lock();
            s->seq = seq;
            s->result = r;
            if (r.status != BLOCK_OK || s->job.end) {
                // The end marker or a failure: the writer takes it as it is.
                s->state = slot_state::DONE;
                p->writer_cv.notify_all();
                break;
            }
            s->state = slot_state::QUEUED;
            queue_push(p, static_cast<size_t>(s - p->slots.data()));
            p->worker_cv.notify_one();
        }
        p->reader_busy = false;
        p->writer_cv.notify_all();
    }
}

void *worker_main(void *arg) {
    auto *start = static_cast<worker_start *>(arg);
    pipeline *p = start->p;
    mblock *wrk = &p->wrk[start->index];
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->worker_cv.wait(hold, [p] { return p->quit || p->queue_count > 0; });
        if (p->quit) return nullptr;
        pipeline_slot *s = &p->slots[queue_pop(p)];
        s->state = slot_state::WORKING;
        const bool discard = p->stop;
        p->working++;
        hold.unlock();
        block_result r = BLOCK_DONE;
        if (!discard) {
            s->job.wrk = wrk->mb_mem;
            s->job.wrk_size = wrk->mb_size;
            r = p->kind == member_kind::COMPRESS ? compress_block(&s->job, *p->codec)
                                                 : decompress_block(&s->job, *p->codec);
        }
        hold.lock();
        s->result = r;
        s->state = slot_state::DONE;
        p->working--;
        p->writer_cv.notify_all();
    }
}

// Threads started here leave the interrupt and termination signals to the thread that
// writes, so a signal never lands in the middle of a worker's block.
bool start_thread(pthread_t *t, void *(*fn)(void *), void *arg) {
    sigset_t all, old;
    sigemptyset(&all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int r = pthread_create(t, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return r == 0;
}

bool is_regular(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void clear_wake(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

block_result run_member(pipeline *p, member_kind kind, file_rec *fi, file_rec *fo, const block_codec &k) {
    std::unique_lock<std::mutex> hold(p->lock);
    p->kind = kind;
    p->fi = fi;
    p->codec = &k;
    p->stop = false;
    for (pipeline_slot &s : p->slots) s.state = slot_state::FREE;
    p->queue_head = p->queue_count = 0;
    // Reading a pipe may wait for ever; the reader must be able to give up when the member ends.
    fi->wake_fd = is_regular(fi->fd) ? 0 : p->wake_fd;
    p->reader_busy = true;
    p->member++;
    p->reader_cv.notify_all();
    if (kind == member_kind::DECOMPRESS) begin_plain_output(fo);

    block_result result = BLOCK_DONE;
    block_tally tally;
    for (uint64_t seq = 0;; seq++) {
        pipeline_slot *s = &p->slots[seq % p->slots.size()];
        p->writer_cv.wait(hold, [s, seq] { return s->state == slot_state::DONE && s->seq == seq; });
        hold.unlock();
        block_result r = s->result;
        if (r.status == BLOCK_OK) {
            if (kind == member_kind::COMPRESS)
                r = write_packed_block(fo, &s->job, k);
            else if (!s->job.end)
                r = write_plain_block(fo, &s->job);
        }
        if (r.status == BLOCK_OK && !s->job.end) tally_block(&tally, &s->job, k);
        hold.lock();
        if (r.status != BLOCK_OK || s->job.end) {
            result = r;
            break;
        }
        s->state = slot_state::FREE;
        p->reader_cv.notify_one();
    }

    // Blocks read or processed beyond the end are dropped; wait until no thread touches them.
    p->stop = true;
    p->reader_cv.notify_all();
    if (fi->wake_fd > 2) {
        uint64_t one = 1;
        (void)!write(p->wake_fd, &one, sizeof one);
    }
    p->writer_cv.wait(hold, [p] { return !p->reader_busy && p->working == 0 && p->queue_count == 0; });
    if (fi->wake_fd > 2) clear_wake(p->wake_fd);
    fi->wake_fd = 0;
    hold.unlock();
    if (kind == member_kind::DECOMPRESS) result = end_plain_output(fo, result);
    return result;
}

}  // namespace

pipeline *pipeline_create(int workers, pipeline_sizes sizes) {
    KAVP_ASSERT(workers >= 1);
    auto *p = new pipeline;
    const size_t n_slots = 2 * static_cast<size_t>(workers);
    p->slots.resize(n_slots);
    p->queue.resize(n_slots);
    p->wrk.resize(static_cast<size_t>(workers));
    p->starts.resize(static_cast<size_t>(workers));
    bool ok = true;
    for (pipeline_slot &s : p->slots) {
        s = pipeline_slot{};
        ok = mblock_alloc(&s.in, sizes.in, 4096) && ok;
        ok = mblock_alloc(&s.out, sizes.out, 4096) && ok;
        s.job.in = s.in.mb_mem;
        s.job.in_size = s.in.mb_size;
        s.job.out = s.out.mb_mem;
        s.job.out_size = s.out.mb_size;
    }
    for (mblock &w : p->wrk) ok = mblock_alloc(&w, sizes.wrk, 4096) && ok;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Kept off the standard descriptors, which a record's wake field cannot name.
    p->wake_fd = fd >= 0 && fd <= 2 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
    if (fd >= 0 && fd <= 2) close(fd);
    ok = ok && p->wake_fd > 2;
    if (ok) ok = p->reader_started = start_thread(&p->reader, reader_main, p);
    for (size_t i = 0; ok && i < p->starts.size(); i++) {
        p->starts[i] = worker_start{p, i};
        pthread_t t;
        ok = start_thread(&t, worker_main, &p->starts[i]);
        if (ok) p->workers.push_back(t);
    }
    if (!ok) {
        pipeline_destroy(p);
        return nullptr;
    }
    return p;
}

void pipeline_destroy(pipeline *p) {
    if (p == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->quit = true;
    }
    p->reader_cv.notify_all();
    p->worker_cv.notify_all();
    if (p->reader_started) pthread_join(p->reader, nullptr);
    for (pthread_t t : p->workers) pthread_join(t, nullptr);
    for (pipeline_slot &s : p->slots) {
        mblock_free(&s.in);
        mblock_free(&s.out);
    }
    for (mblock &w : p->wrk) mblock_free(&w);
    if (p->wake_fd >= 0) close(p->wake_fd);
    delete p;
}

block_result pipeline_compress(pipeline *p, file_rec *fi, file_rec *fo, const block_codec &k) {
    return run_member(p, member_kind::COMPRESS, fi, fo, k);
}

block_result pipeline_decompress(pipeline *p, file_rec *fi, file_rec *fo, const block_codec &k) {
    return run_member(p, member_kind::DECOMPRESS, fi, fo, k);
}
