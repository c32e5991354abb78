#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace tarnwick {

// Thrown out of long native work that was asked to stop (Ctrl-C in the calling interpreter).
// Work that throws it has changed nothing: every change is made aside and installed at the end.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Whether one call should stop. The calling thread polls its caller (the interpreter) through
// `poll`, at most every few tens of milliseconds; worker threads of the same call only read the
// shared flag, so that a stop reaches all of them.
//
// With a `report`, the check also counts the call's steps (documents, terms or queries, from
// every thread) and hands the count to `report` from the same poll, at most every
// kReportInterval: a progress display drawn by the calling thread alone.
class InterruptCheck {
public:
    using Poll = std::function<bool()>;               // true: stop; called on the creating thread only
    using Report = std::function<bool(uint64_t)>;     // steps so far; true: stop; creating thread only

    static constexpr std::chrono::milliseconds kReportInterval{100};

    explicit InterruptCheck(Poll poll, Report report = {})
        : poll_(std::move(poll)), report_(std::move(report)), counting_(static_cast<bool>(report_)),
          owner_(std::this_thread::get_id()) {}

    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void stop() { stopped_.store(true, std::memory_order_relaxed); }

    uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }
    void add_steps(uint64_t steps) {
        if (counting_) {
            steps_.fetch_add(steps, std::memory_order_relaxed);
        }
    }

    // Counts `steps` more steps done; throws Interrupted once the call should stop.
    void check(uint64_t steps = 1) {
        add_steps(steps);
        if (!stopped() && std::this_thread::get_id() == owner_ && poll_) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_poll_ >= kPollInterval) {
                last_poll_ = now;
                if (poll_()) {
                    stop();
                } else if (counting_ && now - last_report_ >= kReportInterval) {
                    last_report_ = now;
                    if (report_(this->steps())) {
                        stop();
                    }
                }
            }
        }
        if (stopped()) {
            throw Interrupted();
        }
    }

private:
    static constexpr std::chrono::milliseconds kPollInterval{25};

    Poll poll_;
    Report report_;
    bool counting_;
    std::thread::id owner_;
    std::chrono::steady_clock::time_point last_poll_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_report_ = last_poll_;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> steps_{0};
};

namespace detail {

constexpr unsigned kStepsPerCheck = 256;

struct InterruptSlot {
    InterruptCheck* check = nullptr;
    unsigned countdown = 0;
    unsigned pending = 1;   // steps the next check stands for: the first call, then a full round
};

inline InterruptSlot& interrupt_slot() {
    thread_local InterruptSlot slot;
    return slot;
}

}  // namespace detail

// Makes `check` the current thread's interrupt check for the life of the scope.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck* check) : previous_(detail::interrupt_slot()) {
        detail::interrupt_slot() = {check, 0, 1};
    }
    ~InterruptScope() {
        // The steps since the last check, so that a finished call's count is exact.
        const detail::InterruptSlot& slot = detail::interrupt_slot();
        if (slot.check != nullptr && slot.pending == detail::kStepsPerCheck) {
            slot.check->add_steps(detail::kStepsPerCheck - 1 - slot.countdown);
        }
        detail::interrupt_slot() = previous_;
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    detail::InterruptSlot previous_;
};

// Called in long loops (once per document, term or query): throws Interrupted when the current
// thread's call should stop. Costs a thread-local decrement on most calls.
inline void check_interrupt() {
    detail::InterruptSlot& slot = detail::interrupt_slot();
    if (slot.check == nullptr) {
        return;
    }
    if (slot.countdown-- == 0) {
        slot.countdown = detail::kStepsPerCheck - 1;
        const unsigned steps = std::exchange(slot.pending, detail::kStepsPerCheck);
        slot.check->check(steps);
    }
}

}  // namespace tarnwick
