#include "python/Access.h"

#include <stdexcept>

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
