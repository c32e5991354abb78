#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// Indices of the n highest scores, best first. NaN scores rank below every number; the order of
// equal scores is unspecified. Requires n <= scores.size().
void select_top(std::span<const double> scores, size_t n, std::vector<uint32_t>& out);

// The best n of doc_n documents when only the `listed` ones have scores of their own
// (listed_scores) and every other document scores `rest`; `is_listed` flags the listed ones.
// Appends to out (and out_scores, when given) best first. Requires n <= doc_n.
void select_top_with_rest(std::span<const uint32_t> listed, std::span<const double> listed_scores, double rest,
                          std::span<const uint8_t> is_listed, size_t n, std::vector<uint32_t>& out,
                          std::vector<double>* out_scores);

}  // namespace tarnwick
