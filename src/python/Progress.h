#pragma once

// The display of progress=True: a tqdm bar when tqdm imports, else one updating line on
// sys.stderr. Native work reports its step count through the interrupt check, on the calling
// thread only, at most every InterruptCheck::kReportInterval; worker threads only count.
//
// Made, finished and destroyed with the GIL held; report() takes the GIL itself.
//
// Shown by fit, score and search. save_index / load_index should take it the same way (a
// keyword-only progress=False, a Progress passed to without_gil) once their loops count steps
// through check_interrupt.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <exception>

#include "index/Interrupt.h"

namespace tarnwick {

namespace py = pybind11;

class Progress {
public:
    // Off: shows nothing.
    Progress() = default;
    // `total` 0: not known ahead (the display counts steps without a bar).
    Progress(const char* what, uint64_t total, const char* unit);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool on() const { return on_; }

    // The interrupt check's report hook; an empty one when off. Keep this object alive while the
    // hook may run.
    InterruptCheck::Report report();
    // The steps the finished work counted (no GIL needed).
    void record_steps(uint64_t steps) { final_steps_ = steps; }
    // Shows the final state and ends the display.
    void finish();
    // When a display update raised (KeyboardInterrupt from a signal handler, a broken stream),
    // rethrows that error; the work was stopped for it.
    void rethrow_failure();

private:
    void show(uint64_t steps, bool final);
    void write_line(uint64_t steps, bool final);
    void close_quietly() noexcept;

    bool on_ = false;
    const char* what_ = "";
    const char* unit_ = "";
    uint64_t total_ = 0;
    uint64_t shown_ = 0;
    uint64_t final_steps_ = 0;
    std::chrono::steady_clock::time_point start_;
    py::object bar_;       // tqdm instance, or None for the plain line
    std::exception_ptr failure_;
    bool closed_ = false;
    bool line_open_ = false;   // a plain line drawn without its newline yet
};

// `progress` (a bool) of a call: the display, or an off one.
Progress progress_for(bool on, const char* what, uint64_t total, const char* unit);

}  // namespace tarnwick
