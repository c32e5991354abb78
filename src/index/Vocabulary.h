#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/StoredArray.h"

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
            __builtin_prefetch(slots_.data() + (term_hash & (slots_.size() - 1)));
        }
    }
    // Returns the id of `term`, or npos when it was never interned.
    uint32_t find(std::string_view term) const { return find(term, hash(term)); }
    uint32_t find(std::string_view term, uint64_t term_hash) const;

    // The view is invalidated by the next intern() call. Throws std::invalid_argument when the
    // term's stored extent is broken (a vocabulary used in place whose extents are checked on use).
    std::string_view term(uint32_t id) const {
        const uint64_t start = starts_[id];
        const uint64_t end = starts_[id + 1];
        if (extents_unchecked_ && (end < start || end > chars_.size() || end - start > UINT32_MAX)) {
            fail_extent(id);
        }
        return {chars_.data() + start, static_cast<size_t>(end - start)};
    }
    size_t size() const { return starts_.size() - 1; }
    void clear();

    // Open addressing slot (linear probing from hash(term) modulo the power-of-two table size).
    // It carries the term's first eight bytes (little-endian, zero padded) and its length, so that
    // a lookup of a short term (most tokens) touches one cache line and never the term bytes.
    struct Slot {
        uint64_t prefix = 0;
        uint32_t length = 0;
        uint32_t id_plus_1 = 0;   // 0: empty
    };

    // The stored arrays: every term back to back, where each starts (size() + 1 entries), and
    // the lookup table.
    std::string_view chars() const { return {chars_.data(), chars_.size()}; }
    std::span<const uint64_t> starts() const { return starts_; }
    std::span<const Slot> slots() const { return slots_; }
    // A vocabulary from those arrays, read back from a file, with the same ids. Throws
    // std::invalid_argument unless the starts begin at 0, never decrease, end at chars.size(),
    // and no term repeats.
    static Vocabulary from_parts(StoredArray<char> chars, StoredArray<uint64_t> starts);
    // The same with a stored lookup table used as it lies instead of one built and checked here:
    // its size must be a power of two above size(), but its contents are not read. Whatever they
    // hold, every lookup stays in bounds and ends; a wrong table finds wrong ids or none, and a
    // repeated term goes unnoticed. The first intern() builds a table of its own.
    // With `deferred_source`, only the first and last start are checked here (O(1)); each term's
    // extent is checked by term() on every read, which throws std::invalid_argument naming that
    // source for a broken one. Otherwise every extent is checked here.
    static Vocabulary from_parts(StoredArray<char> chars, StoredArray<uint64_t> starts, StoredArray<Slot> stored_slots,
                                 const std::string* deferred_source = nullptr);

private:
    static constexpr size_t kNoSlot = SIZE_MAX;   // a full table (only a stored one can be)

    static void check_span(const StoredArray<char>& chars, const StoredArray<uint64_t>& starts);
    static void check_extents(const StoredArray<char>& chars, const StoredArray<uint64_t>& starts);
    [[noreturn]] void fail_extent(uint32_t id) const;
    uint32_t insert_new(std::string_view term, size_t slot);
    size_t slot_of(std::string_view term, uint64_t hash) const;
    bool matches(const Slot& slot, std::string_view term, uint64_t prefix) const;
    void grow();
    // A fresh table of `capacity` slots holding every term; throws std::invalid_argument at a
    // repeated term when `refuse_repeats`.
    void rebuild(size_t capacity, bool refuse_repeats);

    StoredArray<char> chars_;                                  // every term, back to back
    StoredArray<uint64_t> starts_{std::vector<uint64_t>{0}};   // starts_[id] .. starts_[id + 1] is term id
    StoredArray<Slot> slots_;
    // Set while the starts lie in a file whose extents term() checks; names that file's section.
    bool extents_unchecked_ = false;
    std::shared_ptr<const std::string> extent_source_;
};

static_assert(sizeof(Vocabulary::Slot) == 16, "a slot is stored as 16 bytes");

}  // namespace tarnwick
