#include "util/check.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

void assert_failed(const char *cond, const char *file, int line) {
    // Whatever is buffered (a progress line, say) comes out before the report.
    fflush(nullptr);
    const char *prog = program_invocation_name[0] != '\0' ? program_invocation_name : "kavp";
    fprintf(stderr, "%s: internal error: assertion failed: %s (%s:%d)\n", prog, cond, file, line);
    fflush(stderr);
    abort();
}
