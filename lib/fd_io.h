// Reads from a descriptor for the container contexts: whole counts unless the input ends
// or a read fails, by position or at the descriptor's offset, optionally giving up when a
// second descriptor becomes readable, optionally watched by a reader thread's guard.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kav1x {

struct reader_thread;

struct fd_source {
    int fd;
    bool positional;       // pread at `offset`, which the descriptor's own offset never sees
    uint64_t offset;       // positional: where the next read starts
    int wake_fd;           // >= 0: each read waits for data or for this to be readable (called off)
    reader_thread *guard;  // a reader thread's, or null
};

// `count` below the request with `err` 0 is the end of the input. `abandoned`: the reader
// thread was left behind during the read and must touch nothing but its own.
struct io_result {
    size_t count;
    int err;
    bool abandoned;
};

// The input of the calling thread: reads at the descriptor's offset, as they come.
[[nodiscard]] fd_source plain_source(int fd);
// The input of a reader thread: a regular file is read by position from the descriptor's
// offset on (its reads never move the caller's offset); anything else as it comes.
[[nodiscard]] fd_source thread_source(int fd);

// Reads n bytes into buf, fewer only at the end of the input or on failure (err set; a call
// off is ECANCELED). Interrupted reads are retried; a descriptor without data is waited for.
[[nodiscard]] io_result source_read(fd_source *s, void *buf, size_t n);

// The guard's side, in the pipeline: before a read (false: stop reading, ECANCELED) and
// after it (false: abandoned).
[[nodiscard]] bool guard_enter(reader_thread *g);
[[nodiscard]] bool guard_leave(reader_thread *g);

}  // namespace kav1x
