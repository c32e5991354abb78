#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// weight(t, L) of a weight pass for every whole count t below kCounts and every document length
// L that occurs, each pair evaluated once. Documents share few lengths (GCIDE: 827 distinct ones
// over 203,637 entries, and 15,000 distinct (count, length) pairs over its 3 million postings
// with a count above 1), so the pass reads most weights from here instead of evaluating them per
// document and per posting. The same function of the same arguments, so each value equals its
// evaluation bit for bit. No table is made when it would hold more entries than the pass has
// documents to weigh: then every weight is evaluated.
class LengthWeights {
public:
    static constexpr uint32_t kCounts = 32;
    static constexpr uint32_t kNoRow = UINT32_MAX;

    // `lengths[d]`: document d's length for d below doc_n (empty: the weight reads no length,
    // every document weighs as one of length 0).
    template <class Weight>
    LengthWeights(std::span<const uint32_t> lengths, size_t doc_n, Weight& weight) {
        if (doc_n == 0) {
            return;
        }
        if (lengths.empty()) {
            fill_rows({0}, weight);
            row_of_doc_.assign(doc_n, 0);
            return;
        }
        const uint32_t longest = *std::max_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(doc_n));
        if (longest >= kLongestIndexed) {
            return;
        }
        const size_t row_limit = std::max<size_t>(1, 2 * doc_n / kCounts);
        std::vector<uint32_t> row_of_length(size_t{longest} + 1, kNoRow);
        std::vector<uint32_t> length_of_row;
        row_of_doc_.resize(doc_n);
        for (size_t d = 0; d < doc_n; ++d) {
            uint32_t& row = row_of_length[lengths[d]];
            if (row == kNoRow) {
                if (length_of_row.size() == row_limit) {
                    row_of_doc_ = {};   // too many lengths: the table would cost more than it saves
                    return;
                }
                row = static_cast<uint32_t>(length_of_row.size());
                length_of_row.push_back(lengths[d]);
            }
            row_of_doc_[d] = row;
        }
        fill_rows(length_of_row, weight);
    }

    // The row of document d, or kNoRow when its weights are evaluated each time.
    uint32_t row(size_t d) const { return row_of_doc_.empty() ? kNoRow : row_of_doc_[d]; }
    // weight(t, length of the row's documents), t below kCounts.
    double at(uint32_t row, uint32_t t) const { return values_[size_t{row} * kCounts + t]; }

private:
    // Lengths at least this long are not indexed (their index array would be too large).
    static constexpr uint32_t kLongestIndexed = uint32_t{1} << 24;

    template <class Weight>
    void fill_rows(const std::vector<uint32_t>& length_of_row, Weight& weight) {
        values_.resize(length_of_row.size() * kCounts);
        for (size_t r = 0; r < length_of_row.size(); ++r) {
            const auto length = static_cast<double>(length_of_row[r]);
            for (uint32_t t = 0; t < kCounts; ++t) {
                values_[r * kCounts + t] = weight(static_cast<double>(t), length);
            }
        }
    }

    std::vector<uint32_t> row_of_doc_;
    std::vector<double> values_;
};

}  // namespace tarnwick
