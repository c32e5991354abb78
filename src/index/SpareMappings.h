#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick {

// Mappings of large arrays (FreshArray) whose last reader let go, kept by a model for its next
// change to write into: their pages are faulted in and zeroed already. A change of a large model
// copies its postings into a new table, and fresh pages for it cost more than the copy itself
// (right after a fit has freed gigabytes the kernel may also compact memory for the huge pages
// asked for). The price is the memory of the table a change replaced, held until the next change
// takes it or the model goes.
//
// A mapping comes here only from the release of its array's last owner, so no reader, of any
// copy of any model, still holds what a change then writes over. Thread-safe: that release may
// happen on any thread.
class SpareMappings {
public:
    struct Mapping {
        void* start = nullptr;
        size_t length = 0;
    };
    // At most this many mappings are kept (a table's documents, its counts, its count weights,
    // for a model of a few fields); the oldest goes first.
    static constexpr size_t kKept = 8;

    SpareMappings() = default;
    SpareMappings(const SpareMappings&) = delete;
    SpareMappings& operator=(const SpareMappings&) = delete;
    ~SpareMappings();

    // A kept mapping of `length` bytes at least, and at most twice as many (a larger one would
    // keep much more memory resident than asked for); none (start null) otherwise.
    Mapping take(size_t length);
    // Keeps `m` for a later take, unmapping the oldest kept one when kKept are kept.
    void give(Mapping m);
    // Unmaps every kept mapping.
    void clear();
    // Bytes kept (mapped; resident where their pages were written).
    size_t kept_bytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<Mapping> kept_;   // oldest first
};

using SharedSpareMappings = std::shared_ptr<SpareMappings>;

}  // namespace tarnwick
