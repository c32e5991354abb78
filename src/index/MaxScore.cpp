#include "index/MaxScore.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "index/CpuClones.h"

namespace tarnwick {

namespace {

// Rounding slack of a bound over `terms` query terms whose products and floors are at most
// `magnitude` in sum of absolute values. The exact score and any bound sum each stray from
// their real values by at most about 3 * terms * 2^-53 * magnitude, so 16 * (terms + 1) units of
// DBL_EPSILON cover both with room; DBL_MIN covers rounding in the subnormal range.
double rounding_slack(size_t terms, double magnitude) {
    return magnitude * (16.0 * static_cast<double>(terms + 1) * DBL_EPSILON) + DBL_MIN;
}

}  // namespace

bool MaxScore::prepare(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds,
                       size_t doc_n) {
    if (tf.classes().count() != 1) {
        return false;
    }
    cursors_.clear();
    terms_.clear();
    doc_weights_ = nullptr;
    bool by_doc_weight = true;
    double rest = 0.0;
    double magnitude = 0.0;
    for (const QueryTerm& term : query) {
        const ScoreBounds::Term& b = bounds.term(term.id);
        const WeightTable::TermView view = tf.view(term.id);
        const double floor = view.absent[0] * term.idf;
        if (!b.finite || !std::isfinite(floor)) {
            return false;
        }
        rest += floor;
        magnitude += std::fabs(floor) + b.max_magnitude;
        cursors_.emplace_back(view, term.idf, bounds, term.id, doc_n);
        const double allowance = std::max(0.0, b.max_product - floor);
        terms_.push_back({term.idf, floor, allowance, allowance});
        by_doc_weight = by_doc_weight && view.own_weights == nullptr && view.overrides.words == nullptr &&
                        view.doc_weights != nullptr && (doc_weights_ == nullptr || doc_weights_ == view.doc_weights);
        doc_weights_ = view.doc_weights;
    }
    if (!by_doc_weight) {
        doc_weights_ = nullptr;
    }
    // Far from overflow, no sum of these values can round to infinity, so the error bounds of
    // rounding_slack hold.
    if (!(magnitude <= DBL_MAX / 64)) {
        return false;
    }
    slack_ = rounding_slack(query.size(), magnitude);
    rest_ = rest;
    by_allowance_.resize(query.size());
    std::iota(by_allowance_.begin(), by_allowance_.end(), size_t{0});
    allowance_total_ = 0.0;
    for (const Term& t : terms_) {
        allowance_total_ += t.allowance;
    }
    return true;
}

TARNWICK_POPCNT_CLONES double MaxScore::exact_score(uint32_t doc) {
    double score = 0.0;
    for (size_t i = 0; i < lookups_.size(); ++i) {
        PostingCursor& c = lookups_[i];
        c.seek(doc);
        const double p = c.doc() == doc ? c.product() : terms_[i].floor;
        if (p != 0.0) {
            score += p;
        }
    }
    return score;
}

TARNWICK_POPCNT_CLONES void MaxScore::gather_window(size_t essential_from, uint32_t lo, uint32_t hi, double threshold) {
    // Every term's window allowance, summed once (bound_window's last prefix): each essential
    // term takes its own back out, so a long query costs one sum per window, not one per term.
    const double all_allowances = allowance_prefix_.back();
    for (size_t r = essential_from; r < cursors_.size(); ++r) {
        const size_t i = by_allowance_[r];
        PostingCursor& c = cursors_[i];
        const double floor = terms_[i].floor;
        // A document of the window scores at most rest_ + its excess here + the other terms'
        // window allowances. A block whose largest excess keeps that at or below the threshold
        // holds no document that can enter: its entries are skipped. A document it shares with
        // another essential term is then bounded too low, which prunes only documents that
        // cannot enter anyway, and exact_score never reads excess_.
        const double others = rest_ + (all_allowances - terms_[i].window_allowance);
        c.seek(lo);   // past entries of windows where the term was not essential
        while (c.doc() < hi) {
            if (others + std::max(0.0, c.current_block_max() - floor) + slack_ <= threshold) {
                c.skip_block_below(hi);
                continue;
            }
            size_t read = 0;
            c.for_each_in_block_below(hi, [&](uint32_t d, double product) {
                const uint32_t slot = d - lo;
                excess_[slot] += product - floor;
                marks_[slot / 64] |= uint64_t{1} << (slot % 64);
                ++read;
            });
            entries_read += read;
        }
    }
}

TARNWICK_POPCNT_CLONES void MaxScore::absorb_into_window(size_t r, uint32_t lo, size_t entries, double threshold) {
    const size_t i = by_allowance_[r];
    const double floor = terms_[i].floor;
    const double allowances = allowance_prefix_[r];
    // Only flagged documents that pass rank_window's first test as it stands (the same sum, the
    // same threshold) take the term's share. The others stay out of the top n whatever the term
    // adds to them, and fail that test once more with the term's allowance left out of it.
    const auto can_enter = [&](uint32_t d) {
        const uint32_t slot = d - lo;
        const bool flagged = ((marks_[slot / 64] >> (slot % 64)) & 1) != 0;
        return flagged & ((rest_ + excess_[slot]) + allowances + slack_ > threshold);
    };
    size_t read = 0;
    cursors_[i].for_each_kept(entries, can_enter, [&](uint32_t d, double product) {
        excess_[d - lo] += product - floor;
        ++read;
    });
    entries_read += read;
}

TARNWICK_POPCNT_CLONES size_t MaxScore::absorb_top_term(size_t non_essential, uint32_t lo, uint32_t hi,
                                                        double threshold) {
    // Where every entry weighs its document's weight, may_enter_by_doc_weight bounds a candidate
    // without lookups for most terms: reading entries would cost more than it spares.
    if (non_essential == 0 || doc_weights_ != nullptr) {
        return non_essential;
    }
    size_t flagged = 0;
    for (size_t word = 0; word < (hi - lo + 63) / 64; ++word) {
        flagged += static_cast<size_t>(std::popcount(marks_[word]));
    }
    PostingCursor& c = cursors_[by_allowance_[non_essential - 1]];
    c.block_max_at(lo);
    c.seek_in_block(lo);
    const size_t entries = c.count_below(hi);
    // Reading an entry costs a small part of a lookup for a candidate; some of the flagged
    // documents become candidates.
    if (entries > kAbsorbRatio * flagged) {
        return non_essential;
    }
    absorb_into_window(non_essential - 1, lo, entries, threshold);
    return non_essential - 1;
}

void MaxScore::bound_window(uint32_t lo, uint32_t hi) {
    for (size_t i = 0; i < cursors_.size(); ++i) {
        Term& t = terms_[i];
        t.window_allowance = std::min(t.allowance, std::max(0.0, cursors_[i].block_max_between(lo, hi) - t.floor));
    }
    std::sort(by_allowance_.begin(), by_allowance_.end(), [&](size_t a, size_t b) {
        return terms_[a].window_allowance < terms_[b].window_allowance || (terms_[a].window_allowance == terms_[b].window_allowance && a < b);
    });
    allowance_prefix_.clear();
    double sum = 0.0;
    for (const size_t i : by_allowance_) {
        sum += terms_[i].window_allowance;
        allowance_prefix_.push_back(sum);
    }
}

TARNWICK_POPCNT_CLONES size_t MaxScore::bound_flagged(double non_essential_sum, double threshold) {
    // A bound on the score of each flagged document: the floors, what the essential entries at it
    // add over them, and the allowances of the non-essential terms. Tested without a branch per
    // document (about one in four passes, unpredictably).
    size_t passed_count = 0;
    for (size_t word = 0; word < marks_.size(); ++word) {
        const uint64_t marked = marks_[word];
        if (marked == 0) {
            continue;
        }
        marks_[word] = 0;
        uint64_t passed = 0;
        for (uint64_t bits = marked; bits != 0; bits &= bits - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(bits));
            const size_t slot = word * 64 + bit;
            const double bound = rest_ + excess_[slot];
            excess_[slot] = 0.0;
            bound_[slot] = bound;
            passed |= static_cast<uint64_t>(bound + non_essential_sum + slack_ > threshold) << bit;
        }
        passed_[word] = passed;
        passed_count += static_cast<size_t>(std::popcount(passed));
    }
    return passed_count;
}

