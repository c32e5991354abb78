#include "model/Ranking.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// A strict weak order: higher first, NaN after every number.
struct RanksHigher {
    std::span<const double> scores;
    bool operator()(uint32_t a, uint32_t b) const {
        const double sa = scores[a];
        const double sb = scores[b];
        return sa > sb || (std::isnan(sb) && !std::isnan(sa));
    }
};

}  // namespace

void select_top(std::span<const double> scores, size_t n, std::vector<uint32_t>& out) {
    out.clear();
    if (n == 0) {
        return;
    }
    const RanksHigher higher{scores};
    const size_t m = scores.size();
    if (n * 8 >= m) {
        out.resize(m);
        std::iota(out.begin(), out.end(), 0u);
        std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), higher);
        out.resize(n);
        return;
    }
    // A heap of the n best so far, its worst on top: most documents fail one comparison.
    out.resize(n);
    std::iota(out.begin(), out.end(), 0u);
    std::make_heap(out.begin(), out.end(), higher);
    for (size_t d = n; d < m; ++d) {
        if (higher(static_cast<uint32_t>(d), out.front())) {
            std::pop_heap(out.begin(), out.end(), higher);
            out.back() = static_cast<uint32_t>(d);
            std::push_heap(out.begin(), out.end(), higher);
        }
    }
    std::sort_heap(out.begin(), out.end(), higher);
}
