#include "index/TokenReader.h"

#include <bit>

namespace tarnwick {

TokenReader::TokenReader(const TokenizedCorpus& corpus) : corpus_(corpus) {
    const size_t size = identity_cache_size(corpus.token_count());
    cache_.resize(size);
    cache_shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
}

size_t TokenReader::cache_slot(const void* identity) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(identity) * 0x9e3779b97f4a7c15ULL) >> cache_shift_);
}

const std::vector<uint32_t>& TokenReader::read(size_t doc, Vocabulary* growing, const Vocabulary& vocab) {
    misses_.clear();
    views_.clear();
    if (corpus_.identities(doc, identities_)) {
        ids_.resize(identities_.size());
        // The document's cache entries lie all over the cache: asking for all of them first
        // overlaps their misses.
        for (const void* identity : identities_) {
            __builtin_prefetch(&cache_[cache_slot(identity)]);
        }
        for (size_t j = 0; j < identities_.size(); ++j) {
            const CacheEntry& entry = cache_[cache_slot(identities_[j])];
            if (entry.identity == identities_[j]) {
                ids_[j] = entry.id;
            } else {
                misses_.push_back(j);
                views_.push_back(corpus_.token(doc, j));
            }
        }
    } else {
        identities_.clear();
        corpus_.tokens(doc, views_);
        ids_.resize(views_.size());
        for (size_t j = 0; j < views_.size(); ++j) {
            misses_.push_back(j);
        }
    }
    hashes_.resize(views_.size());
    for (size_t m = 0; m < views_.size(); ++m) {
        hashes_[m] = Vocabulary::hash(views_[m]);
        vocab.prefetch(hashes_[m]);
    }
    for (size_t m = 0; m < misses_.size(); ++m) {
        const uint32_t id = growing != nullptr ? growing->intern(views_[m], hashes_[m])
                                               : vocab.find(views_[m], hashes_[m]);
        const size_t j = misses_[m];
        ids_[j] = id;
        if (!identities_.empty()) {
            cache_[cache_slot(identities_[j])] = {identities_[j], id};
        }
    }
    return ids_;
}

}  // namespace tarnwick
