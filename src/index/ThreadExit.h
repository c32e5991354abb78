#pragma once

// A thread that the C library ends (pthread_exit) unwinds its stack with an exception of its own,
// which a handler may catch only to rethrow it or to never return: a `catch (...)` that carries
// on aborts the process. CPython ends this way a thread that asks for the GIL while the
// interpreter shuts down, so any wait for the GIL (the interrupt poll included) may throw it.
#if defined(__GLIBCXX__)
#include <cxxabi.h>

namespace tarnwick {
using ThreadExit = abi::__forced_unwind;
}  // namespace tarnwick
#else
namespace tarnwick {
// Never thrown: this C library ends threads without unwinding them.
struct ThreadExit {};
}  // namespace tarnwick
#endif
