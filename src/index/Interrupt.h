#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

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
class InterruptCheck {
public:
    using Poll = std::function<bool()>;   // true: stop; called on the creating thread only

    explicit InterruptCheck(Poll poll) : poll_(std::move(poll)), owner_(std::this_thread::get_id()) {}

    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void stop() { stopped_.store(true, std::memory_order_relaxed); }

    // Throws Interrupted once the call should stop.
    void check() {
        if (!stopped() && std::this_thread::get_id() == owner_ && poll_) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_poll_ >= kPollInterval) {
                last_poll_ = now;
                if (poll_()) {
                    stop();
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
    std::thread::id owner_;
    std::chrono::steady_clock::time_point last_poll_ = std::chrono::steady_clock::now();
    std::atomic<bool> stopped_{false};
};

namespace detail {

struct InterruptSlot {
    InterruptCheck* check = nullptr;
    unsigned countdown = 0;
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
        detail::interrupt_slot() = {check, 0};
    }
    ~InterruptScope() { detail::interrupt_slot() = previous_; }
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
        slot.countdown = 255;
        slot.check->check();
    }
}

}  // namespace tarnwick
