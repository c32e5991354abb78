#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

    // Entries at or past doc_limit are left out. The bounds of term `id` must be built.
    PostingCursor(const WeightTable::TermView& view, double idf, const ScoreBounds& bounds, uint32_t id,
                  size_t doc_limit)
        : view_(view), idf_(idf), block_max_(bounds.block_max(id)), spans_(bounds.block_spans(id)) {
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
        const size_t b = block_holding(target);
        return b * ScoreBounds::kBlock < view_.docs.size() ? block_max_[b]
                                                           : -std::numeric_limits<double>::infinity();
    }

    // seek(target) after block_max_at(target): the entry lies in the block found there, so the
    // search stays within its kBlock entries however far the cursor has to move.
    void seek_in_block(uint32_t target) {
        const std::span<const uint32_t> docs = view_.docs;
        const size_t from = std::max(pos_, block_ * ScoreBounds::kBlock);
        const size_t to = std::min((block_ + 1) * ScoreBounds::kBlock, docs.size());
        if (from >= to) {
            pos_ = std::max(pos_, to);
            return;
        }
        // Gallop from the cursor: successive targets are usually a few entries apart.
        size_t low = from;
        if (docs[low] >= target) {
            pos_ = low;
            return;
        }
        size_t step = 1;
        while (low + step < to && docs[low + step] < target) {
            low += step;
            step *= 2;
        }
        pos_ = static_cast<size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                                    docs.begin() + static_cast<std::ptrdiff_t>(std::min(low + step, to)),
                                                    target) -
                                   docs.begin());
    }

    // The largest product of the block the cursor stands in, and the position just past that
    // block's last entry.
    double current_block_max() const { return block_max_[pos_ / ScoreBounds::kBlock]; }
    size_t current_block_end() const {
        return std::min((pos_ / ScoreBounds::kBlock + 1) * ScoreBounds::kBlock, view_.docs.size());
    }
    size_t position() const { return pos_; }
    // Entries from the cursor's up to the first at or past `hi`, without moving.
    size_t entries_below(uint32_t hi) const {
        const std::span<const uint32_t> docs = view_.docs;
        if (pos_ >= docs.size() || docs[pos_] >= hi) {
            return 0;
        }
        size_t low = pos_;   // docs[low] < hi
        size_t step = 1;
        while (low + step < docs.size() && docs[low + step] < hi) {
            low += step;
            step *= 2;
        }
        const auto end = std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                          docs.begin() + static_cast<std::ptrdiff_t>(std::min(low + step, docs.size())), hi);
        return static_cast<size_t>(end - docs.begin()) - pos_;
    }
    // f(doc, product) for the entries of the current block that lie below `hi`, in order, moving
    // past them. Their weights are read a word of override bits at a time (for_each_entry), not
    // one rank step per entry as product() reads them.
    template <class F>
    void for_each_in_block_below(uint32_t hi, F&& f) {
        const std::span<const uint32_t> docs = view_.docs;
        const size_t end = current_block_end();
        const size_t stop = spans_[pos_ / ScoreBounds::kBlock].last < hi
                                ? end
                                : static_cast<size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                                       docs.begin() + static_cast<std::ptrdiff_t>(end), hi) -
                                                      docs.begin());
        const double idf = idf_;
        view_.for_each_entry(pos_, stop, [&](size_t, uint32_t d, double w) { f(d, w * idf); });
        pos_ = stop;
    }

    // A document at or before the first entry at or past `target` (kEnd when there is none),
    // found from the blocks' spans without reading entries: the start of the block holding that
    // entry, or `target` when the block begins before it. Successive calls need ascending
    // targets, as block_max_at's.
    uint32_t listed_from(uint32_t target) {
        const size_t b = block_holding(target);
        return b * ScoreBounds::kBlock < view_.docs.size() ? std::max(target, spans_[b].first) : kEnd;
    }

    // Blocks of entries (the last may be partial), their maxima, and f(doc, product) for the
    // entries of block b in order, without moving the cursor.
    size_t block_count() const { return (view_.docs.size() + ScoreBounds::kBlock - 1) / ScoreBounds::kBlock; }
    double block_max(size_t b) const { return block_max_[b]; }
    template <class F>
    void for_each_in_block(size_t b, F&& f) const {
        const double idf = idf_;
        view_.for_each_entry(b * ScoreBounds::kBlock, std::min((b + 1) * ScoreBounds::kBlock, view_.docs.size()),
                             [&](size_t, uint32_t d, double w) { f(d, w * idf); });
    }

    // The entries from the cursor on that lie below `hi`, without moving: the block that holds
    // the first entry at or past `hi` is found from the blocks' spans, then searched. Successive
    // calls need ascending targets, as block_max_at's.
    size_t count_below(uint32_t hi) {
        const std::span<const uint32_t> docs = view_.docs;
        const size_t b = block_holding(hi);
        const size_t from = std::max(pos_, b * ScoreBounds::kBlock);
        const size_t to = std::min((b + 1) * ScoreBounds::kBlock, docs.size());
        if (from >= to) {
            return std::max(pos_, to) - pos_;
        }
        const auto end = std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(from),
                                          docs.begin() + static_cast<std::ptrdiff_t>(to), hi);
        return static_cast<size_t>(end - docs.begin()) - pos_;
    }

    // f(doc, product) for each of the next `entries` entries whose document `keep` accepts, in
    // order, moving past all of them. The accepted ones are picked out first, without a branch
    // per entry; only their weights are read.
    template <class Keep, class F>
    [[gnu::always_inline]] void for_each_kept(size_t entries, Keep&& keep, F&& f) {
        const std::span<const uint32_t> docs = view_.docs;
        const size_t end = std::min(pos_ + entries, docs.size());
        uint32_t picked[256];
        for (size_t from = pos_; from < end;) {
            const size_t to = std::min(end, from + std::size(picked));
            size_t kept = 0;
            for (size_t j = from; j < to; ++j) {
                picked[kept] = static_cast<uint32_t>(j - from);
                kept += keep(docs[j]) ? 1 : 0;
            }
            for (size_t k = 0; k < kept; ++k) {
                const size_t j = from + picked[k];
                f(docs[j], view_.weight(j, rank_) * idf_);
            }
            from = to;
        }
        pos_ = end;
    }

    // Moves past the entries of the current block that lie below `hi`.
    void skip_block_below(uint32_t hi) {
        const std::span<const uint32_t> docs = view_.docs;
        const size_t end = current_block_end();
        if (spans_[pos_ / ScoreBounds::kBlock].last < hi) {
            pos_ = end;
            return;
        }
        pos_ = static_cast<size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                    docs.begin() + static_cast<std::ptrdiff_t>(end), hi) -
                                   docs.begin());
    }

    // The largest block maximum among the blocks that hold an entry in [lo, hi) or span it (-inf
    // when none does). Successive calls need ascending lo, as block_max_at's targets.
    double block_max_between(uint32_t lo, uint32_t hi) {
        block_max_at(lo);
        const std::span<const uint32_t> docs = view_.docs;
        double best = -std::numeric_limits<double>::infinity();
        for (size_t b = block_; b * ScoreBounds::kBlock < docs.size() && spans_[b].first < hi; ++b) {
            best = std::max(best, block_max_[b]);
        }
        return best;
    }

