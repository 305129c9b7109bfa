// The run's two file records (the input and the output, in the run record), and
// what the command line keeps about each beside its I/O.
#pragma once

#include "io/file_rec.h"

struct run_settings;
struct run_record;

// The input as the command line knows it; reset whenever an input is opened.
struct input_state {
    int use_name;                // stored names name the outputs: -n/-N (-1 not given), or 1
                                 // once a multipart input needs them
    int part;                    // members read from this input so far
    bool warned_multipart;       // its multipart notice was given
    bool warned_unknown_suffix;  // its unknown suffix was reported
    bool trailing_garbage;       // data after a member was taken for garbage: members may be lost
};

// The output as the command line knows it; reset whenever an output is opened.
struct output_state {
    bool borrowed;  // a descriptor the program was started with (-o /dev/stdout), written as
                    // it is; it takes no time or mode
};

// Zero bytes, closed descriptors and the per-file reset, for both records.
void init_file_records(run_record &r);
// The per-file reset an opener applies to a record: byte counts and the identity of the file
// opened.
void reset_file_rec(file_rec *f);
// The command line's per-input reset: name use from -n/-N, members, notices, the trailing
// garbage mark.
void reset_input_state(const run_settings &s, input_state *in);
