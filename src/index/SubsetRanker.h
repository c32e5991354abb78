#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "index/MaxScore.h"
#include "index/Ranking.h"
#include "index/ScoreBounds.h"
#include "index/WeightTable.h"

namespace tarnwick {

// Exact top-n among the documents of a subset by MaxScore over the subset: the cost follows the
// subset's size and the entries of the terms it has to walk, not the long lists in full.
//
// A term adds its floor (absent value times idf) to every document it does not list. A term is
// "walked" when its entries in the subset are found and what each adds over the floor recorded
// exactly; any other term may add at most its allowance over the floor (its largest product
// minus its floor). Terms listing no more documents than the subset holds are walked first (they
// cost no more than the subset itself), then the others by descending allowance, each only while
// a document no walked term lists could still reach the n-th best score: common terms, which
// list most documents but weigh little, are then never walked, only looked up for candidates.
// Between walks, the documents found so far are scored exactly in descending order of bound (a
// batch at a time, in ascending id order so that lookups only move forward) to raise the n-th
// best score. Bound sums are taken in another order than the score's, so every test pads them by
// MaxScore's slack, and only a padded bound strictly below the n-th best score rules a document
// out (a tie with a lower id still enters).
//
// One object serves one subset at a time; its membership table is rebuilt when the subset changes.
class SubsetRanker {
public:
    using QueryTerm = WeightTable::QueryTerm;

    // The best n documents of `subset` (ascending, unique, below doc_n), best first, into `out` and
    // `out_scores`, as exhaustive ranking of the subset orders them. Returns false, touching
    // nothing, when the query cannot be bounded safely (as for MaxScore::rank).
    bool rank(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds, size_t doc_n,
              std::span<const uint32_t> subset, size_t n, std::vector<uint32_t>& out, std::vector<double>& out_scores);

    // Entries read while walking terms, and candidates scored exactly, since construction.
    size_t entries_read = 0;
    size_t candidates_scored = 0;

private:
    struct Term {
        uint32_t id;
        double floor;       // absent value times idf
        double allowance;   // bound on an entry's product over the floor, never below 0
        bool walked;
    };
    // A term's entries at subset documents: their positions in the subset, ascending, and products.
    struct Listing {
        std::vector<uint32_t> positions;
        std::vector<double> products;
    };
    bool prepare(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds, size_t doc_n);
    // Flags the subset's documents in a bit per document, with the count of flags before each word.
    void index_subset(std::span<const uint32_t> subset, size_t doc_n);
    uint32_t position_of(uint32_t doc) const;
    // The term's listing: kept from an earlier query of the batch, else made, and kept while the
    // store has room.
    const Listing& listing(size_t term, std::span<const uint32_t> subset);
    void make_listing(size_t term, std::span<const uint32_t> subset, Listing& out);
    // Records what the term's entries add over its floor at the subset documents they list.
    void walk(size_t term, std::span<const uint32_t> subset);
    void add_excess(uint32_t position, double excess);
    // The allowances of the terms not walked, added in query order.
    double unwalked_allowance() const;
    // Scores, best bound first, up to `limit` of the found documents not scored yet, stopping at
    // the first whose padded bound is below the n-th best score; returns how many it scored.
    size_t score_best_found(std::span<const uint32_t> subset, size_t limit, double unwalked);
    // What the term adds at subset[position]: its product there, or its floor.
    double product_at(size_t term, std::span<const uint32_t> subset, uint32_t position);
    // Tightens `bound` with the terms not walked, one at a time; false once it falls below the n-th
    // best score. Keeps the products it read for exact_score.
    bool may_enter(std::span<const uint32_t> subset, uint32_t position, double bound);
    // The exact score of subset[position], added in query order from 0.0 as every ranking path
    // adds it.
    double exact_score(std::span<const uint32_t> subset, uint32_t position);
    // Documents no term lists all score rest_: offers the first n of them by id.
    void offer_unlisted(std::span<const uint32_t> subset, size_t n);
    // Clears the per-document state the query left.
    void clear_found();
    double threshold() const;

    std::vector<WeightTable::TermView> views_;   // query order; entries below doc_n
    std::vector<double> idfs_;                   // query order
    std::vector<Term> terms_;              // query order
    std::vector<const Listing*> listings_;   // query order; null: look entries up in the cursor
    std::vector<Listing> own_listings_;      // query order: listings the store had no room for
    std::vector<double> products_;           // query order: products may_enter read
    std::vector<uint8_t> looked_up_;
    std::vector<size_t> long_terms_;         // terms listing more documents than the subset holds,
                                             // largest allowance first
    size_t walked_long_ = 0;                 // long_terms_[0, walked_long_) are walked
    double rest_ = 0.0;                    // sum of the floors, in query order
    double slack_ = 0.0;
    MaxScore::QueryBounds query_bounds_;
    TopQueue queue_;

    // Membership of the current subset.
    const uint32_t* indexed_data_ = nullptr;
    size_t indexed_size_ = 0;
    size_t indexed_doc_n_ = 0;
    std::vector<uint64_t> member_bits_;
    std::vector<uint32_t> members_before_;   // per word of member_bits_
    // Listings of the terms of earlier queries (one subset, one weight table and idf throughout),
    // and how many queries each term came up in.
    std::unordered_map<uint32_t, Listing> stored_listings_;
    std::unordered_map<uint32_t, uint32_t> uses_;
    size_t stored_entries_ = 0;

    // Per subset position, all clear between queries.
    std::vector<double> excess_;            // over rest_, of the walked terms
    std::vector<uint8_t> state_;            // kFound, kScored
    std::vector<uint32_t> found_;           // positions with state_ set
    std::vector<uint32_t> unscored_;        // scratch: found positions not scored yet, as a heap
    static constexpr uint8_t kFound = 1;
    static constexpr uint8_t kScored = 2;
};

}  // namespace tarnwick
