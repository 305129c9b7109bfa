// The run's two file records: the input `fi` and the output `fo`.
#pragma once

#include "io/file_rec.h"

extern file_rec fi;
extern file_rec fo;

// Zero bytes, closed descriptors and the per-file reset, for both records.
void init_file_records();
// The per-file reset an opener applies: name use from -n/-N, member and byte counts, notices,
// the trailing-garbage mark, the identity of the file opened and the borrowed mark.
void reset_file_rec(file_rec *f);
