#include "pipeline.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kav1x {

// The reader thread's own record. Its lock orders the thread's reads against a caller that
// ends the member: a read begun is either waited for (a pipe, called off) or left behind (a
// regular file), and a thread left behind owns this record from then on.
struct reader_thread {
    pthread_mutex_t m;
    bool in_read;      // in a read of the member's input
    bool stop;         // the member is over: no further read
    bool abandoned;    // left behind: frees itself when its read returns
    int target;        // the job whose buffer the read fills, -1 for the thread's own
    uint8_t *donated;  // left behind: that buffer, now the thread's
    size_t donated_size;
    int own_fd;  // a regular file: the thread's duplicate of the caller's descriptor
    engine *e;
    pthread_t thread;
};

namespace {

struct hold {
    pthread_mutex_t *m;
    explicit hold(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
    ~hold() { pthread_mutex_unlock(m); }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
};

// Job memory is mapped page by page, so that a buffer left to a reader thread can be given
// back alone and the figures are exact; sanitizer builds take it from malloc, whose blocks
// they guard.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAV1X_BUFFERS_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KAV1X_BUFFERS_FROM_MALLOC 1
#endif
#endif

uint8_t *buffer_alloc(size_t n) {
    if (n == 0) return nullptr;
#ifdef KAV1X_BUFFERS_FROM_MALLOC
    return static_cast<uint8_t *>(malloc(n));
#else
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
#endif
}

void buffer_free(uint8_t *p, size_t n) {
    if (p == nullptr) return;
#ifdef KAV1X_BUFFERS_FROM_MALLOC
    (void)n;
    free(p);
#else
    munmap(p, n);
#endif
}

constexpr uint32_t IN_SIZE = KAV_BLOCK_SIZE;
constexpr uint32_t OUT_SIZE = KAV_MAX_PACKED_BLOCK;

void free_slots(slot *slots, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; i++) {
        buffer_free(slots[i].job.in, IN_SIZE);
        buffer_free(slots[i].job.out, OUT_SIZE);
        slots[i].job.in = slots[i].job.out = nullptr;
    }
}

void *worker_main(void *arg);
void *reader_main(void *arg);

// ---- the reader thread

// One item of the member's input: a block into `s`, or what ends the blocks. Reads with
// the engine's lock released; `abandoned`: return at once, touching nothing.
struct item {
    bool block;
    bool abandoned;
    kav_status status;
    int sys_errno;
};

void set_target(reader_thread *rt, int target) {
    hold h(&rt->m);
    rt->target = target;
}

item read_failure(const io_result &r, bool at_boundary, bool runs_to_boundary) {
    if (r.abandoned) return {false, true, KAV_S_OK, 0};
    if (r.err != 0) return {false, false, KAV_S_READ_FAILED, r.err};
    if (at_boundary && runs_to_boundary) return {false, false, KAV_S_END, 0};
    return {false, false, KAV_S_TRUNCATED, 0};
}

item read_plain_item(reader_thread *rt, fd_source *src, slot *s, uint32_t index, uint64_t *consumed) {
    set_target(rt, static_cast<int>(index));
    io_result r = source_read(src, s->job.in, IN_SIZE);
    if (r.abandoned) return {false, true, KAV_S_OK, 0};
    if (r.err != 0) return {false, false, KAV_S_READ_FAILED, r.err};
    *consumed += r.count;
    // A short count with no failure is the true end of the input.
    if (r.count == 0) return {false, false, KAV_S_MEMBER_END, 0};
    s->job.u = static_cast<uint32_t>(r.count);
    return {true, false, KAV_S_OK, 0};
}

item read_packed_item(reader_thread *rt, fd_source *src, slot *s, uint32_t index, uint32_t flags, bool runs_to_boundary,
                      uint64_t *consumed) {
    set_target(rt, -1);
    record_parser rp;
    record_begin(&rp, flags);
    kav_status st = KAV_S_OK;
    bool first = true;
    while (st == KAV_S_OK) {
        uint8_t field[16];
        const size_t want = record_want(&rp);
        io_result r = source_read(src, field, want);
        *consumed += r.count;
        if (r.count < want) return read_failure(r, first && r.count == 0, runs_to_boundary);
        size_t used = 0;
        st = record_take(&rp, field, r.count, &used);
        first = false;
    }
    if (st != KAV_S_BLOCK) return {false, false, st, 0};
    set_target(rt, static_cast<int>(index));
    io_result r = source_read(src, s->job.in, rp.c);
    *consumed += r.count;
    if (r.count < rp.c) return read_failure(r, false, false);
    s->job.u = rp.u;
    s->job.c = rp.c;
    s->job.d1 = rp.d1;
    s->job.d2 = rp.d2;
    s->job.p1 = rp.p1;
    s->job.p2 = rp.p2;
    return {true, false, KAV_S_OK, 0};
}

// A thread left behind: its read has returned; it gives back what it owns.
void release_abandoned(reader_thread *rt) {
    pthread_mutex_lock(&rt->m);
    uint8_t *buf = rt->donated;
    size_t size = rt->donated_size;
    int fd = rt->own_fd;
    pthread_mutex_unlock(&rt->m);
    buffer_free(buf, size);
    if (fd >= 0) close(fd);
    pthread_mutex_destroy(&rt->m);
    free(rt);
}

void *reader_main(void *arg) {
    auto *rt = static_cast<reader_thread *>(arg);
    engine *e = rt->e;
    pthread_mutex_lock(&e->lock);
    uint64_t seen = 0;
    for (;;) {
        while (!e->quit && e->member == seen) pthread_cond_wait(&e->member_cv, &e->lock);
        if (e->quit) break;
        seen = e->member;
        fd_source src = e->src;
        src.guard = rt;
        const bool to_boundary = e->runs_to_boundary;
        const uint32_t flags = e->codec.flags;
        uint64_t consumed = 0;
        for (uint64_t seq = 0;; seq++) {
            const auto index = static_cast<uint32_t>(seq % e->n_slots);
            slot *s = &e->slots[index];
            while (!e->stop && s->state != slot_state::free) pthread_cond_wait(&e->free_cv, &e->lock);
            if (e->stop) break;
            s->state = slot_state::filling;
            s->seq = seq;
            pthread_mutex_unlock(&e->lock);
            const item it = e->kind == work_kind::compress
                                ? read_plain_item(rt, &src, s, index, &consumed)
                                : read_packed_item(rt, &src, s, index, flags, to_boundary, &consumed);
            if (it.abandoned) {
                // The engine may be gone: only the thread's own record is touched.
                release_abandoned(rt);
                return nullptr;
            }
            pthread_mutex_lock(&e->lock);
            if (e->stop) {
                s->state = slot_state::free;
                break;
            }
            if (it.block) {
                s->consumed = consumed;
                s->state = slot_state::queued;
                e->queue[(e->q_head + e->q_count) % e->n_slots] = index;
                e->q_count++;
                pthread_cond_signal(&e->work_cv);
                continue;
            }
            s->state = slot_state::free;
            e->end = stream_end{true, seq, it.status, it.sys_errno, consumed};
            pthread_cond_broadcast(&e->done_cv);
            break;
        }
        e->rt_busy = false;
        pthread_cond_broadcast(&e->done_cv);
    }
    pthread_mutex_unlock(&e->lock);
    return nullptr;
}

// ---- workers

void *worker_main(void *arg) {
    auto *w = static_cast<worker_start *>(arg);
    engine *e = w->e;
    uint8_t *wrk = e->wrk[w->index];
    pthread_mutex_lock(&e->lock);
    for (;;) {
        while (!e->quit && e->q_count == 0) pthread_cond_wait(&e->work_cv, &e->lock);
        if (e->quit) break;
        slot *s = &e->slots[e->queue[e->q_head]];
        e->q_head = (e->q_head + 1) % e->n_slots;
        e->q_count--;
        s->state = slot_state::working;
        e->working++;
        const block_codec k = e->codec;
        pthread_mutex_unlock(&e->lock);
        const kav_status st =
            e->kind == work_kind::compress ? compress_block(&s->job, k, wrk) : decode_block(&s->job, k);
        pthread_mutex_lock(&e->lock);
        s->status = st;
        s->state = slot_state::done;
        e->working--;
        pthread_cond_broadcast(&e->done_cv);
    }
    pthread_mutex_unlock(&e->lock);
    return nullptr;
}

void code_inline(engine *e, slot *s) {
    s->status =
        e->kind == work_kind::compress ? compress_block(&s->job, e->codec, e->wrk[0]) : decode_block(&s->job, e->codec);
    s->state = slot_state::done;
}

bool start_reader_thread(engine *e) {
    auto *rt = static_cast<reader_thread *>(calloc(1, sizeof(reader_thread)));
    if (rt == nullptr) return false;
    pthread_mutex_init(&rt->m, nullptr);
    rt->target = -1;
    rt->own_fd = -1;
    rt->e = e;
    if (!start_thread(&rt->thread, reader_main, rt, "kav1x-reader")) {
        pthread_mutex_destroy(&rt->m);
        free(rt);
        return false;
    }
    e->rt = rt;
    return true;
}

void clear_wake(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

// Ends the worker threads; the engine then codes on the calling thread.
void stop_workers(engine *e) {
    pthread_mutex_lock(&e->lock);
    e->quit = true;
    pthread_cond_broadcast(&e->work_cv);
    pthread_mutex_unlock(&e->lock);
    for (uint32_t i = 0; i < e->workers; i++) pthread_join(e->threads[i], nullptr);
    pthread_mutex_lock(&e->lock);
    e->quit = false;
    pthread_mutex_unlock(&e->lock);
    e->workers = 0;
}

// A job lost its buffer to a reader thread left behind and no other could be had: the
// engine goes on with the one-thread loop on a job that has its buffers.
void degrade(engine *e) {
    e->threads_usable = false;
    for (uint32_t i = 0; i < e->n_slots; i++) {
        if (e->slots[i].job.in != nullptr) {
            e->inline_slot = i;
            return;
        }
    }
    e->inline_slot = e->n_slots;
}

}  // namespace

// ---- the guard of the reader thread's reads

bool guard_enter(reader_thread *g) {
    auto *rt = g;
    hold h(&rt->m);
    if (rt->stop) return false;
    rt->in_read = true;
    return true;
}

bool guard_leave(reader_thread *g) {
    auto *rt = g;
    hold h(&rt->m);
    rt->in_read = false;
    return !rt->abandoned;
}

// ---- threads

bool start_thread(pthread_t *t, void *(*fn)(void *), void *arg, const char *name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    size_t stack = THREAD_STACK;
    const long min = sysconf(_SC_THREAD_STACK_MIN);
    if (min > 0 && static_cast<size_t>(min) > stack) stack = static_cast<size_t>(min);
    bool ok = pthread_attr_setstacksize(&attr, stack) == 0;
    // Signals reach the caller's threads: a library thread takes only the faults of its own
    // instructions.
    sigset_t all, old;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    ok = ok && pthread_create(t, &attr, fn, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    // Named before it is seen, so that tools tell the library's threads from the caller's.
    if (ok) (void)pthread_setname_np(*t, name);
    return ok;
}

// ---- the engine

kav_status engine_create(engine **out, work_kind kind, int workers, uint32_t wrk_size) {
    *out = nullptr;
    auto *e = static_cast<engine *>(calloc(1, sizeof(engine)));
    if (e == nullptr) return KAV_S_NO_MEMORY;
    e->kind = kind;
    e->wrk_size = wrk_size;
    e->wake_fd = -1;
    e->threads_usable = true;
    pthread_mutex_init(&e->lock, nullptr);
    for (pthread_cond_t *c : {&e->work_cv, &e->done_cv, &e->free_cv, &e->member_cv}) pthread_cond_init(c, nullptr);

    // The memory of `workers` workers, else of the one-thread loop.
    auto have_memory = [e](uint32_t w) {
        const uint32_t n = w > 1 ? 2 * w : 1;
        e->slots = static_cast<slot *>(calloc(n, sizeof(slot)));
        e->queue = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
        e->wrk = static_cast<uint8_t **>(calloc(w, sizeof(uint8_t *)));
        e->threads = static_cast<pthread_t *>(calloc(w, sizeof(pthread_t)));
        bool ok = e->slots != nullptr && e->queue != nullptr && e->wrk != nullptr && e->threads != nullptr;
        for (uint32_t i = 0; ok && i < n; i++) {
            block_job &j = e->slots[i].job;
            j.in = buffer_alloc(IN_SIZE);
            j.in_cap = IN_SIZE;
            j.out = buffer_alloc(OUT_SIZE);
            j.out_cap = OUT_SIZE;
            ok = j.in != nullptr && j.out != nullptr;
        }
        for (uint32_t i = 0; ok && i < w && e->wrk_size > 0; i++)
            ok = (e->wrk[i] = buffer_alloc(e->wrk_size)) != nullptr;
        if (ok) {
            e->n_slots = n;
            e->n_wrk = w;
            return true;
        }
        if (e->slots != nullptr) free_slots(e->slots, 0, n);
        for (uint32_t i = 0; e->wrk != nullptr && i < w; i++) buffer_free(e->wrk[i], e->wrk_size);
        free(e->slots);
        free(e->queue);
        free(e->wrk);
        free(e->threads);
        e->slots = nullptr;
        e->queue = nullptr;
        e->wrk = nullptr;
        e->threads = nullptr;
        return false;
    };
    uint32_t w = workers > 1 ? static_cast<uint32_t>(workers) : 1;
    if (w > 1 && !have_memory(w)) w = 1;
    if (w == 1 && !have_memory(1)) {
        engine_destroy(e);
        return KAV_S_NO_MEMORY;
    }

    if (w > 1) {
        e->starts = static_cast<worker_start *>(calloc(w, sizeof(worker_start)));
        uint32_t started = 0;
        while (e->starts != nullptr && started < w) {
            e->starts[started] = worker_start{e, started};
            if (!start_thread(&e->threads[started], worker_main, &e->starts[started], "kav1x-worker")) break;
            started++;
        }
        e->workers = started;
        if (started < w) {
            // Threads are short: the one-thread loop, with the memory of one job.
            stop_workers(e);
            free_slots(e->slots, 1, e->n_slots);
            for (uint32_t i = 1; i < w; i++) buffer_free(e->wrk[i], e->wrk_size);
            e->n_slots = 1;
            e->n_wrk = 1;
        }
    }
    *out = e;
    return KAV_S_OK;
}

void engine_destroy(engine *e) {
    if (e == nullptr) return;
    if (e->rt != nullptr && e->rt_busy) (void)engine_finish(e);
    pthread_mutex_lock(&e->lock);
    e->quit = true;
    pthread_cond_broadcast(&e->member_cv);
    pthread_mutex_unlock(&e->lock);
    if (e->rt != nullptr) {
        pthread_join(e->rt->thread, nullptr);
        if (e->rt->own_fd >= 0) close(e->rt->own_fd);
        pthread_mutex_destroy(&e->rt->m);
        free(e->rt);
    }
    stop_workers(e);
    if (e->slots != nullptr) free_slots(e->slots, 0, e->n_slots);
    for (uint32_t i = 0; e->wrk != nullptr && i < e->n_wrk; i++) buffer_free(e->wrk[i], e->wrk_size);
    if (e->wake_fd >= 0) close(e->wake_fd);
    free(e->slots);
    free(e->queue);
    free(e->wrk);
    free(e->threads);
    free(e->starts);
    pthread_mutex_destroy(&e->lock);
    for (pthread_cond_t *c : {&e->work_cv, &e->done_cv, &e->free_cv, &e->member_cv}) pthread_cond_destroy(c);
    free(e);
}

bool engine_begin(engine *e, const block_codec &k, bool inline_member) {
    if (e->inline_slot >= e->n_slots) return false;
    hold h(&e->lock);
    e->codec = k;
    e->member_inline = inline_member || e->workers == 0 || !e->threads_usable;
    e->stop = false;
    e->end = stream_end{};
    e->q_head = e->q_count = 0;
    for (uint32_t i = 0; i < e->n_slots; i++) e->slots[i].state = slot_state::free;
    return true;
}

uint32_t engine_capacity(const engine *e) {
    return e->member_inline ? 1 : e->n_slots;
}

slot *engine_slot(engine *e, uint64_t seq) {
    if (e->member_inline) return &e->slots[e->inline_slot];
    return &e->slots[seq % e->n_slots];
}

void engine_submit(engine *e, slot *s) {
    if (e->member_inline) {
        code_inline(e, s);
        return;
    }
    hold h(&e->lock);
    s->state = slot_state::queued;
    e->queue[(e->q_head + e->q_count) % e->n_slots] = static_cast<uint32_t>(s - e->slots);
    e->q_count++;
    pthread_cond_signal(&e->work_cv);
}

bool engine_done(engine *e, slot *s, bool wait) {
    if (e->member_inline) return s->state == slot_state::done;
    hold h(&e->lock);
    while (wait && s->state != slot_state::done) pthread_cond_wait(&e->done_cv, &e->lock);
    return s->state == slot_state::done;
}

void engine_release(engine *e, slot *s) {
    if (e->member_inline) {
        s->state = slot_state::free;
        return;
    }
    hold h(&e->lock);
    s->state = slot_state::free;
    if (e->rt_busy) pthread_cond_signal(&e->free_cv);
}

bool engine_read_ahead(engine *e, const fd_source &src, bool runs_to_boundary) {
    if (e->member_inline) return false;
    // A pipe's reader must be able to give up when the member ends.
    if (!src.positional && e->wake_fd < 0) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return false;
        e->wake_fd = fd;
    }
    int own = -1;
    if (src.positional) {
        // A descriptor of its own: were the thread left behind, the caller may close theirs.
        own = fcntl(src.fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) return false;
    }
    if (e->rt == nullptr && !start_reader_thread(e)) {
        if (own >= 0) close(own);
        return false;
    }
    hold h(&e->lock);
    {
        hold r(&e->rt->m);
        e->rt->stop = false;
        e->rt->target = -1;
        e->rt->own_fd = own;
    }
    e->src = src;
    if (src.positional) e->src.fd = own;
    e->src.wake_fd = src.positional ? -1 : e->wake_fd;
    e->runs_to_boundary = runs_to_boundary;
    e->rt_busy = true;
    e->member++;
    pthread_cond_broadcast(&e->member_cv);
    return true;
}

bool engine_next(engine *e, uint64_t seq, bool wait, slot **s, stream_end *end) {
    hold h(&e->lock);
    slot *t = &e->slots[seq % e->n_slots];
    for (;;) {
        if (t->state == slot_state::done && t->seq == seq) {
            *s = t;
            return true;
        }
        if (e->end.set && e->end.seq == seq) {
            *end = e->end;
            *s = nullptr;
            return true;
        }
        if (!wait) return false;
        pthread_cond_wait(&e->done_cv, &e->lock);
    }
}

bool engine_finish(engine *e) {
    if (e->member_inline && !e->rt_busy) return false;
    bool left_behind = false;
    bool woken = false;
    hold h(&e->lock);
    e->stop = true;
    e->q_count = 0;  // queued jobs are dropped
    pthread_cond_broadcast(&e->free_cv);
    if (e->rt_busy) {
        reader_thread *rt = e->rt;
        hold r(&rt->m);
        rt->stop = true;
        if (rt->in_read && e->src.positional) {
            // A read of a regular file may never return: the thread keeps the buffer it reads
            // into and its descriptor, and the job gets a buffer of its own again.
            rt->abandoned = true;
            if (rt->target >= 0) {
                block_job &j = e->slots[rt->target].job;
                rt->donated = j.in;
                rt->donated_size = IN_SIZE;
                j.in = buffer_alloc(IN_SIZE);
                if (j.in == nullptr) degrade(e);
            }
            pthread_detach(rt->thread);
            e->rt = nullptr;
            e->rt_busy = false;
            left_behind = true;
        } else if (rt->in_read && e->wake_fd >= 0) {
            uint64_t one = 1;
            (void)!write(e->wake_fd, &one, sizeof one);
            woken = true;
        }
    }
    while (e->rt_busy || e->working > 0) pthread_cond_wait(&e->done_cv, &e->lock);
    if (woken) clear_wake(e->wake_fd);
    if (e->rt != nullptr && e->rt->own_fd >= 0) {
        hold r(&e->rt->m);
        close(e->rt->own_fd);
        e->rt->own_fd = -1;
    }
    return left_behind;
}

}  // namespace kav1x
