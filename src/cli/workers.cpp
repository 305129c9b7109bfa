#include "cli/workers.h"

#include <sched.h>

#include <algorithm>

#include "cli/run_state.h"

int worker_count(int cmd, int asked, int cpus) {
    cpus = std::max(cpus, 1);
    int pays = 1;
    if (cmd == CMD_COMPRESS) {
        // Compressing gains up to every CPU on a small machine; from five CPUs on, one is
        // worth more to the reader and the writer than to one more worker.
        pays = cpus <= 4 ? cpus : cpus - 1;
    } else if (cmd == CMD_DECOMPRESS || cmd == CMD_TEST) {
        // Decoding is cheap next to reading and writing its data: it stops gaining at about
        // half the CPUs, and at six workers whatever the machine has.
        pays = std::min(cpus / 2 + 1, 6);
    }
    // A -T above what pays off only costs speed (every CPU busy with a worker starves the
    // reader and the writer): it is honoured up to there.
    return asked > 0 ? std::min(asked, pays) : pays;
}

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}
