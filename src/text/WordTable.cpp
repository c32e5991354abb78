/*
 * Stores words that intern() has not met before and doubles its slot array, which intern() keeps
 * at most half full so that probing reaches an empty slot.
 */
#include "text/WordTable.h"

#include <stdexcept>

namespace tarnwick {

uint32_t WordTable::add(std::string_view word, Slot& entry, uint64_t prefix) {
    if (word.size() > UINT32_MAX || size() >= UINT32_MAX - 1) {
        throw std::length_error("a text analysis meets more than 2^32 - 2 distinct words or a word over 4 GiB");
    }
    const auto id = static_cast<uint32_t>(size());
    const uint64_t start = starts_.back();
    // The new word overwrites the old padding and fresh padding follows it: 5 bytes stored plus a
    // 3-byte word make 16.
    chars_.resize(start + word.size() + kPadding);
    std::memcpy(chars_.data() + start, word.data(), word.size());
    starts_.push_back(start + word.size());
    entry = Slot{prefix, static_cast<uint32_t>(word.size()), id + 1};
    return id;
}

void WordTable::grow() {
    // The capacity stays a power of two, which masking the hash with capacity - 1 relies on.
    const size_t capacity = slots_.empty() ? 64 : 2 * slots_.size();
    std::vector<Slot> fresh(capacity);
    const size_t mask = capacity - 1;
    for (const Slot& old : slots_) {
        if (old.id_plus_1 == 0) {
            continue;
        }
        const std::string_view w = word(old.id_plus_1 - 1);
        size_t slot = hash(w.data(), w.size(), old.prefix) & mask;
        while (fresh[slot].id_plus_1 != 0) {
            slot = (slot + 1) & mask;
        }
        fresh[slot] = old;
    }
    slots_ = std::move(fresh);
}

}  // namespace tarnwick
