// A run as main makes one, for the in-process tests: its settings at their
// initial values (the program named "kavp") and a fresh record with both file
// records closed. A test that wants a fresh run makes another.
#pragma once

#include "cli/file_records.h"
#include "cli/run_state.h"

struct test_run {
    run_settings s;
    run_record r{s};
    test_run() {
        s.argv0 = "kavp";
        s.progname = "kavp";
        init_file_records(r);
    }
    test_run(const test_run &) = delete;
    test_run &operator=(const test_run &) = delete;
};
