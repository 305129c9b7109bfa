#include "cli/run_inputs.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

struct input_id {
    dev_t dev;
    ino_t ino;
    int order;  // position on the command line: the first of equal files is named
    const char *name;
};

bool id_less(const input_id &a, const input_id &b) {
    return std::tie(a.dev, a.ino, a.order) < std::tie(b.dev, b.ino, b.order);
}

// Sorted by device, inode and position.
std::vector<input_id> inputs;

}  // namespace

void note_run_inputs(char *const *names, int count) {
    inputs.clear();
    for (int k = 0; k < count; ++k) {
        struct stat s {};
        if (stat(names[k], &s) == 0 && S_ISREG(s.st_mode)) inputs.push_back({s.st_dev, s.st_ino, k, names[k]});
    }
    std::sort(inputs.begin(), inputs.end(), id_less);
}

const char *run_input_same_as(const struct stat &s) {
    input_id key{s.st_dev, s.st_ino, -1, nullptr};
    auto it = std::lower_bound(inputs.begin(), inputs.end(), key, id_less);
    if (it == inputs.end() || it->dev != s.st_dev || it->ino != s.st_ino) return nullptr;
    return it->name;
}
