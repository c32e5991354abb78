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
    TopSelector selector;
    selector.reset(n);
    selector.offer(scores, 0);
    selector.finish(out, nullptr);
}

void TopSelector::reset(size_t n) {
    n_ = n;
    capacity_ = 2 * n + 64;
    kept_.clear();
    kept_.reserve(capacity_);
    bar_ = 0.0;
    bar_set_ = false;
}

double TopSelector::keep_best() {
    std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n_ - 1), kept_.end(), pair_ranks_before);
    kept_.resize(n_);
    return kept_[n_ - 1].first;
}

void TopSelector::offer(std::span<const double> scores, size_t first_id) {
    if (n_ == 0) {
        return;
    }
    size_t k = 0;
    // The first n documents are kept whatever they score.
    for (; k < scores.size() && !bar_set_; ++k) {
        kept_.emplace_back(scores[k], static_cast<uint32_t>(first_id + k));
        if (kept_.size() == n_) {
            bar_ = keep_best();
            bar_set_ = true;
        }
    }
    const auto consider = [&](size_t j) {
        if (!(scores[j] <= bar_)) {
            kept_.emplace_back(scores[j], static_cast<uint32_t>(first_id + j));
            if (kept_.size() == capacity_) {
                bar_ = keep_best();
            }
        }
    };
    for (; k + 8 <= scores.size(); k += 8) {
        if (any_not_at_most(scores.data() + k, bar_)) {
            for (size_t j = k; j < k + 8; ++j) {
                consider(j);
            }
        }
    }
    for (; k < scores.size(); ++k) {
        consider(k);
    }
}

void TopSelector::finish(std::vector<uint32_t>& ids, std::vector<double>* scores) {
    if (kept_.size() > n_) {
        keep_best();
    }
    std::sort(kept_.begin(), kept_.end(), pair_ranks_before);
    ids.clear();
    if (scores != nullptr) {
        scores->clear();
    }
    for (const auto& [score, id] : kept_) {
        ids.push_back(id);
        if (scores != nullptr) {
            scores->push_back(score);
        }
    }
    kept_.clear();
    bar_set_ = false;
}

void FewBest::offer_run(std::span<const double> scores, uint32_t first_id) {
    size_t k = 0;
    for (; k < scores.size() && !full(); ++k) {
        offer(scores[k], first_id + static_cast<uint32_t>(k));
    }
    // Full: a later id loses every tie with the n-th best, so a score at or below it cannot enter.
    for (; k + 8 <= scores.size(); k += 8) {
        if (any_not_at_most(scores.data() + k, scores_[n_ - 1])) {
            for (size_t j = k; j < k + 8; ++j) {
                offer(scores[j], first_id + static_cast<uint32_t>(j));
            }
        }
    }
    for (; k < scores.size(); ++k) {
        offer(scores[k], first_id + static_cast<uint32_t>(k));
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
