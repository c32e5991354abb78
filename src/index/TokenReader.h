#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "index/Corpus.h"
#include "index/Vocabulary.h"

namespace tarnwick {

// Turns the tokens of a corpus into vocabulary ids, one document at a time. Two things keep this
// hot path fast: a small cache from token identity (the caller's token object) to id, so that a
// repeated token object is neither re-read nor re-hashed, and hashing a document's new tokens
// before looking any of them up, so that their cache misses overlap.
class TokenReader {
public:
    explicit TokenReader(const TokenizedCorpus& corpus);

    // Ids of the tokens of `doc`, in order; new terms are added to `vocab`.
    const std::vector<uint32_t>& intern(size_t doc, Vocabulary& vocab) { return read(doc, &vocab, vocab); }
    // Ids of the tokens of `doc`, in order; Vocabulary::npos for terms `vocab` lacks.
    const std::vector<uint32_t>& find(size_t doc, const Vocabulary& vocab) { return read(doc, nullptr, vocab); }

private:
    struct CacheEntry {
        const void* identity = nullptr;
        uint32_t id = 0;
    };

    // Tokens are looked up this many at a time, whatever the document's length.
    static constexpr size_t kChunk = 4096;

    const std::vector<uint32_t>& read(size_t doc, Vocabulary* growing, const Vocabulary& vocab);
    // ids_[misses_[m]] for every views[m].
    void look_up(std::span<const std::string_view> views, Vocabulary* growing, const Vocabulary& vocab);
    size_t cache_slot(const void* identity) const;

    const TokenizedCorpus& corpus_;
    std::vector<CacheEntry> cache_;
    unsigned cache_shift_ = 0;
    std::vector<uint32_t> ids_;
    std::vector<const void*> identities_;
    std::vector<size_t> misses_;
    std::vector<std::string_view> views_;       // one chunk's tokens to look up
    std::vector<std::string_view> all_views_;   // a document's tokens, for a corpus without identities
    std::vector<uint64_t> hashes_;
};

}  // namespace tarnwick
