#pragma once

// Releasing and taking back the GIL by hand, where taking it back may end the thread.
//
// While the interpreter shuts down, CPython ends any other thread that asks for the GIL with a
// forced unwind (index/ThreadExit.h). Taking the GIL back in a destructor would then abort the
// process, and letting the unwind run on would release the Python objects of the frames above
// without the GIL. So a thread that is being ended waits here, holding no lock of ours, until the
// process exits (what newer interpreters do themselves).

#include <Python.h>

#include "index/ThreadExit.h"

namespace tarnwick {

// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] void park_exiting_thread() noexcept;

// PyEval_RestoreThread, parking the thread when the interpreter ends it instead.
void take_gil_back(PyThreadState* saved) noexcept;

// Lets other Python threads run for a moment (the caller holds the GIL and keeps it after).
void let_other_threads_run() noexcept;

// Runs `wait()` with the GIL released; `wait` must not throw.
template <class Wait>
void without_gil_briefly(Wait&& wait) noexcept {
    PyThreadState* const saved = PyEval_SaveThread();
    wait();
    take_gil_back(saved);
}

}  // namespace tarnwick