TARNWICK_POPCNT_CLONES size_t MaxScore::merge_term(size_t i, uint32_t lo, uint32_t hi, double non_essential_sum,
                                                   double threshold) {
    // The term's entries of the window, read in order, replace its allowance by what it adds to
    // each passed document; the documents are then tested again without its allowance.
    PostingCursor& c = cursors_[i];
    const double floor = terms_[i].floor;
    while (c.doc() < hi) {
        c.for_each_in_block_below(hi, [&](uint32_t d, double product) {
            const uint32_t slot = d - lo;
            if (((passed_[slot / 64] >> (slot % 64)) & 1) != 0) {
                bound_[slot] += product - floor;
            }
        });
    }
    size_t passed_count = 0;
    for (size_t word = 0; word < passed_.size(); ++word) {
        uint64_t passed = passed_[word];
        for (uint64_t bits = passed; bits != 0; bits &= bits - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(bits));
            if (!(bound_[word * 64 + bit] + non_essential_sum + slack_ > threshold)) {
                passed &= ~(uint64_t{1} << bit);
            }
        }
        passed_[word] = passed;
        passed_count += static_cast<size_t>(std::popcount(passed));
    }
    return passed_count;
}

double MaxScore::rank_window(size_t non_essential, uint32_t lo, uint32_t hi, double threshold) {
    const auto prefix = [&](size_t terms) { return terms > 0 ? allowance_prefix_[terms - 1] : 0.0; };
    size_t passed_count = bound_flagged(prefix(non_essential), threshold);
    // Looking a passed document up in a non-essential term's list costs about as much as reading
    // a dozen of its entries in order: where the window's documents pass often (a low bar, at
    // large n), the weightiest non-essential terms' entries are read instead, one term at a time
    // while that stays the cheaper side.
    constexpr size_t kEntriesPerLookup = 8;
    while (non_essential > 0 && passed_count > 0) {
        const size_t i = by_allowance_[non_essential - 1];
        PostingCursor& c = cursors_[i];
        c.seek(lo);
        if (c.entries_below(hi) > kEntriesPerLookup * passed_count) {
            break;
        }
        --non_essential;
        passed_count = merge_term(i, lo, hi, prefix(non_essential), threshold);
    }
    const double non_essential_sum = prefix(non_essential);
    for (size_t word = 0; word < passed_.size(); ++word) {
        const uint64_t passed = passed_[word];
        if (passed == 0) {
            continue;
        }
        passed_[word] = 0;
        for (uint64_t bits = passed; bits != 0; bits &= bits - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(bits));
            const double bound = bound_[word * 64 + bit];
            const uint32_t doc = lo + static_cast<uint32_t>(word * 64 + bit);
            const bool enters = doc_weights_ != nullptr
                                    ? may_enter_by_doc_weight(doc, non_essential, bound, threshold)
                                    : may_enter(doc, non_essential, bound + non_essential_sum, threshold);
            if (!enters) {
                continue;
            }
            ++candidates_scored;
            if (queue_.offer(exact_score(doc), doc) && queue_.full()) {
                threshold = std::max(first_threshold_, queue_.worst_score());
            }
        }
    }
    return threshold;
}

