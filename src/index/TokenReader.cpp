#include "index/TokenReader.h"

#include <algorithm>
#include <bit>
#include <cstddef>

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
    if (corpus_.identities(doc, identities_)) {
        // Chunk by chunk, each chunk's new tokens cached before the next is read: the scratch of
        // a long document stays one chunk's, and a token repeated across its chunks is read once.
        ids_.resize(identities_.size());
        for (size_t from = 0; from < identities_.size(); from += kChunk) {
            const size_t to = std::min(identities_.size(), from + kChunk);
            misses_.clear();
            views_.clear();
            // The chunk's cache entries lie all over the cache: asking for all of them first
            // overlaps their misses.
            for (size_t j = from; j < to; ++j) {
                __builtin_prefetch(&cache_[cache_slot(identities_[j])]);
            }
            for (size_t j = from; j < to; ++j) {
                const CacheEntry& entry = cache_[cache_slot(identities_[j])];
                if (entry.identity == identities_[j]) {
                    ids_[j] = entry.id;
                } else {
                    misses_.push_back(j);
                    views_.push_back(corpus_.token(doc, j));
                }
            }
            look_up(views_, growing, vocab);
            for (size_t m = 0; m < misses_.size(); ++m) {
                const size_t j = misses_[m];
                cache_[cache_slot(identities_[j])] = {identities_[j], ids_[j]};
            }
        }
        return ids_;
    }
    identities_.clear();
    corpus_.tokens(doc, all_views_);
    ids_.resize(all_views_.size());
    for (size_t from = 0; from < all_views_.size(); from += kChunk) {
        const size_t to = std::min(all_views_.size(), from + kChunk);
        misses_.resize(to - from);
        for (size_t m = 0; m < misses_.size(); ++m) {
            misses_[m] = from + m;
        }
        look_up(std::span<const std::string_view>(all_views_).subspan(from, to - from), growing, vocab);
    }
    return ids_;
}

void TokenReader::look_up(std::span<const std::string_view> views, Vocabulary* growing, const Vocabulary& vocab) {
    // Every token hashed and its slot prefetched before any is looked up, so the misses overlap.
    hashes_.resize(views.size());
    for (size_t m = 0; m < views.size(); ++m) {
        hashes_[m] = Vocabulary::hash(views[m]);
        vocab.prefetch(hashes_[m]);
    }
    for (size_t m = 0; m < misses_.size(); ++m) {
        ids_[misses_[m]] = growing != nullptr ? growing->intern(views[m], hashes_[m]) : vocab.find(views[m], hashes_[m]);
    }
}

}  // namespace tarnwick
