// Replays a fuzz target's seed corpus through its entry point, one file at a
// time, so that every input a corpus holds (past findings among them) runs in
// the ordinary test build, without libFuzzer. Each input is handed over in a
// heap block of exactly its size, as the fuzzer does, so that a sanitizer
// build sees any read beyond it. A missing or empty corpus is a failure: a
// replay of nothing would pass whatever the target does.
//
//   replay_<target> <corpus directory>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct input {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    bool ok = false;
};

[[nodiscard]] input read_input(const std::filesystem::path &path, size_t size) {
    input in{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, false};
    const file_ptr f(std::fopen(path.c_str(), "rb"));
    in.ok = f != nullptr && std::fread(in.data.get(), 1, size, f.get()) == size && std::fgetc(f.get()) == EOF;
    return in;
}

}  // namespace

int main(int argc, char **argv) {
    // A target may point the standard streams elsewhere when it starts: the
    // replay reports on a stream of its own.
    const file_ptr log(fdopen(dup(STDERR_FILENO), "w"));
    if (log == nullptr) return 1;
    if (argc != 2) {
        std::fprintf(log.get(), "usage: %s corpus-directory\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    if (ec) {
        std::fprintf(log.get(), "%s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    if (files.empty()) {
        std::fprintf(log.get(), "%s: the corpus holds no inputs\n", dir.c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());

    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    for (const auto &path : files) {
        const auto size = static_cast<size_t>(std::filesystem::file_size(path, ec));
        const input in = ec ? input{} : read_input(path, size);
        if (!in.ok) {
            std::fprintf(log.get(), "%s: cannot be read\n", path.c_str());
            return 1;
        }
        std::fprintf(log.get(), "%s (%zu bytes)\n", path.filename().c_str(), in.size);
        std::fflush(log.get());
        LLVMFuzzerTestOneInput(in.data.get(), in.size);
    }
    std::fprintf(log.get(), "%zu inputs replayed\n", files.size());
    return 0;
}
