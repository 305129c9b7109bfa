// The banner, usage line and the screens the program prints about itself.
#pragma once

struct run_record;

// The copyright notice, also printed by --version.
extern const char kavp_copyright[];

void show_banner(run_record &r);  // once per run
void show_usage(run_record &r);
void show_help(run_record &r);
void show_license(run_record &r);
void show_version(run_record &r);
void show_sysinfo(run_record &r);
