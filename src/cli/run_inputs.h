// The files named on the command line, known by device and inode, so that no
// output of the run replaces or truncates one of them.
#pragma once

#include <sys/stat.h>

// Takes note of the run's inputs (the regular files among them), forgetting earlier ones.
void note_run_inputs(char *const *names, int count);
// The first of the run's inputs that is the file `s` describes, or null.
[[nodiscard]] const char *run_input_same_as(const struct stat &s);
