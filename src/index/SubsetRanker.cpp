#include "index/SubsetRanker.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "index/Gallop.h"
#include "index/Gallop.h"
#include "index/MaxScore.h"

namespace tarnwick {

namespace {

// Walking a term's entries costs a membership test each; finding the subset's documents in its
// list costs a gallop each, several times as much: the list is walked unless it is this many times
// longer than the subset.
constexpr size_t kWalkPerMember = 16;
// Entries the listings kept for a batch may hold (12 bytes each).
constexpr size_t kStoredEntries = size_t{2} << 20;

}  // namespace

bool SubsetRanker::prepare(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds,
                           size_t doc_n) {
    if (!MaxScore::bound_query(query, tf, bounds, query_bounds_)) {
        return false;
    }
    views_.clear();
    idfs_.clear();
    terms_.clear();
    for (size_t i = 0; i < query.size(); ++i) {
        const QueryTerm& term = query[i];
        const WeightTable::TermView view = tf.view(term.id);
        WeightTable::TermView below = view;
        below.docs = view.docs.first(static_cast<size_t>(
            std::lower_bound(view.docs.begin(), view.docs.end(), doc_n) - view.docs.begin()));
        views_.push_back(below);
        idfs_.push_back(term.idf);
        terms_.push_back({term.id, query_bounds_.floors[i], query_bounds_.allowances[i], false});
        ++uses_[term.id];
    }
    rest_ = query_bounds_.rest;
    slack_ = query_bounds_.slack;
    listings_.assign(query.size(), nullptr);
    products_.resize(query.size());
    looked_up_.assign(query.size(), 0);
    own_listings_.resize(query.size());
    return true;
}

void SubsetRanker::index_subset(std::span<const uint32_t> subset, size_t doc_n) {
    if (subset.data() == indexed_data_ && subset.size() == indexed_size_ && doc_n == indexed_doc_n_) {
        return;
    }
    member_bits_.assign((doc_n + 63) / 64, 0);
    for (const uint32_t d : subset) {
        member_bits_[d / 64] |= uint64_t{1} << (d % 64);
    }
    members_before_.resize(member_bits_.size());
    uint32_t before = 0;
    for (size_t w = 0; w < member_bits_.size(); ++w) {
        members_before_[w] = before;
        before += static_cast<uint32_t>(std::popcount(member_bits_[w]));
    }
    excess_.assign(subset.size(), 0.0);
    state_.assign(subset.size(), 0);
    found_.clear();
    stored_listings_.clear();
    uses_.clear();
    stored_entries_ = 0;
    indexed_data_ = subset.data();
    indexed_size_ = subset.size();
    indexed_doc_n_ = doc_n;
}

uint32_t SubsetRanker::position_of(uint32_t doc) const {
    const uint64_t below = (uint64_t{1} << (doc % 64)) - 1;
    return members_before_[doc / 64] + static_cast<uint32_t>(std::popcount(member_bits_[doc / 64] & below));
}

void SubsetRanker::add_excess(uint32_t position, double excess) {
    if (state_[position] == 0) {
        state_[position] = kFound;
        found_.push_back(position);
    }
    excess_[position] += excess;
}

void SubsetRanker::make_listing(size_t term, std::span<const uint32_t> subset, Listing& out) {
    out.positions.clear();
    out.products.clear();
    const WeightTable::TermView& v = views_[term];
    const std::span<const uint32_t> docs = v.docs;
    WeightOverrides::RunningRank rank;
    if (docs.size() <= kWalkPerMember * subset.size()) {
        for (size_t j = 0; j < docs.size(); ++j) {
            const uint32_t d = docs[j];
            if ((member_bits_[d / 64] >> (d % 64) & 1) != 0) {
                out.positions.push_back(position_of(d));
                out.products.push_back(v.weight(j, rank) * idfs_[term]);
            }
        }
        entries_read += docs.size();
    } else {
        size_t j = 0;
        for (size_t i = 0; i < subset.size() && j < docs.size(); ++i) {
            j = gallop(docs, j, subset[i]);
            if (j < docs.size() && docs[j] == subset[i]) {
                out.positions.push_back(static_cast<uint32_t>(i));
                out.products.push_back(v.weight(j, rank) * idfs_[term]);
            }
        }
        entries_read += subset.size();
    }
}

const SubsetRanker::Listing& SubsetRanker::listing(size_t term, std::span<const uint32_t> subset) {
    if (listings_[term] != nullptr) {
        return *listings_[term];
    }
    const uint32_t id = terms_[term].id;
    const auto stored = stored_listings_.find(id);
    if (stored != stored_listings_.end()) {
        listings_[term] = &stored->second;
        return stored->second;
    }
    Listing& own = own_listings_[term];
    make_listing(term, subset, own);
    if (stored_entries_ + own.positions.size() <= kStoredEntries) {
        stored_entries_ += own.positions.size();
        // Elements of an unordered_map stay in place as it grows.
        Listing& kept = stored_listings_[id];
        kept = std::move(own);
        listings_[term] = &kept;
        return kept;
    }
    listings_[term] = &own;
    return own;
}

void SubsetRanker::walk(size_t term, std::span<const uint32_t> subset) {
    const Listing& entries = listing(term, subset);
    const double floor = terms_[term].floor;
    for (size_t k = 0; k < entries.positions.size(); ++k) {
        add_excess(entries.positions[k], entries.products[k] - floor);
    }
    terms_[term].walked = true;
}

double SubsetRanker::unwalked_allowance() const {
    double sum = 0.0;
    for (const Term& t : terms_) {
        sum += t.walked ? 0.0 : t.allowance;
    }
    return sum;
}

double SubsetRanker::threshold() const {
    return queue_.full() ? queue_.worst_score() : -std::numeric_limits<double>::infinity();
}

double SubsetRanker::product_at(size_t term, std::span<const uint32_t> subset, uint32_t position) {
    if (const Listing* entries = listings_[term]) {
        const auto at = std::lower_bound(entries->positions.begin(), entries->positions.end(), position);
        if (at != entries->positions.end() && *at == position) {
            return entries->products[static_cast<size_t>(at - entries->positions.begin())];
        }
        return terms_[term].floor;
    }
    const std::span<const uint32_t> docs = views_[term].docs;
    const auto at = std::lower_bound(docs.begin(), docs.end(), subset[position]);
    if (at != docs.end() && *at == subset[position]) {
        return views_[term].weight(static_cast<size_t>(at - docs.begin())) * idfs_[term];
    }
    return terms_[term].floor;
}

bool SubsetRanker::may_enter(std::span<const uint32_t> subset, uint32_t position, double bound) {
    // Replace the allowances of the terms not walked by what they add at the document, largest
    // allowance first, while the bound still reaches the n-th best score.
    std::fill(looked_up_.begin(), looked_up_.end(), uint8_t{0});
    for (size_t r = walked_long_; r < long_terms_.size(); ++r) {
        const size_t t = long_terms_[r];
        products_[t] = product_at(t, subset, position);
        looked_up_[t] = 1;
        bound += (products_[t] - terms_[t].floor) - terms_[t].allowance;
        if (bound < threshold()) {
            return false;
        }
    }
    return true;
}

double SubsetRanker::exact_score(std::span<const uint32_t> subset, uint32_t position) {
    double score = 0.0;
    for (size_t t = 0; t < terms_.size(); ++t) {
        const double p = looked_up_[t] != 0 ? products_[t] : product_at(t, subset, position);
        if (p != 0.0) {
            score += p;
        }
    }
    return score;
}

size_t SubsetRanker::score_best_found(std::span<const uint32_t> subset, size_t limit, double unwalked) {
    // A tie with the n-th best may still enter (a lower id wins): only a padded bound strictly
    // below it rules a document out.
    const double base = rest_ + unwalked + slack_;
    unscored_.clear();
    const double threshold_now = threshold();
    for (const uint32_t position : found_) {
        if (state_[position] == kFound && !(base + excess_[position] < threshold_now)) {
            unscored_.push_back(position);
        }
    }
    // A heap with the highest bound on top (the lower position first among equal bounds).
    const auto lower_bound_first = [&](uint32_t a, uint32_t b) {
        return excess_[a] < excess_[b] || (excess_[a] == excess_[b] && a > b);
    };
    std::make_heap(unscored_.begin(), unscored_.end(), lower_bound_first);
    size_t scored = 0;
    while (!unscored_.empty() && scored < limit) {
        std::pop_heap(unscored_.begin(), unscored_.end(), lower_bound_first);
        const uint32_t position = unscored_.back();
        unscored_.pop_back();
        const double bound = base + excess_[position];
        if (bound < threshold()) {
            break;   // so is every bound left
        }
        // The n-th best score only rises: a document ruled out now stays out.
        state_[position] = kScored;
        if (may_enter(subset, position, bound)) {
            queue_.offer(exact_score(subset, position), subset[position]);
            ++scored;
        }
    }
    candidates_scored += scored;
    return scored;
}

void SubsetRanker::offer_unlisted(std::span<const uint32_t> subset, size_t n) {
    size_t offered = 0;
    for (size_t i = 0; i < subset.size() && offered < n; ++i) {
        if (state_[i] != 0) {
            continue;
        }
        // Later ones only have higher ids and the same score: once one is refused, all would be.
        if (!queue_.offer(rest_, subset[i])) {
            return;
        }
        ++offered;
    }
}

void SubsetRanker::clear_found() {
    for (const uint32_t position : found_) {
        excess_[position] = 0.0;
        state_[position] = 0;
    }
    found_.clear();
}

bool SubsetRanker::rank(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds,
                        size_t doc_n, std::span<const uint32_t> subset, size_t n, std::vector<uint32_t>& out,
                        std::vector<double>& out_scores) {
    if (!prepare(query, tf, bounds, doc_n)) {
        return false;
    }
    out.clear();
    out_scores.clear();
    n = std::min(n, subset.size());
    if (n == 0) {
        return true;
    }
    index_subset(subset, doc_n);
    queue_.reset(n);
    // A term that came up before in the batch likely comes up again: list it once for all.
    for (size_t t = 0; t < terms_.size(); ++t) {
        if (uses_[terms_[t].id] > 1) {
            listing(t, subset);
        }
    }
    long_terms_.clear();
    for (size_t t = 0; t < terms_.size(); ++t) {
        if (views_[t].docs.size() <= subset.size()) {
            walk(t, subset);
        } else {
            long_terms_.push_back(t);
        }
    }
    std::stable_sort(long_terms_.begin(), long_terms_.end(),
                     [&](size_t a, size_t b) { return terms_[a].allowance > terms_[b].allowance; });
    // Between walks, n candidates raise the n-th best score enough to decide on the next walk.
    double unwalked = unwalked_allowance();
    score_best_found(subset, n, unwalked);
    walked_long_ = 0;
    // Walk the next long term while a document no walked term lists could still enter.
    while (walked_long_ < long_terms_.size() && !(rest_ + unwalked + slack_ < threshold())) {
        walk(long_terms_[walked_long_++], subset);
        unwalked = unwalked_allowance();
        score_best_found(subset, n, unwalked);
    }
    score_best_found(subset, subset.size(), unwalked);
    if (walked_long_ == long_terms_.size()) {
        offer_unlisted(subset, n);
    }
    queue_.drain(out, &out_scores);
    clear_found();
    return true;
}

}  // namespace tarnwick