private:
    // The first block at or past block_ (and the cursor's block) whose last entry is at or past
    // `target`, galloping over the blocks' last entries; records it in block_.
    size_t block_holding(uint32_t target) {
        const std::span<const uint32_t> docs = view_.docs;
        const size_t blocks = (docs.size() + ScoreBounds::kBlock - 1) / ScoreBounds::kBlock;
        // A span covers the whole list, also entries past doc_limit: a last document at or past
        // doc_limit is never below a target.
        auto last_below = [&](size_t b) { return spans_[b].last < target; };
        size_t low = std::max(block_, pos_ / ScoreBounds::kBlock);
        if (low >= blocks || !last_below(low)) {
            block_ = low;
            return low;
        }
        // last_below(low) holds; find the first block past it where it fails.
        size_t step = 1;
        size_t high = low + step;
        while (high < blocks && last_below(high)) {
            low = high;
            step *= 2;
            high = low + step;
        }
        high = std::min(high, blocks);
        while (high - low > 1) {
            const size_t mid = low + (high - low) / 2;
            if (last_below(mid)) {
                low = mid;
            } else {
                high = mid;
            }
        }
        block_ = high;
        return high;
    }

    WeightTable::TermView view_;
    double idf_;
    const double* block_max_;
    const ScoreBounds::BlockSpan* spans_;
    size_t pos_ = 0;
    size_t block_ = 0;   // no entry of an earlier block lies at or past the last target
    WeightOverrides::RunningRank rank_;   // of the entries product() read, for the next one
};

}  // namespace tarnwick
