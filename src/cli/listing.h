// The -l, --ls and --info lines and the run totals.
#pragma once

#include <cstdint>

#include "kav1x_container.h"

extern unsigned total_files;
extern unsigned total_inputs;
extern uint64_t total_compressed;
extern uint64_t total_uncompressed;

void list_line(const kav_header *h, uint64_t u, uint64_t c);
void ls_line(const kav_header *h, uint64_t u);
void info_line(const kav_header *h, uint64_t u, uint64_t c);
// The info lines of a header refused under --info -ff: what was read, sizes 0.
void info_refused_header(const kav_header *h);
void count_tested(const kav_header *h, uint64_t u, uint64_t c);
void list_totals();
void test_totals();
[[nodiscard]] uint32_t size_ratio(uint64_t u, uint64_t c);
void print_version(unsigned v);
void print_system_code(uint32_t flags);
