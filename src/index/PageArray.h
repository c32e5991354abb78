#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace tarnwick {

// An array in a mapping of its own, in small pages, whose front can be handed back to the system
// while the rest is still read: a table laid out from many such arrays frees each one's consumed
// part as it goes, so that the arrays and the table are not held whole at once. Its elements
// start as zero; an element in a page handed back reads as zero again.
template <class T>
class PageArray {
public:
    PageArray() = default;
    explicit PageArray(size_t size) : size_(size) {
        if (size == 0) {
            return;
        }
        bytes_ = size * sizeof(T);
        void* raw = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<T*>(raw);
    }
    PageArray(const PageArray&) = delete;
    PageArray& operator=(const PageArray&) = delete;
    PageArray(PageArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          bytes_(std::exchange(other.bytes_, 0)), released_(std::exchange(other.released_, 0)) {}
    PageArray& operator=(PageArray&& other) noexcept {
        if (this != &other) {
            unmap();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            bytes_ = std::exchange(other.bytes_, 0);
            released_ = std::exchange(other.released_, 0);
        }
        return *this;
    }
    ~PageArray() { unmap(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    // Hands back every whole page that lies below element `end`: those elements are not read again.
    void release_below(size_t end) {
        static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t below = end * sizeof(T) / page * page;
        if (below > released_) {
            madvise(reinterpret_cast<char*>(data_) + released_, below - released_, MADV_DONTNEED);
            released_ = below;
        }
    }

private:
    void unmap() noexcept {
        if (data_ != nullptr) {
            munmap(data_, bytes_);
            data_ = nullptr;
        }
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t bytes_ = 0;
    size_t released_ = 0;   // bytes from the start handed back
};

}  // namespace tarnwick
