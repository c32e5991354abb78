#pragma once

#include <cstdint>   // defines __GLIBC__ where glibc is the C library

// Loops that count bits (the ranks of overriding weights) compile a second copy for CPUs with the
// popcnt instruction, chosen once at load time (an ifunc): the baseline x86-64 copy calls a library
// routine for every popcount. The build stays portable; elsewhere, or when the target has popcnt
// anyway, there is one copy. So is it under ThreadSanitizer, whose instrumented ifunc resolvers
// would run while the dynamic loader relocates, before its runtime exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__) && !defined(__POPCNT__) && \
    !defined(__SANITIZE_THREAD__)
#define TARNWICK_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define TARNWICK_POPCNT_CLONES
#endif