TARNWICK_POPCNT_CLONES bool MaxScore::may_enter(uint32_t doc, size_t non_essential, double bound, double threshold) {
    for (size_t r = non_essential; r-- > 0;) {
        if (bound + slack_ <= threshold) {
            return false;
        }
        const size_t i = by_allowance_[r];
        PostingCursor& c = lookups_[i];
        double allowance = terms_[i].window_allowance;
        const double block = std::max(0.0, c.block_max_at(doc) - terms_[i].floor);
        if (block < allowance) {
            bound += block - allowance;
            allowance = block;
            if (bound + slack_ <= threshold) {
                return false;
            }
        }
        c.seek_in_block(doc);
        if (c.doc() == doc) {
            bound += (c.product() - terms_[i].floor) - allowance;
            ++entries_read;
        } else {
            bound -= allowance;
        }
    }
    return bound + slack_ > threshold;
}

bool MaxScore::may_enter_by_doc_weight(uint32_t doc, size_t non_essential, double bound, double threshold) {
    // A term that lists doc adds weight * idf, the very product ranking adds; one that does not
    // adds its floor, and the allowance max(0, product - floor) covers both. Adding a non-negative
    // allowance never lowers a rounded sum, so the bound stays above the exact score's rounding.
    const double weight = doc_weights_[doc];
    doc_allowance_.resize(non_essential);
    for (size_t r = 0; r < non_essential; ++r) {
        // Whatever the weight, a term adds no more over its floor than its window allowance.
        const Term& t = terms_[by_allowance_[r]];
        doc_allowance_[r] = std::min(t.window_allowance, std::max(0.0, weight * t.idf - t.floor));
        bound += doc_allowance_[r];
    }
    // Only a term that turns out not to list doc can lower the bound further.
    for (size_t r = non_essential; r-- > 0;) {
        if (bound + slack_ <= threshold) {
            return false;
        }
        if (doc_allowance_[r] == 0.0) {
            continue;
        }
        PostingCursor& c = lookups_[by_allowance_[r]];
        c.block_max_at(doc);
        c.seek_in_block(doc);
        if (c.doc() != doc) {
            bound -= doc_allowance_[r];
        }
    }
    return bound + slack_ > threshold;
}

