/*
 * Groups documents by a 64-bit key, numbering classes from the most common key down, so class 0 is
 * the largest. Class 0 is implicit: its documents are never listed in members_, and a single-class
 * partition built from keys stores just that key, with no per-document array. from_values feeds
 * from_keys, while from_parts rebuilds members_ from stored arrays after checking them.
 */
#include "index/DocClasses.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tarnwick {

DocClasses DocClasses::from_keys(std::span<const uint64_t> keys) {
    DocClasses out;
    if (keys.empty()) {
        return out;
    }
    // Commonly one value for every document (an absent weight of 0): no tally needed.
    if (std::all_of(keys.begin(), keys.end(), [&](uint64_t key) { return key == keys.front(); })) {
        out.keys_.assign(1, keys.front());
        return out;
    }
    std::unordered_map<uint64_t, size_t> tally;
    for (uint64_t key : keys) {
        ++tally[key];
    }
    if (tally.size() == 1) {
        out.keys_.assign(1, keys.front());
        return out;
    }
    std::vector<std::pair<uint64_t, size_t>> by_size(tally.begin(), tally.end());
    // Ties go to the smaller key, so numbering doesn't depend on the hash map's iteration order.
    // Keys {7, 5, 5, 9} give 5 class 0, 7 class 1 and 9 class 2, hence of_doc_ {1, 0, 0, 2}.
    std::sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::unordered_map<uint64_t, uint32_t> class_of_key;
    for (const auto& [key, size] : by_size) {
        class_of_key.emplace(key, static_cast<uint32_t>(out.keys_.size()));
        out.keys_.push_back(key);
    }
    out.of_doc_.resize(keys.size());
    out.members_.resize(out.keys_.size());
    for (size_t d = 0; d < keys.size(); ++d) {
        const uint32_t c = class_of_key[keys[d]];
        out.of_doc_[d] = c;
        if (c != 0) {
            out.members_[c].push_back(static_cast<uint32_t>(d));
        }
    }
    return out;
}

// Comparing bits puts 0.0 and -0.0 in different classes, and NaNs with identical bits in one.
DocClasses DocClasses::from_values(std::span<const double> values) {
    std::vector<uint64_t> keys(values.size());
    std::transform(values.begin(), values.end(), keys.begin(),
                   [](double v) { return std::bit_cast<uint64_t>(v); });
    return from_keys(keys);
}

size_t DocClasses::representative(size_t c, size_t doc_limit) const {
    if (c != 0) {
        return members_[c].empty() ? doc_limit : members_[c].front();
    }
    // Class 0 has no member list, so scan for it; a document past the classified range also
    // matches.
    for (size_t d = 0; d < doc_limit; ++d) {
        if (of(d) == 0) {
            return d;
        }
    }
    return doc_limit;
}

DocClasses DocClasses::from_parts(std::vector<uint32_t> of_doc, std::vector<uint64_t> keys) {
    if (keys.size() > 1 && of_doc.empty()) {
        throw std::invalid_argument(std::to_string(keys.size()) + " document classes but no document classified");
    }
    if (keys.empty() && !of_doc.empty()) {
        throw std::invalid_argument("documents classified without class keys");
    }
    DocClasses out;
    if (keys.size() > 1) {
        out.members_.resize(keys.size());
    }
    for (size_t d = 0; d < of_doc.size(); ++d) {
        const uint32_t c = of_doc[d];
        // Must precede the members_ access below, which c indexes. With a single key only c = 0
        // passes, so the unsized members_ is never touched.
        if (c >= keys.size()) {
            throw std::invalid_argument("document " + std::to_string(d) + " has class " + std::to_string(c) + " of " +
                                        std::to_string(keys.size()));
        }
        if (c != 0) {
            out.members_[c].push_back(static_cast<uint32_t>(d));
        }
    }
    out.of_doc_ = std::move(of_doc);
    out.keys_ = std::move(keys);
    return out;
}

}  // namespace tarnwick
