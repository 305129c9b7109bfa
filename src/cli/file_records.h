// The run's two file records (the input and the output, in the run record).
#pragma once

#include "io/file_rec.h"

struct run_settings;
struct run_record;

// Zero bytes, closed descriptors and the per-file reset, for both records.
void init_file_records(run_record &r);
// The per-file reset an opener applies: name use from -n/-N, member and byte counts, notices,
// the trailing-garbage mark, the identity of the file opened and the borrowed mark.
void reset_file_rec(const run_settings &s, file_rec *f);
