// A descriptor closed when its holder goes out of scope.
#pragma once

#include <unistd.h>

#include <utility>

struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int d) : fd(d) {}
    unique_fd(unique_fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() {
        if (fd >= 0) (void)close(fd);
    }
};
