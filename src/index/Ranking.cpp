#include "index/Ranking.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick {

namespace {

// A strict total order on (score, id): higher scores first, NaN after every number, equal scores
// (and NaNs among themselves) by ascending id.
struct RanksHigher {
    std::span<const double> scores;
    bool operator()(uint32_t a, uint32_t b) const { return ranks_before(scores[a], a, scores[b], b); }
};

// A function object rather than a function, so that the algorithms it is given inline it.
constexpr auto pair_ranks_before = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    return ranks_before(a.first, a.second, b.first, b.second);
};

// Whether any of the eight scores at `s` is not at most `worst` (greater, or NaN). Only compares.
inline bool any_not_at_most(const double* s, double worst) {
#if defined(__SSE2__)
    const __m128d w = _mm_set1_pd(worst);
    const __m128d a = _mm_or_pd(_mm_cmpnle_pd(_mm_loadu_pd(s), w), _mm_cmpnle_pd(_mm_loadu_pd(s + 2), w));
    const __m128d b = _mm_or_pd(_mm_cmpnle_pd(_mm_loadu_pd(s + 4), w), _mm_cmpnle_pd(_mm_loadu_pd(s + 6), w));
    return _mm_movemask_pd(_mm_or_pd(a, b)) != 0;
#else
    bool any = false;
    for (size_t k = 0; k < 8; ++k) {
        any |= !(s[k] <= worst);
    }
    return any;
#endif
}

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
    // Candidates gather in a buffer of (score, id) pairs; when it fills, the best n of it are
    // kept (nth_element) and the n-th best score becomes the bar. A later document loses a tie
    // with every kept one (its id is higher), so a score at or below the bar needs no further
    // look (NaNs fail `<=` and are kept for the full comparison). Eight scores are tested at a
    // time, without a branch each. Each pair costs a constant amount, where a heap of the n best
    // paid about log2(n) scattered reads per document that entered.
    using Pair = std::pair<double, uint32_t>;
    std::vector<Pair> kept;
    const size_t capacity = 2 * n + 64;
    kept.reserve(capacity);
    for (size_t d = 0; d < n; ++d) {
        kept.emplace_back(scores[d], static_cast<uint32_t>(d));
    }
    const auto keep_best = [&] {
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n - 1), kept.end(), pair_ranks_before);
        kept.resize(n);
        return kept[n - 1].first;
    };
    double bar = keep_best();
    const auto offer = [&](size_t d) {
        if (!(scores[d] <= bar)) {
            kept.emplace_back(scores[d], static_cast<uint32_t>(d));
            if (kept.size() == capacity) {
                bar = keep_best();
            }
        }
    };
    size_t d = n;
    for (; d + 8 <= m; d += 8) {
        if (any_not_at_most(scores.data() + d, bar)) {
            for (size_t k = 0; k < 8; ++k) {
                offer(d + k);
            }
        }
    }
    for (; d < m; ++d) {
        offer(d);
    }
    if (kept.size() > n) {
        keep_best();
    }
    std::sort(kept.begin(), kept.end(), pair_ranks_before);
    out.resize(n);
    for (size_t k = 0; k < n; ++k) {
        out[k] = kept[k].second;
    }
}

void sort_marked(std::vector<uint32_t>& ids, std::span<const uint8_t> marks) {
    // A comparison sort costs about log2(ids) steps per id; the pass reads a word of eight flags
    // per step, and skips words without flags.
    const size_t count = ids.size();
    if (count * static_cast<size_t>(std::bit_width(count)) * 8 < marks.size()) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    ids.clear();
    size_t d = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; d + 8 <= marks.size(); d += 8) {
            uint64_t word = 0;
            std::memcpy(&word, marks.data() + d, sizeof word);
            while (word != 0) {
                // Byte k of the word is the flag of document d + k.
                const int byte = std::countr_zero(word) / 8;
                ids.push_back(static_cast<uint32_t>(d + static_cast<size_t>(byte)));
                word &= ~(uint64_t{0xff} << (byte * 8));
            }
        }
    }
    for (; d < marks.size(); ++d) {
        if (marks[d] != 0) {
            ids.push_back(static_cast<uint32_t>(d));
        }
    }
}

void select_top_with_rest(std::span<const uint32_t> listed, std::span<const double> listed_scores, double rest,
                          std::span<const uint8_t> is_listed, size_t n, std::vector<uint32_t>& out,
                          std::vector<double>* out_scores) {
    std::vector<uint32_t> best;
    select_top(listed_scores, std::min(n, listed.size()), best);
    out.clear();
    if (out_scores != nullptr) {
        out_scores->clear();
    }
    size_t rest_left = is_listed.size() - listed.size();
    size_t next_rest = 0;
    size_t taken = 0;
    while (out.size() < n) {
        // Merge the listed documents, best first, with the others, which all score `rest`.
        while (rest_left > 0 && is_listed[next_rest] != 0) {
            ++next_rest;
        }
        const bool listed_next =
            taken < best.size() &&
            (rest_left == 0 || ranks_before(listed_scores[best[taken]], listed[best[taken]], rest,
                                            static_cast<uint32_t>(next_rest)));
        if (listed_next) {
            out.push_back(listed[best[taken]]);
            if (out_scores != nullptr) {
                out_scores->push_back(listed_scores[best[taken]]);
            }
            ++taken;
            continue;
        }
        out.push_back(static_cast<uint32_t>(next_rest++));
        if (out_scores != nullptr) {
            out_scores->push_back(rest);
        }
        --rest_left;
    }
}

bool TopQueue::offer(double score, uint32_t id) {
    if (capacity_ == 0) {
        return false;
    }
    if (!full()) {
        heap_.emplace_back(score, id);
        std::push_heap(heap_.begin(), heap_.end(), pair_ranks_before);
        return true;
    }
    if (!ranks_before(score, id, heap_.front().first, heap_.front().second)) {
        return false;
    }
    // Replace the worst in place and restore the heap with one pass down (a pop and a push take two).
    const std::pair<double, uint32_t> fresh{score, id};
    const size_t size = heap_.size();
    size_t at = 0;
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && pair_ranks_before(heap_[child], heap_[child + 1])) {
            ++child;   // the worse of the two children
        }
        if (!pair_ranks_before(fresh, heap_[child])) {
            break;
        }
        heap_[at] = heap_[child];
        at = child;
    }
    heap_[at] = fresh;
    return true;
}

void TopQueue::drain(std::vector<uint32_t>& ids, std::vector<double>* scores) {
    std::sort_heap(heap_.begin(), heap_.end(), pair_ranks_before);
    for (const auto& [score, id] : heap_) {
        ids.push_back(id);
        if (scores != nullptr) {
            scores->push_back(score);
        }
    }
    heap_.clear();
}

}  // namespace tarnwick
