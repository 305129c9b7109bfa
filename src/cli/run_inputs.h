// The files named on the command line, known by device and inode, so that no
// output of the run replaces or truncates one of them.
#pragma once

#include <sys/stat.h>

#include <vector>

struct run_input_id {
    dev_t dev;
    ino_t ino;
    int order;  // position on the command line: the first of equal files is named
    const char *name;
};

// Sorted by device, inode and position.
struct run_inputs {
    std::vector<run_input_id> ids;
};

// Takes note of the run's inputs (the regular files among them), forgetting earlier ones.
void note_run_inputs(run_inputs *in, char *const *names, int count);
// The first of the run's inputs that is the file `s` describes, or null.
[[nodiscard]] const char *run_input_same_as(const run_inputs &in, const struct stat &s);
