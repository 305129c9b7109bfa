// Files for tests that run the built program: a scratch directory removed at
// the end, whole-file reads and writes, and the permission bits and
// modification time of a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

struct scratch_dir {
    std::string path;
    scratch_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavp_scratch_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data()) != nullptr ? buf.data() : "";
    }
    ~scratch_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    [[nodiscard]] std::string operator/(const std::string &name) const { return path + "/" + name; }
};

[[nodiscard]] inline std::string read_whole(const std::string &path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Writes `data` to `path` as a plain new or truncated file (created 0644 under the umask).
inline void write_whole(const std::string &path, const std::string &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return;
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
    close(fd);
}

// The status of the name itself (a link is not followed).
inline struct stat stat_of(const std::string &path) {
    struct stat s {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s;
}

inline unsigned perm_of(const std::string &path) {
    return stat_of(path).st_mode & 07777;
}

// Writes `data` to `path` with permission bits `perm` and both times `mtime`.
inline void put_file(const std::string &path, const std::string &data, unsigned perm = 0644,
                     time_t mtime = 1000000000) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(chmod(path.c_str(), perm), 0);
    const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The permission bits and modification time of a file; perm 0 when it is missing.
struct file_attrs {
    unsigned perm = 0;
    time_t mtime = 0;
    bool operator==(const file_attrs &) const = default;
};

[[nodiscard]] inline file_attrs attrs_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_mtime};
}

inline std::ostream &operator<<(std::ostream &os, const file_attrs &a) {
    return os << "mode " << std::oct << a.perm << std::dec << ", time " << a.mtime;
}

// Compares without dumping kilobytes of binary into the log.
[[nodiscard]] inline ::testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected, first difference at " << i;
}
