#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick {

// The first position at or past `from` whose value is not below `target` (`list` ascending):
// doubling steps from `from`, then a binary search, so near targets cost little.
inline size_t gallop(std::span<const uint32_t> list, size_t from, uint32_t target) {
    if (from >= list.size() || list[from] >= target) {
        return from;
    }
    size_t low = from;   // list[low] < target
    size_t step = 1;
    while (low + step < list.size() && list[low + step] < target) {
        low += step;
        step *= 2;
    }
    const size_t high = std::min(low + step, list.size());
    return static_cast<size_t>(std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                                list.begin() + static_cast<std::ptrdiff_t>(high), target) -
                               list.begin());
}

}  // namespace tarnwick
