// Small helpers of the end-to-end tests: a file's whole contents, its status
// and its permission bits.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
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
