#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/StoredArray.h"

namespace tarnwick {

// How the own weights of a count-weighted table (the postings a WeightOverrides marks) follow
// from the postings' counts: a posting of count c in document d weighs
// weight(parameters, c, lengths[d]), the very function, in the very evaluation order, that the
// model's weight pass calls. A table whose weights follow so is stored without them (index file
// version 5) and has them computed again when it is read back.
struct CountWeightRule {
    using Function = double (*)(std::span<const double> parameters, double count, double length);

    Function weight = nullptr;
    std::vector<double> parameters;   // what `weight` reads besides the count and the length
    StoredArray<uint32_t> lengths;    // document lengths, indexed by document

    double of(uint32_t count, uint32_t doc) const {
        return weight(parameters, static_cast<double>(count), static_cast<double>(lengths[doc]));
    }
};

}  // namespace tarnwick
