// The -l, --ls and --info lines and the run totals (kept in the run record).
#pragma once

#include <cstdint>

#include "kav1x_container.h"

struct run_record;

void list_line(run_record &r, const kav_header *h, uint64_t u, uint64_t c);
void ls_line(run_record &r, const kav_header *h, uint64_t u);
void info_line(run_record &r, const kav_header *h, uint64_t u, uint64_t c);
// The info lines of a header refused under --info -ff: what was read, sizes 0.
void info_refused_header(run_record &r, const kav_header *h);
void count_tested(run_record &r, const kav_header *h, uint64_t u, uint64_t c);
void list_totals(run_record &r);
void test_totals(run_record &r);
[[nodiscard]] uint32_t size_ratio(uint64_t u, uint64_t c);
void print_version(unsigned v);
void print_system_code(uint32_t flags);
