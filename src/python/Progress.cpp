#include "python/Progress.h"

#include "python/Gil.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace tarnwick {

namespace {

py::object make_bar(const char* what, uint64_t total, const char* unit) {
    py::module_ tqdm;
    try {
        tqdm = py::module_::import("tqdm");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return py::none();
    }
    py::object bar_total = total != 0 ? py::object(py::int_(total)) : py::object(py::none());
    return tqdm.attr("tqdm")(py::arg("total") = bar_total, py::arg("desc") = what, py::arg("unit") = unit,
                             py::arg("unit_scale") = true);
}

}  // namespace

Progress::Progress(const char* what, uint64_t total, const char* unit)
    : on_(true), what_(what), unit_(unit), total_(total), start_(std::chrono::steady_clock::now()),
      bar_(make_bar(what, total, unit)) {}

Progress::~Progress() {
    close_quietly();
}

InterruptCheck::Report Progress::report() {
    if (!on_) {
        return {};
    }
    return [this](uint64_t steps) {
        const py::gil_scoped_acquire gil;
        try {
            show(steps, false);
            return false;
        } catch (const ThreadExit&) {
            park_exiting_thread();
        } catch (...) {
            failure_ = std::current_exception();
            return true;
        }
    };
}

void Progress::finish() {
    if (!on_ || closed_) {
        return;
    }
    show(total_ != 0 ? total_ : final_steps_, true);
    closed_ = true;
    if (!bar_.is_none()) {
        bar_.attr("close")();
    }
}

void Progress::rethrow_failure() {
    if (failure_) {
        close_quietly();
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

void Progress::show(uint64_t steps, bool final) {
    // Worker threads count in batches, so a count may run ahead of the total for a moment.
    const uint64_t done = total_ != 0 ? std::min(steps, total_) : steps;
    if (bar_.is_none()) {
        write_line(done, final);
    } else if (done > shown_) {
        bar_.attr("update")(done - shown_);
    }
    shown_ = std::max(shown_, done);
}

void Progress::write_line(uint64_t steps, bool final) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char line[160];
    if (total_ != 0) {
        const double percent = 100.0 * static_cast<double>(steps) / static_cast<double>(total_);
        std::snprintf(line, sizeof line, "\r%s: %llu/%llu (%.0f%%), %.1f s", what_,
                      static_cast<unsigned long long>(steps), static_cast<unsigned long long>(total_), percent, seconds);
    } else {
        std::snprintf(line, sizeof line, "\r%s: %llu %ss, %.1f s", what_, static_cast<unsigned long long>(steps), unit_,
                      seconds);
    }
    const py::object stderr_stream = py::module_::import("sys").attr("stderr");
    if (stderr_stream.is_none()) {
        return;   // pythonw and embedded interpreters may have no stderr
    }
    stderr_stream.attr("write")(std::string(line) + (final ? "\n" : ""));
    stderr_stream.attr("flush")();
    line_open_ = !final;
}

void Progress::close_quietly() noexcept {
    if (!on_ || closed_) {
        return;
    }
    closed_ = true;
    try {
        if (!bar_.is_none()) {
            bar_.attr("close")();
        } else if (line_open_) {
            const py::object stderr_stream = py::module_::import("sys").attr("stderr");
            if (!stderr_stream.is_none()) {
                stderr_stream.attr("write")("\n");
            }
        }
    } catch (const ThreadExit&) {
        park_exiting_thread();
    } catch (...) {
        // A display that cannot even be closed is not worth failing the call for.
    }
}

Progress progress_for(bool on, const char* what, uint64_t total, const char* unit) {
    if (!on) {
        return Progress();
    }
    return Progress(what, total, unit);
}

}  // namespace tarnwick
