#include "fd_io.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kav1x {

namespace {

// One transfer never exceeds this, as the program's loops count in int.
constexpr size_t MAX_TRANSFER = 0x40000000;

// Waits until `fd` has data or `wake_fd` is readable; false for the latter.
bool wait_unless_woken(int fd, int wake_fd) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        int n = poll(p, wake_fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        return !(wake_fd >= 0 && n > 0 && (p[1].revents & POLLIN));
    }
}

}  // namespace

fd_source plain_source(int fd) {
    return fd_source{fd, false, 0, -1, nullptr};
}

fd_source thread_source(int fd) {
    fd_source s = plain_source(fd);
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            s.positional = true;
            s.offset = static_cast<uint64_t>(at);
        }
    }
    return s;
}

io_result source_read(fd_source *s, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    io_result r{0, 0, false};
    while (r.count < n) {
        const size_t want = n - r.count < MAX_TRANSFER ? n - r.count : MAX_TRANSFER;
        if (s->guard != nullptr && !guard_enter(s->guard)) {
            r.err = ECANCELED;
            return r;
        }
        ssize_t k;
        int err = 0;
        if (s->wake_fd >= 0 && !wait_unless_woken(s->fd, s->wake_fd)) {
            k = -1;
            err = ECANCELED;
        } else {
            k = s->positional ? pread(s->fd, p + r.count, want, static_cast<off_t>(s->offset + r.count))
                              : read(s->fd, p + r.count, want);
            err = k < 0 ? errno : 0;
        }
        if (s->guard != nullptr && !guard_leave(s->guard)) {
            r.abandoned = true;
            return r;
        }
        if (k == 0) break;
        if (k < 0) {
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                struct pollfd w = {s->fd, POLLIN, 0};
                (void)poll(&w, 1, -1);
                continue;
            }
            r.err = err != 0 ? err : EPERM;
            break;
        }
        r.count += static_cast<size_t>(k);
    }
    if (s->positional) s->offset += r.count;
    return r;
}

}  // namespace kav1x
