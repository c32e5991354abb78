/*
 * Adds up the corpus statistics of several parts into one set covering them all, refusing input
 * that contradicts itself. The merge takes parts in order, checks that each has part 0's form,
 * then that its figures are consistent, and only then adds them to the running totals. Sums go
 * through one overflow check, and a failure at any step throws, so no partial result is returned.
 */
#include "model/Shard.h"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace tarnwick {

namespace {

// a + b, refused past `most` (a document count or frequency travels as int64, a length as any
// unsigned 64-bit int).
uint64_t checked_add(uint64_t a, uint64_t b, uint64_t most) {
    // Testing a > most first keeps most - a from wrapping, and comparing b with the difference
    // avoids computing a sum that could itself wrap. With most 10 and a 7, b may be 3 but not 4.
    if (a > most || b > most - a) {
        throw std::overflow_error(most == kMaxStatisticsCount ? "a merged count passes 2^63 - 1"
                                                              : "a merged length does not fit in 64 bits");
    }
    return a + b;
}

void require_same_form(const PartStatistics& first, const PartStatistics& part, size_t index) {
    if (part.per_field != first.per_field || part.field_n() != first.field_n()) {
        throw std::invalid_argument("part " + std::to_string(index) + " counts " + std::to_string(part.field_n()) +
                                    " fields, part 0 counts " + std::to_string(first.field_n()) +
                                    " (every part must come from the same model class)");
    }
    // One frequency per term and field: 3 terms over 2 fields need exactly 6. The merge runs this
    // before anything reads a frequency by term and field.
    if (part.field_df.size() != part.terms.size() * part.field_n()) {
        throw std::invalid_argument("part " + std::to_string(index) + " lists " + std::to_string(part.terms.size()) +
                                    " terms but " + std::to_string(part.field_df.size()) + " document frequencies");
    }
}

}  // namespace

void require_consistent_statistics(const PartStatistics& part, const std::string& what) {
    if (part.doc_n > kMaxStatisticsCount) {
        throw std::invalid_argument(what + " counts " + std::to_string(part.doc_n) + " documents, more than 2^63 - 1");
    }
    std::unordered_map<std::string_view, size_t> row_of;
    row_of.reserve(part.terms.size());
    for (size_t t = 0; t < part.terms.size(); ++t) {
        if (!row_of.emplace(part.terms[t], t).second) {
            // A failed emplace leaves the earlier entry alone, so the lookup yields the first row
            // of the term.
            throw std::invalid_argument(what + " lists term '" + part.terms[t] + "' twice (rows " +
                                        std::to_string(row_of[part.terms[t]]) + " and " + std::to_string(t) + ")");
        }
        for (size_t f = 0; f < part.field_n(); ++f) {
            if (part.df(t, f) > part.doc_n) {
                throw std::invalid_argument(what + " gives term '" + part.terms[t] + "' a document frequency of " +
                                            std::to_string(part.df(t, f)) + ", more than its " +
                                            std::to_string(part.doc_n) + " documents");
            }
        }
    }
}

PartStatistics merge_part_statistics(std::span<const PartStatistics> parts) {
    if (parts.empty()) {
        throw std::invalid_argument("no statistics to merge");
    }
    PartStatistics whole;
    whole.per_field = parts[0].per_field;
    whole.field_length.assign(parts[0].field_n(), 0);
    const size_t fields = whole.field_n();
    // Keys view the strings of `parts`, which stay put during the merge; views into whole.terms
    // could dangle when that vector grows.
    std::unordered_map<std::string_view, size_t> row_of;
    for (size_t p = 0; p < parts.size(); ++p) {
        const PartStatistics& part = parts[p];
        require_same_form(parts[0], part, p);
        require_consistent_statistics(part, "part " + std::to_string(p));
        whole.doc_n = checked_add(whole.doc_n, part.doc_n, kMaxStatisticsCount);
        for (size_t f = 0; f < fields; ++f) {
            whole.field_length[f] = checked_add(whole.field_length[f], part.field_length[f], std::numeric_limits<uint64_t>::max());
        }
        for (size_t t = 0; t < part.terms.size(); ++t) {
            // The candidate row is the size before the push, so a new term's index matches where
            // it lands. Rows therefore follow first appearance across the parts.
            const auto [at, fresh] = row_of.try_emplace(part.terms[t], whole.terms.size());
            if (fresh) {
                whole.terms.push_back(part.terms[t]);
                whole.field_df.resize(whole.field_df.size() + fields, 0);
            }
            for (size_t f = 0; f < fields; ++f) {
                // Row-major by term: with 2 fields, row 3 and field 1 share slot 7.
                uint64_t& sum = whole.field_df[at->second * fields + f];
                sum = checked_add(sum, part.df(t, f), kMaxStatisticsCount);
            }
        }
    }
    return whole;
}

}  // namespace tarnwick
