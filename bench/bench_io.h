// Whole writes to a descriptor, for the benchmarks' output files.
#pragma once

#include <unistd.h>

#include <cstddef>

inline bool put(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t k = write(fd, b, n);
        if (k <= 0) return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
