#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include <sys/mman.h>

#include "index/SpareMappings.h"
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
    // With `spares`, a large array takes a kept mapping when one fits, and its memory goes back
    // there once the last owner of the finished array lets go (see return_to).
    explicit FreshArray(size_t capacity, SharedSpareMappings spares = nullptr)
        : capacity_(capacity), spares_(std::move(spares)) {
        const size_t bytes = std::max<size_t>(capacity, 1) * sizeof(T);
        if (bytes >= kMappedFrom) {
            const SpareMappings::Mapping kept = spares_ ? spares_->take(round_up(bytes, kHugePage)) : SpareMappings::Mapping{};
            if (kept.start != nullptr) {
                data_ = static_cast<T*>(kept.start);
                mapped_ = kept.length;
            } else {
                map(with_room(bytes));
                newly_mapped_ = true;
            }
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
    // Whether the array is large and found no kept mapping to take (its memory is new).
    bool newly_mapped() const { return newly_mapped_; }

    // The first `length` elements (at most the capacity) as a stored array; the rest of the
    // memory goes back to the system.
    StoredArray<T> finish(size_t length) && {
        const size_t bytes = std::max<size_t>(length, 1) * sizeof(T);
        if (mapped_ != 0) {
            // The room for growth stays mapped (pages never written take no memory), so that a
            // later change of a somewhat larger table can write into this mapping.
            const size_t keep = with_room(bytes);
            if (keep < mapped_) {
                munmap(reinterpret_cast<char*>(data_) + keep, mapped_ - keep);
                mapped_ = keep;
            }
        } else if (void* shrunk = std::realloc(data_, bytes); shrunk != nullptr) {
            data_ = static_cast<T*>(shrunk);   // shrinks in place: the rest is not copied
        }
        T* const held = std::exchange(data_, nullptr);
        const size_t mapped = std::exchange(mapped_, 0);
        auto back_to = std::make_shared<ReturnAddress>();
        back_to->spares = spares_;
        const std::shared_ptr<const void> owner(held, Release{mapped, std::move(back_to)});
        return StoredArray<T>(std::span<const T>(held, length), owner);
    }

    // Makes the memory of `array`, when it is a large array finished here, go to `spares` once
    // its last owner lets go, instead of back to the system. False for any other array.
    static bool return_to(const StoredArray<T>& array, const SharedSpareMappings& spares) {
        const Release* release = std::get_deleter<Release>(array.owner());
        if (release == nullptr || release->mapped == 0) {
            return false;
        }
        const std::lock_guard<std::mutex> hold(release->to->mutex);
        release->to->spares = spares;
        return true;
    }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kMappedFrom = size_t{4} << 20;

    static size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }
    // A mapping's length for `bytes`: a sixteenth more, so that the next change's table, a little
    // larger after an add, still fits in it when it comes back as a spare.
    static size_t with_room(size_t bytes) { return round_up(bytes + bytes / 16, kHugePage); }

    // Where a finished array's memory goes when its last owner lets go: a model's spares while
    // they live, else back to the system.
    struct ReturnAddress {
        std::mutex mutex;
        std::weak_ptr<SpareMappings> spares;
    };
    struct Release {
        size_t mapped = 0;
        std::shared_ptr<ReturnAddress> to;
        void operator()(const void* p) const {
            if (mapped != 0) {
                SharedSpareMappings spares;
                {
                    const std::lock_guard<std::mutex> hold(to->mutex);
                    spares = to->spares.lock();
                }
                if (spares) {
                    spares->give({const_cast<void*>(p), mapped});
                    return;
                }
            }
            release(const_cast<void*>(p), mapped);
        }
    };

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
    SharedSpareMappings spares_;
    bool newly_mapped_ = false;
};

}  // namespace tarnwick
