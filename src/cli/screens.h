// The banner, usage line and the screens the program prints about itself.
#pragma once

extern int banner_shown;

// The copyright notice, also printed by --version.
extern const char kavp_copyright[];

void show_banner();
void show_usage();
void show_help();
void show_license();
void show_version();
void show_sysinfo();
