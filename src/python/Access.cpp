#include "python/Access.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "python/Gil.h"

namespace tarnwick {

std::unordered_map<std::type_index, ModelOps>& model_ops_registry() {
    static std::unordered_map<std::type_index, ModelOps> registry;
    return registry;
}

const ModelOps& ops_of(const Base& model) {
    const auto found = model_ops_registry().find(std::type_index(typeid(model)));
    if (found == model_ops_registry().end()) {
        throw std::logic_error("model class not registered");
    }
    return found->second;
}

void park_exiting_thread() noexcept {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

void take_gil_back(PyThreadState* saved) noexcept {
    try {
        PyEval_RestoreThread(saved);
    } catch (const ThreadExit&) {
        park_exiting_thread();
    }
}

void let_other_threads_run() noexcept { take_gil_back(PyEval_SaveThread()); }

bool interrupt_requested() {
    const py::gil_scoped_acquire gil;
    // Reads and clears the SIGINT flag without running a handler; raise_interrupt sets it again
    // once the locks are released, so that the interpreter's handler runs as usual.
    return PyOS_InterruptOccurred() != 0;
}

void raise_interrupt() {
    PyErr_SetInterrupt();
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    // A handler of the caller's that does not raise: the work was stopped all the same.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

std::unique_ptr<Base> copy_model(const Base& model) {
    const std::shared_lock lock(model.lock.state);
    return ops_of(model).copy(model);
}

}  // namespace tarnwick
