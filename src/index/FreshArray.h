#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include <sys/mman.h>

#include "index/StoredArray.h"

namespace tarnwick {

// The memory of a large array that is written element by element before anyone reads it, then
// held as a StoredArray. A vector would fill it with zeros first, and its pages would come one
// 4 KiB fault at a time: on a change of a large table, fill and faults cost several times the copy
// itself. Large arrays here take transparent huge pages where the system grants them (512 times
// fewer faults) and no fill; small ones come from the C library.
template <class T>
class FreshArray {
public:
    explicit FreshArray(size_t capacity) : capacity_(capacity) {
        const size_t bytes = std::max<size_t>(capacity, 1) * sizeof(T);
        if (bytes >= kMappedFrom) {
            map(bytes);
        } else {
            data_ = static_cast<T*>(std::malloc(bytes));
            if (data_ == nullptr) {
                throw std::bad_alloc();
            }
        }
    }
    FreshArray(const FreshArray&) = delete;
    FreshArray& operator=(const FreshArray&) = delete;
    ~FreshArray() { release(data_, mapped_); }

    T* data() { return data_; }
    size_t capacity() const { return capacity_; }

    // The first `length` elements (at most the capacity) as a stored array; the rest of the
    // memory goes back to the system.
    StoredArray<T> finish(size_t length) && {
        const size_t bytes = std::max<size_t>(length, 1) * sizeof(T);
        if (mapped_ != 0) {
            const size_t keep = round_up(bytes, kHugePage);
            if (keep < mapped_) {
                munmap(reinterpret_cast<char*>(data_) + keep, mapped_ - keep);
                mapped_ = keep;
            }
        } else if (void* shrunk = std::realloc(data_, bytes); shrunk != nullptr) {
            data_ = static_cast<T*>(shrunk);   // shrinks in place: the rest is not copied
        }
        T* const held = std::exchange(data_, nullptr);
        const size_t mapped = std::exchange(mapped_, 0);
        const std::shared_ptr<const void> owner(held, [mapped](const void* p) { release(const_cast<void*>(p), mapped); });
        return StoredArray<T>(std::span<const T>(held, length), owner);
    }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kMappedFrom = size_t{4} << 20;

    static size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

    // A mapping aligned to a huge page, so that every 2 MiB of it can be one.
    void map(size_t bytes) {
        const size_t length = round_up(bytes, kHugePage);
        void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            throw std::bad_alloc();
        }
        char* const start = static_cast<char*>(raw);
        char* const aligned = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(start), kHugePage));
        if (aligned > start) {
            munmap(start, static_cast<size_t>(aligned - start));
        }
        if (const size_t tail = static_cast<size_t>(start + length + kHugePage - (aligned + length)); tail > 0) {
            munmap(aligned + length, tail);
        }
#ifdef MADV_HUGEPAGE
        madvise(aligned, length, MADV_HUGEPAGE);   // a hint: without huge pages it works as well
#endif
        data_ = reinterpret_cast<T*>(aligned);
        mapped_ = length;
    }

    static void release(void* p, size_t mapped) {
        if (p == nullptr) {
            return;
        }
        if (mapped != 0) {
            munmap(p, mapped);
        } else {
            std::free(p);
        }
    }

    T* data_ = nullptr;
    size_t mapped_ = 0;   // bytes mapped, when mapped rather than from the C library
    size_t capacity_;
};

}  // namespace tarnwick
