// Output names: suffix refusal when compressing and the built output name.
#pragma once

#include "container/header.h"

[[nodiscard]] bool check_input_suffix(const char *name);
[[nodiscard]] bool make_output_name(const header_rec *h);  // null when compressing
[[nodiscard]] bool name_fallback();
