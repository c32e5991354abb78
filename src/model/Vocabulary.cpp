/*
 * Gives terms dense ids in order of first appearance and finds them again through a hash table
 * with linear probing. A lookup hashes the bytes, starts at the low bits of the hash and walks to
 * a match or an empty slot. New terms are appended to one character buffer, while the slots hold
 * only id + 1 and are rebuilt from the stored terms on growth.
 */
#include "model/Vocabulary.h"

#include <cstring>
#include <stdexcept>

namespace {

uint64_t load_bytes(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A small multiply-mix hash: tokens are short, so eight bytes per step and one final mix.
uint64_t hash_bytes(std::string_view s) {
    constexpr uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
    // The length goes into the seed because load_bytes pads a short tail with zeros: without it
    // "a" and "a\0" would hash alike.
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

}  // namespace

// Needs a power-of-two table with at least one empty slot, or the mask skips slots and an
// unsuccessful search does not end.
size_t Vocabulary::slot_of(std::string_view term, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = slots_[slot];
        if (entry == 0) {
            return slot;
        }
        const uint32_t id = entry - 1;
        if (hashes_[id] == tag && this->term(id) == term) {
            return slot;
        }
    }
}

uint32_t Vocabulary::find(std::string_view term) const {
    if (slots_.empty()) {
        return npos;
    }
    const uint32_t entry = slots_[slot_of(term, hash_bytes(term))];
    return entry == 0 ? npos : entry - 1;
}

uint32_t Vocabulary::intern(std::string_view term) {
    // Growth comes before the search because it moves entries, and it keeps the table at most half
    // full: 1024 slots take 512 terms, and with 512 stored the next call doubles them.
    if (2 * (size() + 1) > slots_.size()) {
        grow();
    }
    const uint64_t hash = hash_bytes(term);
    const size_t slot = slot_of(term, hash);
    if (slots_[slot] != 0) {
        return slots_[slot] - 1;
    }
    return insert_new(term, hash, slot);
}

uint32_t Vocabulary::insert_new(std::string_view term, uint64_t hash, size_t slot) {
    if (size() >= npos - 1) {
        throw std::length_error("vocabulary exceeds 2^32 - 2 distinct terms");
    }
    const auto id = static_cast<uint32_t>(size());
    chars_.append(term.data(), term.size());
    starts_.push_back(chars_.size());
    hashes_.push_back(static_cast<uint32_t>(hash >> 32));
    slots_[slot] = id + 1;
    return id;
}

void Vocabulary::grow() {
    const size_t capacity = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (uint32_t id = 0; id < size(); ++id) {
        size_t slot = hash_bytes(term(id)) & mask;
        while (slots_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots_[slot] = id + 1;
    }
}

void Vocabulary::clear() {
    chars_.clear();
    // The leading 0 must stay, since size() subtracts one from the length of starts_.
    starts_.assign(1, 0);
    hashes_.clear();
    slots_.clear();
}
