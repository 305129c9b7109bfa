// The blocks of a member in flight: a ring of jobs, worker threads that code them, results
// taken strictly in block order, and a reader thread that reads a descriptor ahead of the
// workers.
//
// Without threads every job is coded on the calling thread when it is submitted, with one
// job: the one-thread loop. With N workers there are 2N jobs, so memory stays fixed whatever
// the input; jobs are filled and taken in order by the calling thread (pushed input) or
// filled by the reader thread (a descriptor). Either way the outcome, and what is given out
// before it, are those of the one-thread loop.
//
// A member may end early (damage, a failed read, a reset): then nothing more is read or
// coded, and no thread touches the jobs or the caller's descriptor once engine_finish
// returns. A reader thread waiting in a read of a pipe or terminal is called off; one waiting
// in a read of a regular file, which cannot always be interrupted, is left behind with the
// job buffer it reads into and a descriptor of its own, and frees both when its read returns.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "block_job.h"
#include "fd_io.h"

namespace kav1x {

// Library threads have no large locals: the deepest block coding takes about 8 KiB of stack
// (the thread's own records included); sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t THREAD_STACK = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr size_t THREAD_STACK = 1 << 20;
#else
inline constexpr size_t THREAD_STACK = 24 * 1024;
#endif
#else
inline constexpr size_t THREAD_STACK = 24 * 1024;
#endif

// More workers than this are taken as this many.
inline constexpr int MAX_WORKERS = 1024;

enum class work_kind : uint8_t { compress, decode };
enum class slot_state : uint8_t { free, filling, queued, working, done };

struct slot {
    block_job job;
    kav_status status;  // of its coding
    slot_state state;
    uint64_t seq;       // the block's number in its member
    uint64_t consumed;  // read ahead: bytes of the member's blocks read up to the end of this one
};

// What ends a member's blocks when a reader thread reads them: after `seq` blocks, the end
// marker (KAV_S_MEMBER_END), the end of a run of blocks (KAV_S_END), the end of a writer's
// input (KAV_S_MEMBER_END) or a failure.
struct stream_end {
    bool set;
    uint64_t seq;
    kav_status status;
    int sys_errno;
    uint64_t consumed;
};

struct reader_thread;
struct engine;

struct worker_start {
    engine *e;
    uint32_t index;
};

struct engine {
    work_kind kind;
    uint32_t workers;      // worker threads running
    uint32_t n_slots;      // 2 * workers, or 1
    bool member_inline;    // this member's jobs are coded on the calling thread, one at a time
    bool threads_usable;   // false once a job lost its buffer: the one-thread loop from then on
    uint32_t inline_slot;  // the job the one-thread loop uses
    slot *slots;
    uint8_t **wrk;  // work memory of each worker (one for the one-thread loop)
    uint32_t n_wrk;
    uint32_t wrk_size;
    pthread_t *threads;
    worker_start *starts;
    block_codec codec;

    pthread_mutex_t lock;
    pthread_cond_t work_cv;    // a job queued, or quit
    pthread_cond_t done_cv;    // a job done, the reader thread idle, or a worker idle
    pthread_cond_t free_cv;    // a job free for the reader thread, or stop
    pthread_cond_t member_cv;  // a member for the reader thread, or quit
    uint32_t *queue;
    uint32_t q_head, q_count;
    uint32_t working;  // jobs a worker codes now
    bool quit;
    bool stop;  // the member is over: nothing more is read or coded

    reader_thread *rt;      // the reader thread, null until one is needed
    bool rt_busy;           // it holds a member it has not let go of
    uint64_t member;        // raised for every member handed to it
    fd_source src;          // that member's input
    bool runs_to_boundary;  // an input that ends at a block boundary ends the run
    stream_end end;
    int wake_fd;  // eventfd that calls off a read of a pipe; -1 until needed
};

// A ring of jobs for `workers` (>= 1) and their threads; with memory or threads short, the
// one-thread loop. KAV_S_OK or KAV_S_NO_MEMORY (not even one job).
[[nodiscard]] kav_status engine_create(engine **out, work_kind kind, int workers, uint32_t wrk_size);
// Ends every thread (a reader thread left behind in a read keeps only its own) and frees all.
void engine_destroy(engine *e);

// A member begins: every job free. `inline_member`: code it with the one-thread loop. False
// when no job has its memory any more (jobs lost to reader threads left behind).
[[nodiscard]] bool engine_begin(engine *e, const block_codec &k, bool inline_member);
[[nodiscard]] uint32_t engine_capacity(const engine *e);
[[nodiscard]] slot *engine_slot(engine *e, uint64_t seq);
// Codes a filled job: at once without threads, else on a worker.
void engine_submit(engine *e, slot *s);
// Whether a submitted job is coded; `wait`: until it is.
[[nodiscard]] bool engine_done(engine *e, slot *s, bool wait);
void engine_release(engine *e, slot *s);

// Hands the member's blocks on `src` to the reader thread (started if there is none); false
// when no thread can be had (the caller reads them itself, one at a time).
[[nodiscard]] bool engine_read_ahead(engine *e, const fd_source &src, bool runs_to_boundary);
// The reader thread's next result in order: true with *s (a block coded) or *end (what ended
// the blocks) once there is one; `wait`: until there is.
[[nodiscard]] bool engine_next(engine *e, uint64_t seq, bool wait, slot **s, stream_end *end);

// The member is over, at its end or early: when this returns no thread touches its jobs
// or its input. Returns true when a reader thread was left behind in a read.
bool engine_finish(engine *e);

// Starts a library thread named `name` (at most 15 characters): a small stack, every
// asynchronous signal blocked.
[[nodiscard]] bool start_thread(pthread_t *t, void *(*fn)(void *), void *arg, const char *name);

}  // namespace kav1x
