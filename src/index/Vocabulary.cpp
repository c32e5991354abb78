#include "index/Vocabulary.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnwick {

namespace {

uint64_t load_bytes(const char* p, size_t n) {
    uint64_t v = 0;
    if (n > 0) {  // an empty view may carry a null pointer
        std::memcpy(&v, p, n);
    }
    return v;
}

uint64_t prefix_of(std::string_view s) { return load_bytes(s.data(), std::min<size_t>(s.size(), 8)); }

__extension__ typedef unsigned __int128 uint128;

uint64_t mix(uint64_t a, uint64_t b) {
    const uint128 product = static_cast<uint128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

// A small multiply-mix hash: tokens are short, so eight bytes per step and one final mix.
uint64_t Vocabulary::hash(std::string_view s) {
    constexpr uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
    uint64_t h = k0 ^ (s.size() * k1);
    const char* p = s.data();
    size_t n = s.size();
    while (n >= 8) {
        h = mix(h ^ load_bytes(p, 8), k1);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        h = mix(h ^ load_bytes(p, n), k0);
    }
    return mix(h, k1 ^ 0x8ebc6af09c88c6e3ULL);
}

bool Vocabulary::matches(const Slot& slot, std::string_view term, uint64_t prefix) const {
    if (slot.prefix != prefix || slot.length != term.size()) {
        return false;
    }
    if (term.size() <= 8) {
        return true;
    }
    // A stored table may name any id: compare with the term as the starts give it.
    const uint32_t id = slot.id_plus_1 - 1;
    return id < size() && term.substr(8) == this->term(id).substr(std::min<size_t>(8, this->term(id).size()));
}

size_t Vocabulary::slot_of(std::string_view term, uint64_t hash) const {
    const size_t capacity = slots_.size();
    const size_t mask = capacity - 1;
    const uint64_t prefix = prefix_of(term);
    const Slot* slots = slots_.data();
    size_t slot = hash & mask;
    for (size_t probe = 0; probe < capacity; ++probe, slot = (slot + 1) & mask) {
        const Slot& entry = slots[slot];
        if (entry.id_plus_1 == 0 || matches(entry, term, prefix)) {
            return slot;
        }
    }
    return kNoSlot;
}

uint32_t Vocabulary::find(std::string_view term, uint64_t term_hash) const {
    if (slots_.empty()) {
        return npos;
    }
    const size_t slot = slot_of(term, term_hash);
    if (slot == kNoSlot) {
        return npos;
    }
    const uint32_t entry = slots_[slot].id_plus_1;
    return entry == 0 || entry - 1 >= size() ? npos : entry - 1;
}

uint32_t Vocabulary::intern(std::string_view term, uint64_t term_hash) {
    if (slots_.borrowed()) {
        rebuild(slots_.size(), false);   // a table of our own before the first change
    }
    if (extents_unchecked_) {
        // Terms are about to be added to a copy of the arrays: every extent must hold first.
        try {
            check_extents(chars_, starts_);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(*extent_source_ + ": " + e.what());
        }
        extents_unchecked_ = false;
    }
    if (slots_.empty()) {
        grow();
    }
    size_t slot = slot_of(term, term_hash);
    const Slot& entry = slots_[slot];
    if (entry.id_plus_1 != 0) {
        return entry.id_plus_1 - 1;
    }
    // The table grows only before a new term goes in, so that it depends on the terms and their
    // order alone, never on how often known terms were looked up (a build on several threads
    // looks them up in other numbers and must save the same table).
    if (2 * (size() + 1) > slots_.size()) {
        grow();
        slot = slot_of(term, term_hash);
    }
    return insert_new(term, slot);
}

uint32_t Vocabulary::insert_new(std::string_view term, size_t slot) {
    if (term.size() > UINT32_MAX) {
        throw std::length_error("a term exceeds 4 GiB");
    }
    if (size() >= npos - 1) {
        throw std::length_error("vocabulary exceeds 2^32 - 2 distinct terms");
    }
    const auto id = static_cast<uint32_t>(size());
    std::vector<char>& chars = chars_.owned();
    chars.insert(chars.end(), term.begin(), term.end());
    starts_.owned().push_back(chars.size());
    slots_.owned()[slot] = Slot{prefix_of(term), static_cast<uint32_t>(term.size()), id + 1};
    return id;
}

void Vocabulary::grow() { rebuild(slots_.empty() ? 1024 : slots_.size() * 2, false); }

void Vocabulary::rebuild(size_t capacity, bool refuse_repeats) {
    // The capacity intern() reaches for this many terms, so that a table built here is the one
    // the terms' interning built (a saved file reads back to the same bytes).
    while (capacity < 2 * size()) {
        capacity *= 2;
    }
    std::vector<Slot> fresh(capacity);
    const size_t mask = capacity - 1;
    // Hashes first, then inserts with the slot of a later term prefetched: the table is larger
    // than the caches, and overlapping its misses is most of the cost of a load's vocabulary.
    std::vector<uint64_t> hashes(size());
    for (uint32_t id = 0; id < size(); ++id) {
        hashes[id] = hash(term(id));
    }
    constexpr size_t kAhead = 16;
    for (uint32_t id = 0; id < size(); ++id) {
        if (id + kAhead < size()) {
            __builtin_prefetch(fresh.data() + (hashes[id + kAhead] & mask));
        }
        const std::string_view t = term(id);
        const uint64_t prefix = prefix_of(t);
        size_t slot = hashes[id] & mask;
        for (; fresh[slot].id_plus_1 != 0; slot = (slot + 1) & mask) {
            if (refuse_repeats && fresh[slot].prefix == prefix && term(fresh[slot].id_plus_1 - 1) == t) {
                throw std::invalid_argument("term " + std::to_string(id) + " repeats term " +
                                            std::to_string(fresh[slot].id_plus_1 - 1));
            }
        }
        fresh[slot] = Slot{prefix, static_cast<uint32_t>(t.size()), id + 1};
    }
    slots_ = std::move(fresh);
}

void Vocabulary::clear() {
    chars_ = {};
    starts_ = std::vector<uint64_t>{0};
    slots_ = {};
    extents_unchecked_ = false;
    extent_source_.reset();
}

void Vocabulary::fail_extent(uint32_t id) const {
    throw std::invalid_argument(*extent_source_ + ": term " + std::to_string(id) + " has a negative or over-long extent");
}

void Vocabulary::check_span(const StoredArray<char>& chars, const StoredArray<uint64_t>& starts) {
    if (starts.empty() || starts.front() != 0 || starts.back() != chars.size()) {
        throw std::invalid_argument("term starts do not span the " + std::to_string(chars.size()) + " term bytes");
    }
    if (starts.size() - 1 >= npos) {
        throw std::invalid_argument("more than 2^32 - 2 terms");
    }
}

void Vocabulary::check_extents(const StoredArray<char>& chars, const StoredArray<uint64_t>& starts) {
    check_span(chars, starts);
    for (size_t id = 0; id + 1 < starts.size(); ++id) {
        if (starts[id + 1] < starts[id] || starts[id + 1] - starts[id] > UINT32_MAX) {
            throw std::invalid_argument("term " + std::to_string(id) + " has a negative or over-long extent");
        }
    }
}

Vocabulary Vocabulary::from_parts(StoredArray<char> chars, StoredArray<uint64_t> starts) {
    check_extents(chars, starts);
    Vocabulary v;
    v.chars_ = std::move(chars);
    v.starts_ = std::move(starts);
    if (v.size() > 0) {   // an empty vocabulary has no table until its first term
        v.rebuild(1024, true);
    }
    return v;
}

Vocabulary Vocabulary::from_parts(StoredArray<char> chars, StoredArray<uint64_t> starts, StoredArray<Slot> stored_slots,
                                  const std::string* deferred_source) {
    if (deferred_source != nullptr) {
        check_span(chars, starts);
    } else {
        check_extents(chars, starts);
    }
    const size_t capacity = stored_slots.size();
    if (capacity <= starts.size() - 1 || (capacity & (capacity - 1)) != 0) {
        throw std::invalid_argument("lookup table of " + std::to_string(capacity) + " slots for " +
                                    std::to_string(starts.size() - 1) + " terms");
    }
    Vocabulary v;
    v.chars_ = std::move(chars);
    v.starts_ = std::move(starts);
    v.slots_ = std::move(stored_slots);
    if (deferred_source != nullptr) {
        v.extents_unchecked_ = true;
        v.extent_source_ = std::make_shared<const std::string>(*deferred_source);
    }
    return v;
}

}  // namespace tarnwick
