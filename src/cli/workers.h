// How many block workers a run uses: the one place that decides it.
#pragma once

// Workers for the command `cmd` (CMD_*), given the -T value `asked` (0 when neither the
// command line nor KAVP gave one) and the number of CPUs the process may run on: as many as
// pay off on those CPUs, or fewer when -T asks for fewer. One means no threads at all.
[[nodiscard]] int worker_count(int cmd, int asked, int cpus);

// The CPUs in the process's affinity mask (not the machine's count), at least 1.
[[nodiscard]] int usable_cpus();
