// Internal invariant checks. They name their condition and stop the process;
// no condition that input can reach is ever checked this way.
#pragma once

[[noreturn]] void assert_failed(const char *cond, const char *file, int line);
#define KAVP_ASSERT(cond) ((cond) ? (void)0 : assert_failed(#cond, __FILE__, __LINE__))
