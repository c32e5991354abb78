#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick {

// The one ranking order: a higher score first, NaN after every number, and equal scores (NaNs
// among themselves) by ascending document id. So the best n are always the start of the best m > n.
inline bool ranks_before(double score_a, uint32_t id_a, double score_b, uint32_t id_b) {
    if (score_a > score_b) {
        return true;
    }
    if (score_a < score_b) {
        return false;
    }
    const bool nan_a = score_a != score_a;
    const bool nan_b = score_b != score_b;
    if (nan_a != nan_b) {
        return nan_b;
    }
    return id_a < id_b;
}

// Indices of the n best scores in ranking order. Requires n <= scores.size().
void select_top(std::span<const double> scores, size_t n, std::vector<uint32_t>& out);

// The best n documents of scores offered in stretches of ascending, adjacent ids from 0, picked
// as select_top picks them. Candidates gather in a buffer of (score, id) pairs; when it fills, the
// best n of it are kept (nth_element) and the n-th best score becomes the bar. A later document
// loses a tie with every kept one (its id is higher), so a score at or below the bar needs no
// further look (NaNs fail `<=` and are kept for the full comparison). Eight scores are tested at a
// time, without a branch each; each pair kept costs a constant amount, where a heap of the best n
// paid about log2(n) scattered reads per document that entered.
class TopSelector {
public:
    void reset(size_t n);
    // Scores of documents first_id, first_id + 1, ..., following the last stretch offered.
    void offer(std::span<const double> scores, size_t first_id);
    // The best n offered (fewer when fewer were), best first, into ids (and scores, when given);
    // the selector is then empty.
    void finish(std::vector<uint32_t>& ids, std::vector<double>* scores);

private:
    double keep_best();

    std::vector<std::pair<double, uint32_t>> kept_;
    size_t n_ = 0;
    size_t capacity_ = 0;
    double bar_ = 0.0;
    bool bar_set_ = false;   // n documents seen: bar_ is the n-th best score so far
};

// The best n (score, id) pairs offered, for a small n (at most kMaxN), in the order above: kept
// sorted, best first, a pair entering by insertion. Ids may come in any order. Where few offers
// beat the n-th best, as over the sums of a small subset, an offer costs one comparison, and no
// buffer of candidates is partitioned again and again as in TopSelector.
class FewBest {
public:
    static constexpr size_t kMaxN = 32;

    // Requires 1 <= n <= kMaxN.
    void reset(size_t n) {
        n_ = n;
        size_ = 0;
    }
    size_t size() const { return size_; }
    bool full() const { return size_ == n_; }
    uint32_t id(size_t k) const { return ids_[k]; }
    double score(size_t k) const { return scores_[k]; }

    void offer(double score, uint32_t id) {
        if (size_ == n_) {
            if (!ranks_before(score, id, scores_[n_ - 1], ids_[n_ - 1])) {
                return;
            }
            --size_;
        }
        size_t at = size_;
        for (; at > 0 && ranks_before(score, id, scores_[at - 1], ids_[at - 1]); --at) {
            scores_[at] = scores_[at - 1];
            ids_[at] = ids_[at - 1];
        }
        scores_[at] = score;
        ids_[at] = id;
        ++size_;
    }
    // offer(scores[k], first_id + k) for every k: ids above every one offered before, so that only
    // a score above the n-th best (or a NaN against one) can enter, eight tested at a time.
    void offer_run(std::span<const double> scores, uint32_t first_id);

private:
    size_t n_ = 0;
    size_t size_ = 0;
    double scores_[kMaxN];
    uint32_t ids_[kMaxN];
};

// Puts `ids`, the documents flagged (non-zero) in `marks`, each once, in ascending order. Many ids
// are collected by a pass over the flags, which costs far less than sorting them.
void sort_marked(std::vector<uint32_t>& ids, std::span<const uint8_t> marks);

// The best n of doc_n documents when only the `listed` ones have scores of their own
// (listed_scores) and every other document scores `rest`; `is_listed` flags the listed ones.
// `listed` must be ascending when listed documents can tie with each other.
// Appends to out (and out_scores, when given) best first. Requires n <= doc_n.
void select_top_with_rest(std::span<const uint32_t> listed, std::span<const double> listed_scores, double rest,
                          std::span<const uint8_t> is_listed, size_t n, std::vector<uint32_t>& out,
                          std::vector<double>* out_scores);

// The best `capacity` (score, id) pairs offered so far, in the order above.
class TopQueue {
public:
    void reset(size_t capacity) {
        capacity_ = capacity;
        heap_.clear();
    }
    bool full() const { return heap_.size() >= capacity_; }
    // The score a new pair must beat (or tie with a lower id) once the queue is full.
    double worst_score() const { return heap_.front().first; }
    // Keeps (score, id) if it ranks among the best; returns whether it did.
    bool offer(double score, uint32_t id);
    // The kept pairs best first, appended to ids (and scores, when given); empties the queue.
    void drain(std::vector<uint32_t>& ids, std::vector<double>* scores);

private:
    std::vector<std::pair<double, uint32_t>> heap_;   // worst on top
    size_t capacity_ = 0;
};

}  // namespace tarnwick
