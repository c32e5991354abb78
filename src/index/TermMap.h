#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "index/StoredArray.h"

namespace tarnwick {

// A map from interned term id to T, stored as an array indexed by id plus a record of which ids
// are keys. All term tables of one object share that object's Vocabulary. Both arrays may lie in
// a loaded file (StoredArray); the first change copies them out.
template <class T>
class TermMap {
public:
    bool contains(uint32_t id) const { return id < present_.size() && present_[id] != 0; }

    const T* find(uint32_t id) const { return contains(id) ? &values_[id] : nullptr; }

    // Returns the value of `id`, inserting `initial` first when `id` is not a key.
    T& at_or_insert(uint32_t id, const T& initial) {
        std::vector<T>& values = values_.owned();
        std::vector<uint8_t>& present = present_.owned();
        if (id >= present.size()) {
            present.resize(id + size_t{1}, 0);
            values.resize(id + size_t{1});
        }
        if (present[id] == 0) {
            present[id] = 1;
            values[id] = initial;
            ++size_;
        }
        return values[id];
    }

    void set(uint32_t id, const T& value) { at_or_insert(id, value) = value; }

    // Makes room for ids below `n` without making them keys.
    void reserve_ids(size_t n) {
        if (n > present_.size()) {
            present_.owned().resize(n, 0);
            values_.owned().resize(n);
        }
    }

    void clear() {
        values_ = {};
        present_ = {};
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

    // The stored form: a value and a key mark (0 or 1) per id below id_bound(); a value whose id
    // is no key is T{} in a table built here.
    size_t id_bound() const { return present_.size(); }
    std::span<const T> values() const { return values_; }
    std::span<const uint8_t> present() const { return present_; }
    // A map over those arrays (the same length), with `size` keys. The caller has checked that
    // `size` is the number of nonzero marks, or accepts a wrong size() when it cannot (a mapped
    // file: size() then bounds nothing that is indexed).
    static TermMap from_parts(StoredArray<T> values, StoredArray<uint8_t> present, size_t size) {
        TermMap out;
        out.values_ = std::move(values);
        out.present_ = std::move(present);
        out.size_ = size;
        return out;
    }

private:
    StoredArray<T> values_;
    StoredArray<uint8_t> present_;
    size_t size_ = 0;
};

}  // namespace tarnwick
