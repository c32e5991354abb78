#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Interns term strings (raw bytes, compared byte for byte) as dense 32-bit ids, so that every
// term-keyed table of a model can be a plain array indexed by id.
class Vocabulary {
public:
    static constexpr uint32_t npos = UINT32_MAX;

    // Returns the id of `term`, adding it when it is new.
    uint32_t intern(std::string_view term) { return intern(term, hash(term)); }
    // The same, with hash(term) computed beforehand (see prefetch).
    uint32_t intern(std::string_view term, uint64_t term_hash);
    static uint64_t hash(std::string_view term);
    // Hints that a lookup of a term with this hash follows soon, so that batches of lookups
    // overlap their cache misses.
    void prefetch(uint64_t term_hash) const {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[term_hash & (slots_.size() - 1)]);
        }
    }
    // Returns the id of `term`, or npos when it was never interned.
    uint32_t find(std::string_view term) const { return find(term, hash(term)); }
    uint32_t find(std::string_view term, uint64_t term_hash) const;

    // The view is invalidated by the next intern() call.
    std::string_view term(uint32_t id) const {
        return {chars_.data() + starts_[id], static_cast<size_t>(starts_[id + 1] - starts_[id])};
    }
    size_t size() const { return starts_.size() - 1; }
    void clear();

    // The stored arrays: every term back to back, and where each starts (size() + 1 entries).
    std::string_view chars() const { return chars_; }
    std::span<const uint64_t> starts() const { return starts_; }
    // A vocabulary from those arrays, read back from a file, with the same ids. Throws
    // std::invalid_argument unless the starts begin at 0, never decrease, end at chars.size(),
    // and no term repeats.
    static Vocabulary from_parts(std::string chars, std::vector<uint64_t> starts);

private:
    // Open addressing slot. It carries the term's first eight bytes and its length, so that a
    // lookup of a short term (most tokens) touches one cache line and never the term bytes.
    struct Slot {
        uint64_t prefix = 0;
        uint32_t length = 0;
        uint32_t id_plus_1 = 0;   // 0: empty
    };

    uint32_t insert_new(std::string_view term, size_t slot);
    size_t slot_of(std::string_view term, uint64_t hash) const;
    bool matches(const Slot& slot, std::string_view term, uint64_t prefix) const;
    void grow();

    std::string chars_;                      // every term, back to back
    std::vector<uint64_t> starts_{0};        // starts_[id] .. starts_[id + 1] is term id
    std::vector<Slot> slots_;
};

}  // namespace tarnwick
