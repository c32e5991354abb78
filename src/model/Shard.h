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

// The mean length of field `field` over the whole corpus `whole` describes, as a build computes its
// own: the exact integer total converted to double, divided by the count converted to double.
inline double whole_mean_length(const PartStatistics& whole, size_t field) {
    return static_cast<double>(whole.field_length[field]) / static_cast<double>(whole.doc_n);
}

// BM25T's running sums of ln c, carried from shard to shard in corpus order: one per term of the
// whole corpus's statistics (in their order), over its first `doc_n` documents, taken with the
// length normalisation `b` and the counts switch (both change c).
struct CarriedLogSums {
    uint64_t doc_n = 0;
    double b = 0.0;
    bool counts = false;
    std::vector<double> sums;
};

// The largest document count or frequency statistics hold (frequencies travel as int64 arrays).
inline constexpr uint64_t kMaxStatisticsCount = (uint64_t{1} << 63) - 1;

// Throws std::invalid_argument, naming `what` (e.g. "part 2"), unless `part` could describe a
// corpus: no term listed twice and no document frequency above the document count.
void require_consistent_statistics(const PartStatistics& part, const std::string& what);

// The statistics of the corpus made of `parts`: counts, lengths and document frequencies add up;
// terms come in the order of their first appearance. Throws std::invalid_argument when the parts
// disagree on their form or field count or one is inconsistent (require_consistent_statistics),
// and std::overflow_error when a sum does not fit (kMaxStatisticsCount for counts).
PartStatistics merge_part_statistics(std::span<const PartStatistics> parts);

}  // namespace tarnwick
