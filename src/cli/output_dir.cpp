#include "cli/output_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "io/file_rec.h"
#include "io/platform_io.h"

namespace {

using name_buf = std::array<char, FILE_NAME_SIZE>;

// Copies name[from, to) into `buf` as a text of its own.
const char *piece(name_buf &buf, const char *name, size_t from, size_t to) {
    size_t n = std::min(to - from, buf.size() - 1);
    memcpy(buf.data(), name + from, n);
    buf[n] = '\0';
    return buf.data();
}

// Every directory named by `path` up to each of its separators, and `path` itself.
void make_dirs(name_buf &path) {
    for (char *p = strchr(path.data() + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
        *p = '\0';
        (void)make_dir(path.data(), 0777);
        *p = '/';
    }
    (void)make_dir(path.data(), 0777);
}

// One directory below `d`, never a link to one.
int open_below(output_dir *d, const char *component, bool create) {
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(d->fd, component, flags);
    if (fd < 0 && errno == ENOENT && create) {
        (void)mkdirat(d->fd, component, 0777);
        fd = openat(d->fd, component, flags);
    }
    if (fd < 0) {
        int e = errno;
        struct stat s {};
        if (fstatat(d->fd, component, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(s.st_mode))
            return OUTPUT_DIR_THROUGH_LINK;
        errno = e;
        return OUTPUT_DIR_FAILED;
    }
    d->held = unique_fd{fd};
    d->fd = fd;
    return OUTPUT_DIR_OK;
}

}  // namespace

int open_output_dir(const char *name, size_t stored_at, bool create, output_dir *d) {
    d->held = unique_fd{};
    d->fd = AT_FDCWD;
    d->leaf = name;
    const char *last = strrchr(name, '/');
    // No directory part, or a name ending in a separator that the system judges whole.
    if (last == nullptr || last[1] == '\0') return OUTPUT_DIR_OK;
    size_t leaf_at = static_cast<size_t>(last - name) + 1;
    d->leaf = last + 1;

    // The command line's part ends at the last separator before the stored name.
    size_t limit = std::min(stored_at, leaf_at - 1);
    size_t walk_from = 0;
    for (size_t i = limit + 1; i-- > 0;) {
        if (name[i] != '/') continue;
        name_buf prefix;
        piece(prefix, name, 0, i == 0 ? 1 : i);
        if (create) make_dirs(prefix);
        int fd = open(prefix.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return OUTPUT_DIR_FAILED;
        d->held = unique_fd{fd};
        d->fd = fd;
        walk_from = i + 1;
        break;
    }

    // The stored name's part, one directory at a time.
    for (size_t i = walk_from; i < leaf_at - 1;) {
        size_t end = static_cast<size_t>(strchr(name + i, '/') - name);
        if (end > i) {
            name_buf component;
            int r = open_below(d, piece(component, name, i, end), create);
            if (r != OUTPUT_DIR_OK) return r;
        }
        i = end + 1;
    }
    return OUTPUT_DIR_OK;
}
