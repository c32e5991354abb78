#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

// The statistics of one part of a corpus, held as exact integers so that the parts of a corpus
// merge into the statistics of the whole without rounding. The single-field models count one
// field; BM25F one per field.
struct PartStatistics {
    bool per_field = false;               // BM25F's form
    uint64_t doc_n = 0;
    std::vector<uint64_t> field_length;   // the total length of each field
    std::vector<std::string> terms;
    std::vector<uint64_t> field_df;       // row per term, column per field

    size_t field_n() const { return field_length.size(); }
    uint64_t df(size_t term, size_t field) const { return field_df[term * field_n() + field]; }
};

// The statistics of the corpus made of `parts`: counts, lengths and document frequencies add up;
// terms come in the order of their first appearance. Throws std::invalid_argument when the parts
// disagree on their form or field count, and std::overflow_error when a sum does not fit.
PartStatistics merge_part_statistics(std::span<const PartStatistics> parts);

}  // namespace tarnwick
