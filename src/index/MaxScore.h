#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "index/PostingCursor.h"
#include "index/Ranking.h"
#include "index/ScoreBounds.h"
#include "index/WeightTable.h"

namespace tarnwick {

// Exact top-n by MaxScore over the documents a query's terms list. A term adds its floor (absent
// value times idf) to every document it does not list; the bounds are on what an entry adds over
// that floor. Terms whose bounds add up to no more than the n-th best score so far are
// non-essential: a document they alone list cannot enter the top n. Documents are taken in
// windows of kWindow ids: the essential terms' entries of a window are added up term at a time
// (as exhaustive ranking does, without per-document merging), then each document they list is
// checked against the non-essential bounds (block maxima first, then the entry itself) and, if
// it can still enter, scored exactly, in query order. Unless every entry weighs its document's
// weight, the non-essential term with the largest window allowance is read along with the
// essential ones where it lists few entries in the window: then no candidate looks it up.
//
// Bound sums are taken in another order than the score's, so every pruning test pads them by a
// slack that covers the rounding of both sides. Documents no term lists all score the sum of
// the floors and are merged in by id at the end.
class MaxScore {
public:
    using QueryTerm = WeightTable::QueryTerm;

    // The best n documents below doc_n, best first, into `out` (and `out_scores`), as exhaustive
    // ranking orders them. Returns false, touching nothing, when the query cannot be bounded
    // safely (several document classes, a product that is not a finite number).
    bool rank(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds, size_t doc_n,
              size_t n, std::vector<uint32_t>& out, std::vector<double>* out_scores);

    // Entries whose product was read while bounding candidates, and candidates scored exactly,
    // since construction.
    size_t entries_read = 0;
    size_t candidates_scored = 0;

private:
    struct Term {
        double idf;
        double floor;        // absent value times idf
        double allowance;    // bound on an entry's product over the floor, never below 0
        double window_allowance;   // the same within the current window, from block maxima
    };
    bool prepare(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds, size_t doc_n);
    void traverse(size_t n, size_t doc_n);
    // A threshold below the final n-th best score, from the exact scores of n documents that the
    // term with the largest allowance weighs highest (read from its best blocks), or, when it
    // lists fewer than n, that the terms together weigh highest: an early bar that spares the
    // first windows most of their candidates. -inf when the terms list fewer than n documents.
    double first_threshold(size_t n);
    // Appends (product, document) for the entries of the `wanted` blocks of `c` with the highest
    // maxima (all of them when it has fewer) to first_candidates_, in document order.
    void add_best_blocks(const PostingCursor& c, size_t wanted);
    // first_candidates_ from the best blocks of several terms, one per document, ascending.
    void add_candidates_of_several_terms(size_t n, size_t wanted);
    // A document at or past `from`, at or before the first that a term lists (doc_n when none does).
    size_t next_listed(size_t from, size_t doc_n);
    // Adds what the essential terms' entries below `hi` add over their floors into excess_,
    // flagging their documents in marks_; skips blocks that cannot lift a document past `threshold`.
    void gather_window(size_t essential_from, uint32_t lo, uint32_t hi, double threshold);
    // Adds what the non-essential term by_allowance_[r] adds over its floor to the excess of the
    // flagged documents of the window (from `lo`) that can still enter, reading its next
    // `entries` entries.
    void absorb_into_window(size_t r, uint32_t lo, size_t entries, double threshold);
    // When the non-essential term with the largest window allowance lists few entries in [lo, hi)
    // next to the flagged documents, adds its share to the excess of those that can still enter
    // (absorb_into_window) and returns non_essential - 1: rank_window then bounds them with the
    // term's exact share, not its allowance, and looks up no entry of it. Else non_essential.
    size_t absorb_top_term(size_t non_essential, uint32_t lo, uint32_t hi, double threshold);
    // Sets the terms' window allowances for [lo, hi) and orders the terms by them.
    void bound_window(uint32_t lo, uint32_t hi);
    // Bounds, then scores, each flagged document of the window [lo, hi); returns the new threshold.
    double rank_window(size_t non_essential, uint32_t lo, uint32_t hi, double threshold);
    // Moves the flagged documents' bounds without the non-essential terms (rest_ and the
    // essential excess) into bound_, clearing excess_ and marks_; flags in passed_ those that,
    // with `non_essential_sum` added, may beat the threshold, and returns how many.
    size_t bound_flagged(double non_essential_sum, double threshold);
    // Adds what non-essential term i adds over its floor to the bound of every passed document of
    // the window from its entries there, then flags again those that, with `non_essential_sum`
    // (the allowances of the terms still non-essential) added, may beat the threshold.
    size_t merge_term(size_t i, uint32_t lo, uint32_t hi, double non_essential_sum, double threshold);
    // rank_window's bound on what the non-essential terms add to `doc` over their floors, tightened
    // one term at a time; false when it shows that `doc` cannot beat the threshold.
    bool may_enter(uint32_t doc, size_t non_essential, double bound, double threshold);
    // The same when every term weighs an entry by its document's weight alone: that weight gives
    // each term's share exactly, listed or not, before any lookup.
    bool may_enter_by_doc_weight(uint32_t doc, size_t non_essential, double bound, double threshold);
    // The exact score of `doc`, added in query order from 0.0 as every ranking path adds it.
    double exact_score(uint32_t doc);
    // Merges the best listed documents with the unlisted ones, which all score rest_.
    void merge_unlisted(size_t n, size_t doc_n, std::vector<uint32_t>& out, std::vector<double>* out_scores);

    static constexpr uint32_t kWindow = 8192;
    static constexpr uint32_t kFirstWindow = 128;
    static constexpr size_t kAbsorbRatio = 8;   // absorb_top_term: entries per flagged document

    std::vector<PostingCursor> cursors_;      // query order; walk the essential terms' entries
    std::vector<PostingCursor> lookups_;      // query order; look up entries of candidates
    std::vector<Term> terms_;                 // query order
    std::vector<size_t> by_allowance_;        // cursor indices, smallest window allowance first
    std::vector<double> allowance_prefix_;    // sums of window allowances along by_allowance_
    double allowance_total_ = 0.0;            // sum of the terms' (whole-list) allowances
    double rest_ = 0.0;
    const double* doc_weights_ = nullptr;     // when every term's entries weigh doc_weights_[doc]
    double slack_ = 0.0;
    TopQueue queue_;
    double first_threshold_ = 0.0;            // first_threshold(): the threshold never falls below it
    std::vector<uint32_t> best_blocks_;
    std::vector<size_t> first_order_;        // term indices, largest allowance first
    std::vector<std::pair<double, uint32_t>> first_candidates_;   // (product, document)
    std::vector<double> first_scores_;
    std::vector<double> excess_;              // per document of the window
    std::vector<uint64_t> marks_;             // per document of the window: listed by an essential term
    std::vector<uint64_t> passed_;            // per document of the window: flagged and may enter
    std::vector<double> bound_;               // per passed document: bound without the non-essential terms
    std::vector<uint32_t> listed_ids_;
    std::vector<double> listed_scores_;
    std::vector<PostingCursor> walkers_;
    std::vector<double> doc_allowance_;       // per non-essential term, by_allowance_ order
};

}  // namespace tarnwick
