#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "index/ScoreBounds.h"
#include "index/WeightTable.h"

namespace tarnwick {

// Walks one query term's entries in ascending document order, with the block maxima of its
// products for shallow skipping.
class PostingCursor {
public:
    static constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();   // past every document

    // Entries at or past doc_limit are left out.
    PostingCursor(const WeightTable::TermView& view, double idf, const double* block_max, size_t doc_limit)
        : view_(view), idf_(idf), block_max_(block_max) {
        const auto end = std::lower_bound(view_.docs.begin(), view_.docs.end(), doc_limit);
        view_.docs = view_.docs.first(static_cast<size_t>(end - view_.docs.begin()));
    }

    size_t size() const { return view_.docs.size(); }
    uint32_t doc() const { return pos_ < view_.docs.size() ? view_.docs[pos_] : kEnd; }
    // weight * idf of the current entry, the same product every ranking path adds.
    double product() { return view_.weight(pos_, rank_) * idf_; }
    void next() { ++pos_; }
    void rewind() {
        pos_ = 0;
        block_ = 0;
        rank_ = {};
    }

    // Moves to the first entry at or past `target` (galloping: targets are usually near).
    void seek(uint32_t target) {
        const std::span<const uint32_t> docs = view_.docs;
        if (pos_ >= docs.size() || docs[pos_] >= target) {
            return;
        }
        size_t low = pos_;   // docs[low] < target
        size_t step = 1;
        size_t high = low + step;
        while (high < docs.size() && docs[high] < target) {
            low = high;
            step *= 2;
            high = low + step;
        }
        high = std::min(high, docs.size());
        pos_ = static_cast<size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                                    docs.begin() + static_cast<std::ptrdiff_t>(high), target) -
                                   docs.begin());
    }

    // The largest product of the block of entries that would hold `target`, without moving the
    // cursor (-inf when no entry lies at or past it).
    double block_max_at(uint32_t target) {
        const std::span<const uint32_t> docs = view_.docs;
        size_t b = std::max(block_, pos_ / ScoreBounds::kBlock);
        while (b * ScoreBounds::kBlock < docs.size() &&
               docs[std::min((b + 1) * ScoreBounds::kBlock, docs.size()) - 1] < target) {
            ++b;
        }
        block_ = b;
        return b * ScoreBounds::kBlock < docs.size() ? block_max_[b] : -std::numeric_limits<double>::infinity();
    }

    // The largest block maximum among the blocks that hold an entry in [lo, hi) or span it (-inf
    // when none does). Successive calls need ascending lo, as block_max_at's targets.
    double block_max_between(uint32_t lo, uint32_t hi) {
        block_max_at(lo);
        const std::span<const uint32_t> docs = view_.docs;
        double best = -std::numeric_limits<double>::infinity();
        for (size_t b = block_; b * ScoreBounds::kBlock < docs.size() && docs[b * ScoreBounds::kBlock] < hi; ++b) {
            best = std::max(best, block_max_[b]);
        }
        return best;
    }

private:
    WeightTable::TermView view_;
    double idf_;
    const double* block_max_;
    size_t pos_ = 0;
    size_t block_ = 0;   // no entry of an earlier block lies at or past the last target
    WeightOverrides::RunningRank rank_;   // of the entries product() read, for the next one
};

}  // namespace tarnwick
