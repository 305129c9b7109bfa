// A temporary directory that removes itself, and whole-file text input and
// output, for the tests that drive programs over a tree of files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A fresh directory under $TMPDIR (or /tmp); the empty string if none could
// be made.
inline std::string make_temp_dir(const char *tag) {
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + tag + "_XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

struct scratch_dir {
    std::string path;
    explicit scratch_dir(const char *tag) : path(make_temp_dir(tag)) {}
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    ~scratch_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    [[nodiscard]] std::string at(const std::string &name) const { return path + "/" + name; }
};
