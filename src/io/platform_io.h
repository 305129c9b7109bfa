// Thin layer over POSIX: whole-request read and write loops, allocation,
// binary mode, the console test, directory creation.
#pragma once

#include <cstddef>
#include <cstdint>

[[nodiscard]] void *mem_alloc(size_t size);
void mem_free(void *p);
// Bytes transferred, 0..count. A short result with errno != 0 is a failure;
// with errno unchanged from before the call it is the end of input.
[[nodiscard]] int read_full(int fd, void *buf, int count);
[[nodiscard]] int write_full(int fd, const void *buf, int count);
// read_full that gives up (ECANCELED) once `wake_fd` becomes readable; -1: never.
// Used where a reader that waits on a pipe must be called off.
[[nodiscard]] int read_full_until(int fd, void *buf, int count, int wake_fd);
int mrt_set_binmode(int fd, bool binary);
[[nodiscard]] bool is_terminal(int fd);
long os_handle(int fd);
int make_dir(const char *path, unsigned permission);
