#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/WeightTable.h"

namespace tarnwick {

// The documents of one subset, and the entries of terms at them, for a batch of queries over that
// subset: a term's entries in the subset are found once and kept for every later query of the
// batch (one weight table and one subset throughout), since the queries of a batch share their
// common terms and those terms list the most documents.
class SubsetListings {
public:
    // A term's entries at subset documents: their positions in the subset, ascending, and their
    // products (weight times idf).
    struct Listing {
        std::span<const uint32_t> positions;
        std::span<const double> products;
    };

    // Serves `subset` (ascending, unique, all below doc_n) from now on; keeps what it holds when the
    // subset is the one it serves already.
    void serve(std::span<const uint32_t> subset, size_t doc_n);
    // Serves no subset: the next serve builds its tables afresh, whatever its subset's address.
    void forget_subset() {
        subset_ = {};
        doc_n_ = 0;
    }
    // Call between queries: drops the kept listings once they hold more entries than the budget.
    // Handles from before the call are no longer valid afterwards.
    void end_query();

    // A handle to the listing of term `id` of `table` weighed by `idf`, found now or kept.
    size_t find(const WeightTable& table, uint32_t id, double idf);
    // The listing behind a handle; its spans stay valid until the next find or end_query.
    Listing at(size_t handle) const;
    // Whether the term behind a handle adds nothing (+-0.0) where it lists no document.
    bool adds_only_at_entries(size_t handle) const { return extents_[handle].adds_only_at_entries; }
    // What the term behind a handle adds where it lists no document, when the table has a single
    // document class (its absent value times idf).
    double unlisted(size_t handle) const { return extents_[handle].unlisted; }

    bool contains(uint32_t doc) const { return (member_bits_[doc / 64] >> (doc % 64) & 1) != 0; }
    // The position in the subset of a document it contains.
    uint32_t position_of(uint32_t doc) const;

private:
    struct Extent {
        size_t begin;
        size_t end;
        double idf;
        bool adds_only_at_entries;
        double unlisted;
    };
    void walk_entries(const WeightTable::TermView& view, double idf);
    void seek_members(const WeightTable::TermView& view, double idf);

    std::span<const uint32_t> subset_;
    size_t doc_n_ = 0;
    std::vector<uint64_t> member_bits_;
    std::vector<uint8_t> member_bytes_;      // 1 for a member, per document
    std::vector<uint32_t> members_before_;   // per word of member_bits_
    // Handle of each term's listing: open addressing (a power of two of slots, linear probing),
    // small enough to stay in cache where a node-based map costs a miss per lookup.
    struct Slot {
        uint32_t id_plus_1 = 0;   // 0: empty
        uint32_t handle = 0;
    };
    Slot* slot_of(uint32_t id);
    void remember(uint32_t id, uint32_t handle);
    void forget_all();
    std::vector<Slot> slots_ = std::vector<Slot>(64);
    size_t slots_used_ = 0;
    std::vector<Extent> extents_;
    std::vector<uint32_t> positions_;
    std::vector<double> products_;
};

}  // namespace tarnwick
