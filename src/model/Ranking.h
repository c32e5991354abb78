#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Indices of the n highest scores, best first. NaN scores rank below every number; the order of
// equal scores is unspecified. Requires n <= scores.size().
void select_top(std::span<const double> scores, size_t n, std::vector<uint32_t>& out);
