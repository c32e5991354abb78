#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "index/Interrupt.h"
#include "index/ThreadExit.h"

namespace tarnwick {

// Worker count for a request of `threads` (0: one per core), never more than there are items.
inline unsigned worker_count(unsigned threads, size_t items) {
    unsigned n = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(n, items)));
}

// Calls work(item, worker) for every item below `count` on `workers` threads, the calling thread
// being worker 0. Items are handed out in small chunks, so uneven items balance out. The first
// exception stops the others and is rethrown here, once every worker has finished. Workers share
// the calling thread's interrupt check.
template <class Work>
void parallel_for(size_t count, unsigned workers, Work&& work) {
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i) {
            check_interrupt();
            work(i, 0u);
        }
        return;
    }
    InterruptCheck* caller_check = detail::interrupt_slot().check;
    InterruptCheck local_check({});
    InterruptCheck* shared_check = caller_check != nullptr ? caller_check : &local_check;
    const size_t chunk = std::max<size_t>(1, std::min<size_t>(16, count / (size_t{workers} * 8)));
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto run = [&](unsigned worker) {
        InterruptScope scope(shared_check);
        try {
            for (;;) {
                const size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
                if (begin >= count) {
                    return;
                }
                for (size_t i = begin; i < std::min(count, begin + chunk); ++i) {
                    check_interrupt();
                    work(i, worker);
                }
            }
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
            shared_check->stop();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
        for (unsigned w = 1; w < workers; ++w) {
            try {
                pool.emplace_back(run, w);
            } catch (const std::system_error&) {
                // The system gives no more threads (a process or address-space limit): the items
                // are handed out as they are taken, so the workers started do them all.
                break;
            }
        }
    } catch (...) {
        shared_check->stop();
        for (std::thread& t : pool) {
            t.join();
        }
        throw;
    }
    // The caller's own scope stays installed, so it keeps polling for a stop while it works.
    {
        try {
            for (;;) {
                const size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
                if (begin >= count) {
                    break;
                }
                for (size_t i = begin; i < std::min(count, begin + chunk); ++i) {
                    if (caller_check != nullptr) {
                        caller_check->check();
                    }
                    work(i, 0u);
                }
            }
        } catch (const ThreadExit&) {
            // The calling thread is being ended (its interrupt poll asked for the GIL at
            // interpreter exit): the unwind goes on once no worker uses this frame.
            shared_check->stop();
            for (std::thread& t : pool) {
                t.join();
            }
            throw;
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
            shared_check->stop();
        }
    }
    for (std::thread& t : pool) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace tarnwick
