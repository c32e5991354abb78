#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Interns term strings (raw bytes, compared byte for byte) as dense 32-bit ids, so that every
// term-keyed table of a model can be a plain array indexed by id.
class Vocabulary {
public:
    static constexpr uint32_t npos = UINT32_MAX;

    // Returns the id of `term`, adding it when it is new.
    uint32_t intern(std::string_view term);
    // Returns the id of `term`, or npos when it was never interned.
    uint32_t find(std::string_view term) const;

    // The view is invalidated by the next intern() call.
    std::string_view term(uint32_t id) const {
        return {chars_.data() + starts_[id], static_cast<size_t>(starts_[id + 1] - starts_[id])};
    }
    size_t size() const { return starts_.size() - 1; }
    void clear();

private:
    uint32_t insert_new(std::string_view term, uint64_t hash, size_t slot);
    size_t slot_of(std::string_view term, uint64_t hash) const;
    void grow();

    std::string chars_;                      // every term, back to back
    std::vector<uint64_t> starts_{0};        // starts_[id] .. starts_[id + 1] is term id
    std::vector<uint32_t> hashes_;           // high bits of each term's hash, for cheap rejects
    std::vector<uint32_t> slots_;            // open addressing: id + 1, 0 for an empty slot
};
