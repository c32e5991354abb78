#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The largest document count: document ids are 32-bit and one id value stays free as a mark.
inline constexpr size_t kMaxDocuments = UINT32_MAX - 1;

// Read-only access to a tokenized corpus (or a batch of tokenized queries): documents in order,
// each a sequence of token byte strings. Implementations hand out views, so no token is copied.
class TokenizedCorpus {
public:
    virtual ~TokenizedCorpus() = default;
    virtual size_t size() const = 0;
    // The number of tokens of all documents (sizes caches to the work ahead).
    virtual size_t token_count() const = 0;
    // Replaces `out` with views of the tokens of document `doc`, valid until the next call.
    virtual void tokens(size_t doc, std::vector<std::string_view>& out) const = 0;
    // Optional: an opaque identity per token of `doc`, such that tokens with equal identities are
    // equal for as long as the corpus is read. Lets a reader skip re-reading repeated token objects.
    // Returns false when the corpus has no such identities.
    virtual bool identities(size_t /*doc*/, std::vector<const void*>& /*out*/) const { return false; }
    // The j-th token of `doc` (for readers that use identities).
    virtual std::string_view token(size_t doc, size_t j) const = 0;
    // Optional: the number of tokens of `doc`, known without reading them (so that work can be
    // split by tokens); kUnknownLength when the corpus does not know it.
    static constexpr size_t kUnknownLength = SIZE_MAX;
    virtual size_t length_hint(size_t /*doc*/) const { return kUnknownLength; }
};

// Entries of a direct-mapped cache over token objects for `tokens` lookups: large enough to
// hold a corpus's frequent terms, small enough that a short query batch clears no megabytes.
inline size_t identity_cache_size(size_t tokens) {
    return std::clamp<size_t>(std::bit_ceil(std::max<size_t>(tokens / 4, 1)), 64, size_t{1} << 18);
}

// A corpus held in native strings, for callers on the C++ side.
class OwnedCorpus final : public TokenizedCorpus {
public:
    OwnedCorpus() = default;
    explicit OwnedCorpus(std::vector<std::vector<std::string>> docs) : docs_(std::move(docs)) {
        for (const auto& doc : docs_) {
            tokens_ += doc.size();
        }
    }

    size_t size() const override { return docs_.size(); }
    size_t token_count() const override { return tokens_; }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override {
        out.assign(docs_[doc].begin(), docs_[doc].end());
    }
    std::string_view token(size_t doc, size_t j) const override { return docs_[doc][j]; }
    size_t length_hint(size_t doc) const override { return docs_[doc].size(); }

private:
    std::vector<std::vector<std::string>> docs_;
    size_t tokens_ = 0;
};

// The documents of another corpus in another order: document d is base's order[d]. Views only.
class ReorderedCorpus final : public TokenizedCorpus {
public:
    ReorderedCorpus(const TokenizedCorpus& base, std::span<const uint32_t> order) : base_(base), order_(order) {}

    size_t size() const override { return order_.size(); }
    size_t token_count() const override { return base_.token_count(); }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override { base_.tokens(order_[doc], out); }
    bool identities(size_t doc, std::vector<const void*>& out) const override {
        return base_.identities(order_[doc], out);
    }
    std::string_view token(size_t doc, size_t j) const override { return base_.token(order_[doc], j); }
    size_t length_hint(size_t doc) const override { return base_.length_hint(order_[doc]); }

private:
    const TokenizedCorpus& base_;
    std::span<const uint32_t> order_;
};

}  // namespace tarnwick
