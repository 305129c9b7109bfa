#include "io/platform_io.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// A non-blocking descriptor that has nothing yet is waited for rather than spun on.
static void wait_ready(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    (void)poll(&p, 1, -1);
}

template <typename Op>
static int transfer_full(int fd, int count, short events, Op op) {
    int saved = errno;
    int total = 0;
    if (count <= 0) {
        errno = saved;
        return 0;
    }
    while (total < count) {
        errno = 0;
        ssize_t n = op(total, count - total);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_ready(fd, events);
                continue;
            }
            // A failure must leave errno nonzero, or callers would take the short count for the
            // end of input.
            if (errno == 0) errno = EPERM;
            return total;
        }
        total += static_cast<int>(n);
    }
    errno = saved;
    return total;
}

int write_full(int fd, const void *buf, int count) {
    const auto *p = static_cast<const unsigned char *>(buf);
    return transfer_full(fd, count, POLLOUT, [&](int off, int len) { return ::write(fd, p + off, len); });
}

// There is no text mode here: every descriptor is and stays binary.
int mrt_set_binmode(int fd, bool binary) {
    (void)binary;
    if (fd < 0) return -1;
    return 1;
}

long os_handle(int fd) {
    return fd < 0 ? -1 : fd;
}

bool is_terminal(int fd) {
    if (fd < 0) return false;
    return isatty(fd) != 0;
}

int make_dir(const char *path, unsigned permission) {
    return mkdir(path, static_cast<mode_t>(permission));
}
