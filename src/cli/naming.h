// Output names: suffix refusal when compressing and the built output name.
#pragma once

#include <cstddef>

#include "cli/file_records.h"
#include "io/file_rec.h"
#include "kav1x_container.h"

struct run_settings;
struct run_record;

// The suffix kind of a name, the -S suffix included.
[[nodiscard]] int fn_suffix_kind(const run_settings &s, const char *name);
// Whether a member's stored name names its output (the input's copy of -n/-N).
[[nodiscard]] bool use_stored_name(const input_state &in, const kav_header *h);
[[nodiscard]] bool check_input_suffix(run_record &r, const char *name);
[[nodiscard]] bool make_output_name(run_record &r, const kav_header *h);  // null when compressing
// Where the part of the last built output name that came from a stored name
// begins (directories there are walked without following links); SIZE_MAX when none did.
[[nodiscard]] size_t stored_name_offset(const run_record &r);
[[nodiscard]] bool name_fallback(run_record &r);
