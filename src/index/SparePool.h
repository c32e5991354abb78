#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick {

// A few objects kept between calls for the next call to take instead of making new ones: a
// search's scratch holds a score per document, and making and clearing it costs more than a
// short query does on a large model. Only objects left as a new call expects them are given back.
// A copy of an owner starts with no spares, as the owner's lock does.
template <class T, size_t kKept>
class SparePool {
public:
    SparePool() = default;
    SparePool(const SparePool&) noexcept {}
    SparePool& operator=(const SparePool&) noexcept { return *this; }

    // A kept object, or a new one when none is kept.
    std::unique_ptr<T> take() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<T> kept = std::move(spare_.back());
                spare_.pop_back();
                return kept;
            }
        }
        return std::make_unique<T>();
    }

    // Keeps `object` for a later take, or frees it when kKept are kept already.
    void give(std::unique_ptr<T> object) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (spare_.size() < kKept) {
            spare_.push_back(std::move(object));
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> spare_;
};

}  // namespace tarnwick
