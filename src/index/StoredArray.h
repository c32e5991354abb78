#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace tarnwick {

// A read-only array that is either owned (a vector) or lies in memory someone else owns, such as
// a mapped index file, kept alive by `owner` for as long as any copy of the array lives. Tables
// hold their bulk arrays this way so that a loaded file can be used in place; a writer calls
// owned(), which first copies borrowed contents into a vector of its own (the borrowed memory is
// never written through the array; a table whose lists are decoded on first use fills them in
// through its own pointer, before any reader sees them).
template <class T>
class StoredArray {
public:
    StoredArray() = default;
    StoredArray(std::vector<T> values) : owned_(std::move(values)) {}  // NOLINT: a vector is an owned array
    StoredArray(std::span<const T> borrowed, std::shared_ptr<const void> owner)
        : borrowed_(borrowed), owner_(std::move(owner)) {}

    const T* data() const { return owner_ ? borrowed_.data() : owned_.data(); }
    size_t size() const { return owner_ ? borrowed_.size() : owned_.size(); }
    bool empty() const { return size() == 0; }
    const T& operator[](size_t i) const { return data()[i]; }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[size() - 1]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    std::span<const T> span() const { return {data(), size()}; }

    // True while the contents are borrowed.
    bool borrowed() const { return owner_ != nullptr; }
    // Who keeps borrowed contents alive (null for an owned vector).
    const std::shared_ptr<const void>& owner() const { return owner_; }

    // The contents as a vector of this array's own, copied out of borrowed memory first.
    std::vector<T>& owned() {
        if (owner_) {
            owned_.assign(borrowed_.begin(), borrowed_.end());
            borrowed_ = {};
            owner_.reset();
        }
        return owned_;
    }

private:
    std::vector<T> owned_;
    std::span<const T> borrowed_;
    std::shared_ptr<const void> owner_;
};

// Makes the pages under [first, first + bytes) copies of this process's own, when they lie in a
// private writable mapping of a file (the only memory a table's deferred checks read in place):
// the file's later changes, such as a copy written over it in place, no longer show through
// them, so what a check validated stays as it was. The kernel copies the pages when asked to
// fault them in writable; where it cannot, each page is written with the value it holds. The
// first way writes nothing itself, so readers of the same pages in other threads race with
// nothing.
inline void keep_as_checked(const void* first, size_t bytes) {
    if (bytes == 0) {
        return;
    }
    constexpr uintptr_t kPage = 4096;   // the smallest page size: every page is written at least once
    const auto begin = reinterpret_cast<uintptr_t>(first);
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t aligned = begin & ~(page - 1);
    if (madvise(reinterpret_cast<void*>(aligned), begin + bytes - aligned, MADV_POPULATE_WRITE) == 0) {
        return;
    }
#endif
    for (uintptr_t at = begin; at < begin + bytes; at = (at & ~(kPage - 1)) + kPage) {
        __atomic_fetch_or(reinterpret_cast<unsigned char*>(at), static_cast<unsigned char>(0), __ATOMIC_RELAXED);
    }
}

// Checks of a table's lists postponed to their first use, for tables read in place from a file
// whose bulk arrays were not read at load time. Each list is checked once; the outcome is shared
// by every copy of the table (copies hold the same arrays) and safe to record from concurrent
// readers: checks run one at a time, and a list found good is read without a lock from then on.
class DeferredListChecks {
public:
    // Nothing deferred: every list was checked when the table was made.
    DeferredListChecks() = default;
    // `lists` lists to check on first use; a failure names `source`.
    DeferredListChecks(size_t lists, std::string source) : state_(std::make_shared<State>(lists, std::move(source))) {}

    bool active() const { return state_ != nullptr; }

    // Runs check(list) the first time `list` is used; check returns an empty string when the list
    // keeps its rules, else what it breaks. Throws std::invalid_argument naming the source and the
    // fault each time a broken list is used.
    template <class Check>
    void require(size_t list, Check&& check) const {
        if (!state_) {
            return;
        }
        std::atomic<uint8_t>& flag = state_->flags[list];
        if (flag.load(std::memory_order_acquire) == kGood) {
            return;
        }
        // One check at a time: a check may also fill in the list it checks (a packed list
        // decoded on first use), which no reader may see half done.
        const std::lock_guard<std::mutex> one_at_a_time(state_->checking);
        if (flag.load(std::memory_order_acquire) == kGood) {
            return;
        }
        std::string fault = check(list);
        flag.store(fault.empty() ? kGood : kBroken, std::memory_order_release);
        if (!fault.empty()) {
            throw std::invalid_argument(state_->source + ": " + fault);
        }
    }

private:
    static constexpr uint8_t kGood = 1;
    static constexpr uint8_t kBroken = 2;

    struct State {
        State(size_t lists, std::string from) : flags(std::make_unique<std::atomic<uint8_t>[]>(lists)), source(std::move(from)) {}
        std::unique_ptr<std::atomic<uint8_t>[]> flags;  // value-initialized: 0, not yet checked
        std::string source;
        std::mutex checking;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
