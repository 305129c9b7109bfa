// Thin layer over POSIX: the whole-request write loop,
// binary mode, the console test, directory creation.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes written, 0..count. A short result with errno != 0 is a failure.
[[nodiscard]] int write_full(int fd, const void *buf, int count);
int mrt_set_binmode(int fd, bool binary);
[[nodiscard]] bool is_terminal(int fd);
long os_handle(int fd);
int make_dir(const char *path, unsigned permission);
