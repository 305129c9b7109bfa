#include "cli/run_inputs.h"

#include <algorithm>
#include <tuple>

namespace {

bool id_less(const run_input_id &a, const run_input_id &b) {
    return std::tie(a.dev, a.ino, a.order) < std::tie(b.dev, b.ino, b.order);
}

}  // namespace

void note_run_inputs(run_inputs *in, char *const *names, int count) {
    in->ids.clear();
    for (int k = 0; k < count; ++k) {
        struct stat s {};
        if (stat(names[k], &s) == 0 && S_ISREG(s.st_mode)) in->ids.push_back({s.st_dev, s.st_ino, k, names[k]});
    }
    std::sort(in->ids.begin(), in->ids.end(), id_less);
}

const char *run_input_same_as(const run_inputs &in, const struct stat &s) {
    run_input_id key{s.st_dev, s.st_ino, -1, nullptr};
    auto it = std::lower_bound(in.ids.begin(), in.ids.end(), key, id_less);
    if (it == in.ids.end() || it->dev != s.st_dev || it->ino != s.st_ino) return nullptr;
    return it->name;
}
