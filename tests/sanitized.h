// KAVP_SANITIZED is 1 in a sanitizer build: tests that run many inputs scale
// their counts down by it, since everything there runs several times slower.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer) || __has_feature(thread_sanitizer)
#define KAVP_SANITIZED 1
#endif
#endif
#ifndef KAVP_SANITIZED
#define KAVP_SANITIZED 0
#endif
