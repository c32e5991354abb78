#include "index/WeightOverrides.h"

#include <stdexcept>
#include <string>

namespace tarnwick {

WeightOverrides::Builder::Builder(uint64_t posting_count, size_t expected)
    : posting_count_(posting_count), words_(words_for(posting_count), 0) {
    weights_.reserve(expected);
}

void WeightOverrides::Builder::add(uint64_t posting, double weight) {
    if (posting < next_ || posting >= posting_count_) {
        throw std::logic_error("weight overrides out of posting order");
    }
    words_[posting / 64] |= uint64_t{1} << (posting % 64);
    weights_.push_back(weight);
    next_ = posting + 1;
}

WeightOverrides WeightOverrides::Builder::finish() && {
    WeightOverrides out;
    out.posting_count_ = posting_count_;
    out.block_ranks_ = block_ranks_of(words_);
    out.words_ = std::move(words_);
    if (weights_.capacity() - weights_.size() > weights_.size() / 8) {
        weights_.shrink_to_fit();   // far fewer than expected (weights equal to the document's)
    }
    out.weights_ = std::move(weights_);
    return out;
}

std::vector<uint64_t> WeightOverrides::block_ranks_of(std::span<const uint64_t> words) {
    std::vector<uint64_t> ranks(blocks_for(words.size()));
    uint64_t total = 0;
    for (size_t w = 0; w < words.size(); ++w) {
        if (w % kBlockWords == 0) {
            ranks[w / kBlockWords] = total;
        }
        total += static_cast<uint64_t>(std::popcount(words[w]));
    }
    return ranks;
}

WeightOverrides::View WeightOverrides::view() const {
    if (words_.empty()) {
        return {};
    }
    return {words_.data(), block_ranks_.data(), weights_.data()};
}

WeightOverrides WeightOverrides::from_parts(uint64_t posting_count, std::vector<uint64_t> words,
                                            std::vector<uint64_t> block_ranks, std::vector<double> weights) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    if (words.size() != words_for(posting_count)) {
        fail("override bits: " + std::to_string(words.size()) + " words for " + std::to_string(posting_count) +
             " postings");
    }
    if (posting_count % 64 != 0 && (words.back() & ~View::below(posting_count % 64)) != 0) {
        fail("override bits set past the last posting");
    }
    if (block_ranks != block_ranks_of(words)) {
        fail("override block counts do not match the override bits");
    }
    uint64_t total = 0;
    for (uint64_t w : words) {
        total += static_cast<uint64_t>(std::popcount(w));
    }
    if (total != weights.size()) {
        fail("override weights: " + std::to_string(weights.size()) + " for " + std::to_string(total) +
             " overridden postings");
    }
    WeightOverrides out;
    out.posting_count_ = posting_count;
    out.words_ = std::move(words);
    out.block_ranks_ = std::move(block_ranks);
    out.weights_ = std::move(weights);
    return out;
}

}  // namespace tarnwick