size_t MaxScore::next_listed(size_t from, size_t doc_n) {
    // From the blocks' spans, which may give a document before the first listed one: the window
    // then begins on unlisted documents, which cost nothing. Seeking every list instead cost a
    // search through the entries of each long one per window.
    if (from >= doc_n) {
        return doc_n;
    }
    uint32_t next = PostingCursor::kEnd;
    for (PostingCursor& c : cursors_) {
        next = std::min(next, c.listed_from(static_cast<uint32_t>(from)));
    }
    return std::min<size_t>(next, doc_n);
}

void MaxScore::add_best_blocks(const PostingCursor& c, size_t wanted) {
    // The blocks with the highest maxima, read in document order.
    const size_t blocks = c.block_count();
    wanted = std::min(blocks, wanted);
    if (wanted == 0) {
        return;
    }
    best_blocks_.resize(blocks);
    std::iota(best_blocks_.begin(), best_blocks_.end(), 0u);
    const auto higher_max = [&](uint32_t a, uint32_t b) { return c.block_max(a) > c.block_max(b); };
    std::nth_element(best_blocks_.begin(), best_blocks_.begin() + static_cast<std::ptrdiff_t>(wanted - 1),
                     best_blocks_.end(), higher_max);
    best_blocks_.resize(wanted);
    std::sort(best_blocks_.begin(), best_blocks_.end());
    const size_t before = first_candidates_.size();
    for (const uint32_t b : best_blocks_) {
        c.for_each_in_block(b, [&](uint32_t d, double product) { first_candidates_.emplace_back(product, d); });
    }
    entries_read += first_candidates_.size() - before;
}

