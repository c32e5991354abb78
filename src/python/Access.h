#pragma once

// How a Python call reaches a model. The rules, which every method follows:
//  1. Arguments are converted with the GIL held and no lock taken (conversion may run Python
//     code: __float__, __index__, __len__), into native values that hold what they need.
//  2. The GIL is released; only then is the object's lock taken (writer mutex, state lock), so a
//     thread never waits for the lock while holding the GIL. No Python code runs on a thread
//     while it holds the lock: its only interpreter contact is the interrupt poll, which takes
//     the GIL and calls no Python code. With progress=True the work runs on a native thread of
//     its own and the calling thread, holding no lock, draws the display and runs the signal
//     handlers.
//  3. A reader holds the state lock shared for its whole work. A change holds the writer mutex,
//     builds the new state aside (a fresh or copied model) while readers go on with the old one,
//     and takes the state lock exclusively only to swap the new state in. A failure at any point
//     leaves the object as it was.
//  4. Results become Python objects after the lock is released, with the GIL taken back.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "index/Interrupt.h"
#include "model/Base.h"
#include "python/Gil.h"
#include "python/Progress.h"

namespace tarnwick {

namespace py = pybind11;

// What the binding needs to handle a model by its dynamic class.
struct ModelOps {
    std::unique_ptr<Base> (*copy)(const Base&) = nullptr;
    std::unique_ptr<Base> (*make)() = nullptr;
    // Exchanges the whole state of two objects of the same class (never their locks).
    void (*swap)(Base&, Base&) = nullptr;
    void (*save_model)(Base&, const py::str&) = nullptr;
    void (*load_model)(Base&, const py::str&) = nullptr;
    // The index file (model/IndexFile.h); called with the GIL released, they take the lock.
    void (*save_index)(Base&, const std::string&) = nullptr;
    void (*load_index)(Base&, const std::string&, bool) = nullptr;
};

std::unordered_map<std::type_index, ModelOps>& model_ops_registry();
const ModelOps& ops_of(const Base& model);

template <class Model>
ModelOps& register_model_ops() {
    ModelOps& ops = model_ops_registry()[std::type_index(typeid(Model))];
    ops.copy = [](const Base& m) -> std::unique_ptr<Base> { return std::make_unique<Model>(static_cast<const Model&>(m)); };
    ops.make = []() -> std::unique_ptr<Base> { return std::make_unique<Model>(); };
    ops.swap = [](Base& a, Base& b) { std::swap(static_cast<Model&>(a), static_cast<Model&>(b)); };
    return ops;
}

// Raises KeyboardInterrupt (through the interpreter's own SIGINT handling) after native work
// stopped for Ctrl-C. Needs the GIL.
[[noreturn]] void raise_interrupt();
// Asks the interpreter, from native work, whether Ctrl-C was pressed; takes the GIL briefly and
// runs no Python code.
bool interrupt_requested();

// Runs `work()` with the GIL released and the thread's interrupt check installed. The GIL is
// taken back outside any unwinding (python/Gil.h): a thread the interpreter ends at exit, in the
// interrupt poll or when it asks for the GIL back, waits for the process to end.
template <class Work>
auto without_gil_quiet(Work&& work) {
    using Result = decltype(work());
    InterruptCheck check(interrupt_requested);
    std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
    std::exception_ptr failure;
    PyThreadState* const saved = PyEval_SaveThread();
    try {
        InterruptScope scope(&check);
        if constexpr (std::is_void_v<Result>) {
            work();
            result.emplace(0);
        } else {
            result.emplace(work());
        }
    } catch (const ThreadExit&) {
        park_exiting_thread();
    } catch (...) {
        failure = std::current_exception();
    }
    take_gil_back(saved);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Interrupted&) {
            raise_interrupt();
        }
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

// The same with a progress display: the work runs on a native thread of its own (which takes
// the object's lock), while the calling thread, holding no lock, draws the display and runs the
// interpreter's signal handlers between waits. So the display's Python code never runs under the
// lock, and a handler that raises stops the work.
template <class Work>
auto without_gil_shown(Work&& work, Progress& progress) {
    using Result = decltype(work());
    InterruptCheck check({}, [](uint64_t) { return false; });   // counts steps; only the flag stops it
    std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    std::thread worker([&] {
        InterruptScope scope(&check);
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                result.emplace(0);
            } else {
                result.emplace(work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard lock(mutex);
        finished = true;
        finished_signal.notify_one();
    });
    const InterruptCheck::Report show = progress.report();
    try {
        for (;;) {
            bool done = false;
            without_gil_briefly([&] {
                std::unique_lock lock(mutex);
                done = finished_signal.wait_for(lock, InterruptCheck::kReportInterval, [&] { return finished; });
            });
            if (done) {
                break;
            }
            const bool display_failed = show(check.steps());
            if (display_failed || PyErr_CheckSignals() != 0) {
                check.stop();
                without_gil_briefly([&] { worker.join(); });
                if (display_failed) {
                    progress.rethrow_failure();
                }
                throw py::error_already_set();
            }
        }
    } catch (const ThreadExit&) {
        // A signal handler or the display asked for the GIL at interpreter exit: the worker
        // finishes on its own and nobody waits for it.
        park_exiting_thread();
    }
    without_gil_briefly([&] { worker.join(); });
    if (failure) {
        std::rethrow_exception(failure);
    }
    progress.record_steps(check.steps());
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

template <class Work>
auto without_gil(Work&& work, Progress* progress = nullptr) {
    if (progress != nullptr && progress->on()) {
        return without_gil_shown(std::forward<Work>(work), *progress);
    }
    return without_gil_quiet(std::forward<Work>(work));
}

// Read-only native work on `model`: GIL released, state lock shared.
template <class Model, class Work>
auto read_model(const Model& model, Work&& work, Progress* progress = nullptr) {
    return without_gil(
        [&] {
            const std::shared_lock lock(model.lock.state);
            return work(model);
        },
        progress);
}

// A copy of `model` (its dynamic class), taken under the shared lock.
std::unique_ptr<Base> copy_model(const Base& model);

// A change: `build(live)` returns the new state as a model of the same class (built aside, GIL
// released, other writers excluded); it replaces the old state under the exclusive lock. The old
// state is freed after the lock is released.
template <class Build>
void change_model(Base& live, Build&& build, Progress* progress = nullptr) {
    without_gil(
        [&] {
            const std::unique_lock writer(live.lock.writer);
            std::unique_ptr<Base> fresh = build(live);
            {
                const std::unique_lock state(live.lock.state);
                ops_of(live).swap(live, *fresh);
            }
            fresh.reset();
            return 0;
        },
        progress);
}

// A change made on a copy of the model.
template <class Mutate>
void change_copy(Base& live, Mutate&& mutate) {
    change_model(live, [&](Base& current) {
        std::unique_ptr<Base> copy = ops_of(current).copy(current);
        mutate(*copy);
        return copy;
    });
}

// A change of plain fields, assigned in place under the exclusive lock (nothing to build).
template <class Model, class Assign>
void assign_fields(Model& live, Assign&& assign) {
    without_gil([&] {
        const std::unique_lock writer(live.lock.writer);
        const std::unique_lock state(live.lock.state);
        assign(live);
        return 0;
    });
}

}  // namespace tarnwick
