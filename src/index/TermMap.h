#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

// A map from interned term id to T, stored as an array indexed by id plus a record of which ids
// are keys. All term tables of one object share that object's Vocabulary.
template <class T>
class TermMap {
public:
    bool contains(uint32_t id) const { return id < present_.size() && present_[id] != 0; }

    const T* find(uint32_t id) const { return contains(id) ? &values_[id] : nullptr; }

    // Returns the value of `id`, inserting `initial` first when `id` is not a key.
    T& at_or_insert(uint32_t id, const T& initial) {
        if (id >= present_.size()) {
            present_.resize(id + 1, 0);
            values_.resize(id + 1);
        }
        if (present_[id] == 0) {
            present_[id] = 1;
            values_[id] = initial;
            ++size_;
        }
        return values_[id];
    }

    void set(uint32_t id, const T& value) { at_or_insert(id, value) = value; }

    // Makes room for ids below `n` without making them keys.
    void reserve_ids(size_t n) {
        if (n > present_.size()) {
            present_.resize(n, 0);
            values_.resize(n);
        }
    }

    void clear() {
        present_.clear();
        values_.clear();
        size_ = 0;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Calls f(id, value) for every key, in id order.
    template <class F>
    void for_each(F&& f) const {
        for (size_t id = 0; id < present_.size(); ++id) {
            if (present_[id] != 0) {
                f(static_cast<uint32_t>(id), values_[id]);
            }
        }
    }

private:
    std::vector<T> values_;
    std::vector<uint8_t> present_;
    size_t size_ = 0;
};

}  // namespace tarnwick