void MaxScore::add_candidates_of_several_terms(size_t n, size_t wanted) {
    // A document may come from several terms: one candidate each, its products summed (the sum
    // only picks which candidates to score). Terms from the largest allowance down, until
    // twice n entries are in, or every term has given its best blocks.
    std::vector<size_t>& order = first_order_;
    order.resize(terms_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return terms_[a].allowance > terms_[b].allowance; });
    for (const size_t i : order) {
        if (first_candidates_.size() >= 2 * n) {
            break;
        }
        add_best_blocks(cursors_[i], wanted);
    }
    std::sort(first_candidates_.begin(), first_candidates_.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    size_t kept = 0;
    for (size_t j = 0; j < first_candidates_.size(); ++j) {
        if (kept > 0 && first_candidates_[kept - 1].second == first_candidates_[j].second) {
            first_candidates_[kept - 1].first += first_candidates_[j].first;
        } else {
            first_candidates_[kept++] = first_candidates_[j];
        }
    }
    first_candidates_.resize(kept);
}

double MaxScore::first_threshold(size_t n) {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    size_t best = 0;
    for (size_t i = 1; i < terms_.size(); ++i) {
        best = terms_[i].allowance > terms_[best].allowance ? i : best;
    }
    // Enough of a list's best blocks to hold twice n entries (and a few more, for the n best of
    // a list are rarely a block's best each).
    const size_t wanted = (2 * n + ScoreBounds::kBlock - 1) / ScoreBounds::kBlock + 3;
    first_candidates_.clear();
    if (cursors_[best].size() >= n) {
        add_best_blocks(cursors_[best], wanted);
        if (first_candidates_.size() < n) {
            return kNone;   // the last block is short
        }
    } else {
        // The weightiest term lists fewer than n documents (common at large n): the other terms'
        // best blocks make up the n.
        add_candidates_of_several_terms(n, wanted);
        if (first_candidates_.size() < n) {
            return kNone;
        }
    }
    // The best by this term's products, a few times n of them where n is small: the term's best
    // documents often lack the other terms, and a few more exact scores cost little next to the
    // candidates a low bar lets through.
    const size_t scored = std::min(first_candidates_.size(), n + 3 * std::min<size_t>(n, 64));
    std::nth_element(first_candidates_.begin(), first_candidates_.begin() + static_cast<std::ptrdiff_t>(scored - 1),
                     first_candidates_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    first_candidates_.resize(scored);
    std::sort(first_candidates_.begin(), first_candidates_.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    lookups_ = cursors_;
    first_scores_.clear();
    for (const auto& candidate : first_candidates_) {
        first_scores_.push_back(exact_score(candidate.second));
    }
    candidates_scored += scored;
    lookups_ = cursors_;
    // n distinct documents score at least the n-th best of these, so the final n-th best does; a
    // document whose bound (with slack) is strictly below it cannot enter, even by a tie.
    std::nth_element(first_scores_.begin(), first_scores_.begin() + static_cast<std::ptrdiff_t>(n - 1),
                     first_scores_.end(), std::greater<>());
    return std::nextafter(first_scores_[n - 1], kNone);
}

void MaxScore::traverse(size_t n, size_t doc_n) {
    queue_.reset(n);
    // rank_window clears what gather_window set, so the buffers stay clear between queries.
    if (excess_.size() != kWindow) {
        excess_.assign(kWindow, 0.0);
        marks_.assign(kWindow / 64, 0);
        passed_.assign(kWindow / 64, 0);
        bound_.assign(kWindow, 0.0);
    }
    first_threshold_ = first_threshold(n);
    lookups_ = cursors_;
    const size_t k = cursors_.size();
    double threshold = first_threshold_;
    // Small windows first, so that the queue fills and the threshold rises early on. A window
    // starts at (or a little before) a listed document: stretches no term lists cost nothing,
    // so a query's cost follows its entries, not doc_n.
    // With a first threshold the bar is high from the start: wider first windows, fewer of them.
    size_t width = std::isfinite(first_threshold_) ? kWindow / 4 : kFirstWindow;
    for (size_t lo = next_listed(0, doc_n); lo < doc_n;
         lo = next_listed(lo + width, doc_n), width = std::min<size_t>(2 * width, kWindow)) {
        if (rest_ + allowance_total_ + slack_ <= threshold) {
            return;   // no document left can enter the top n
        }
        const auto window_lo = static_cast<uint32_t>(lo);
        const auto window_hi = static_cast<uint32_t>(std::min<size_t>(lo + width, doc_n));
        bound_window(window_lo, window_hi);
        size_t non_essential = 0;   // by_allowance_[0, non_essential) are non-essential here
        while (non_essential < k && rest_ + allowance_prefix_[non_essential] + slack_ <= threshold) {
            ++non_essential;
        }
        if (non_essential == k) {
            continue;   // no document of this window can enter
        }
        gather_window(non_essential, window_lo, window_hi, threshold);
        non_essential = absorb_top_term(non_essential, window_lo, window_hi, threshold);
        threshold = rank_window(non_essential, window_lo, window_hi, threshold);
    }
}

void MaxScore::merge_unlisted(size_t n, size_t doc_n, std::vector<uint32_t>& out, std::vector<double>* out_scores) {
    // Walkers restart every term's entries from the front to find unlisted documents by id.
    walkers_ = cursors_;
    for (PostingCursor& w : walkers_) {
        w.rewind();
    }
    uint32_t next_unlisted = 0;
    bool have_unlisted = false;
    auto find_unlisted = [&] {
        for (uint32_t d = next_unlisted; d < doc_n; ++d) {
            bool listed = false;
            for (PostingCursor& w : walkers_) {
                w.seek(d);
                listed = listed || w.doc() == d;
            }
            if (!listed) {
                next_unlisted = d;
                return;
            }
        }
        next_unlisted = static_cast<uint32_t>(doc_n);
    };
    size_t taken = 0;
    while (out.size() < n) {
        const bool listed_left = taken < listed_ids_.size();
        // An unlisted document is needed only when the next listed one does not beat rest_.
        if (!have_unlisted && (!listed_left || !(listed_scores_[taken] > rest_))) {
            find_unlisted();
            have_unlisted = true;
        }
        const bool unlisted_left = have_unlisted && next_unlisted < doc_n;
        if (!listed_left && !unlisted_left) {
            break;   // n above doc_n: nothing left to rank
        }
        const bool take_listed =
            listed_left && (!unlisted_left ||
                            ranks_before(listed_scores_[taken], listed_ids_[taken], rest_, next_unlisted));
        if (take_listed) {
            out.push_back(listed_ids_[taken]);
            if (out_scores != nullptr) {
                out_scores->push_back(listed_scores_[taken]);
            }
            ++taken;
            continue;
        }
        out.push_back(next_unlisted);
        if (out_scores != nullptr) {
            out_scores->push_back(rest_);
        }
        ++next_unlisted;
        have_unlisted = false;
    }
}

bool MaxScore::rank(std::span<const QueryTerm> query, const WeightTable& tf, const ScoreBounds& bounds,
                    size_t doc_n, size_t n, std::vector<uint32_t>& out, std::vector<double>* out_scores) {
    if (!prepare(query, tf, bounds, doc_n)) {
        return false;
    }
    if (n == 0) {
        out.clear();
        if (out_scores != nullptr) {
            out_scores->clear();
        }
        return true;
    }
    traverse(n, doc_n);
    listed_ids_.clear();
    listed_scores_.clear();
    queue_.drain(listed_ids_, &listed_scores_);
    out.clear();
    if (out_scores != nullptr) {
        out_scores->clear();
    }
    merge_unlisted(n, doc_n, out, out_scores);
    return true;
}

}  // namespace tarnwick
