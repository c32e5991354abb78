#include "index/SubsetListings.h"

#include <algorithm>
#include <bit>

#include "index/CpuClones.h"
#include "index/Gallop.h"

namespace tarnwick {

namespace {

// Walking a term's entries costs a membership test each; seeking the subset's documents in its
// list costs a gallop each, many times as much: the list is walked unless it is this many times
// longer than the subset.
constexpr size_t kWalkPerMember = 24;
// Entries the kept listings may hold between queries (12 bytes each).
constexpr size_t kKeptEntries = size_t{2} << 20;

// The first position at or past `from` whose value is not below `target` (`list` ascending),
// starting at where `density` entries per value would put it: in a long list whose values spread
// evenly, that is a few entries off, where doubling steps from `from` would read through the gap.
size_t seek_from_guess(std::span<const uint32_t> list, size_t from, uint32_t target, double density) {
    if (from >= list.size() || list[from] >= target) {
        return from;
    }
    const auto ahead = static_cast<size_t>(static_cast<double>(target - list[from]) * density);
    const size_t guess = std::min(from + 1 + ahead, list.size() - 1);
    if (list[guess] < target) {
        return gallop(list, guess, target);
    }
    // list[from] < target <= list[guess]: double back from the guess, then search the last step.
    size_t high = guess;
    size_t step = 1;
    while (high - from > step && list[high - step] >= target) {
        high -= step;
        step *= 2;
    }
    const size_t low = high - std::min(step, high - from);   // list[low] < target
    return static_cast<size_t>(std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                                list.begin() + static_cast<std::ptrdiff_t>(high), target) -
                               list.begin());
}

}  // namespace

// These count member bits (and weight ranks) a word at a time: a popcnt copy, see CpuClones.h.
TARNWICK_POPCNT_CLONES void SubsetListings::serve(std::span<const uint32_t> subset, size_t doc_n) {
    if (subset.data() == subset_.data() && subset.size() == subset_.size() && doc_n == doc_n_) {
        return;
    }
    if (member_bytes_.size() != doc_n) {
        member_bytes_.assign(doc_n, 0);
    } else {
        // Clears the flags of the last subset, found in its bits (its own span may be gone).
        for (size_t w = 0; w < member_bits_.size(); ++w) {
            for (uint64_t word = member_bits_[w]; word != 0; word &= word - 1) {
                member_bytes_[w * 64 + static_cast<size_t>(std::countr_zero(word))] = 0;
            }
        }
    }
    subset_ = subset;
    doc_n_ = doc_n;
    for (const uint32_t d : subset) {
        member_bytes_[d] = 1;
    }
    member_bits_.assign((doc_n + 63) / 64, 0);
    for (const uint32_t d : subset) {
        member_bits_[d / 64] |= uint64_t{1} << (d % 64);
    }
    members_before_.resize(member_bits_.size());
    uint32_t before = 0;
    for (size_t w = 0; w < member_bits_.size(); ++w) {
        members_before_[w] = before;
        before += static_cast<uint32_t>(std::popcount(member_bits_[w]));
    }
    forget_all();
}

void SubsetListings::end_query() {
    if (positions_.size() > kKeptEntries) {
        forget_all();
    }
}

void SubsetListings::forget_all() {
    slots_.assign(64, Slot{});
    slots_used_ = 0;
    extents_.clear();
    positions_.clear();
    products_.clear();
}

SubsetListings::Slot* SubsetListings::slot_of(uint32_t id) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = (size_t{id} * 0x9E3779B97F4A7C15ull >> 20) & mask;; at = (at + 1) & mask) {
        if (slots_[at].id_plus_1 == id + 1 || slots_[at].id_plus_1 == 0) {
            return &slots_[at];
        }
    }
}

void SubsetListings::remember(uint32_t id, uint32_t handle) {
    Slot* slot = slot_of(id);
    if (slot->id_plus_1 == 0) {
        if (2 * (slots_used_ + 1) > slots_.size()) {
            // Keep at most half the slots used: rehash into twice as many.
            std::vector<Slot> old(2 * slots_.size());
            old.swap(slots_);
            for (const Slot& s : old) {
                if (s.id_plus_1 != 0) {
                    *slot_of(s.id_plus_1 - 1) = s;
                }
            }
            slot = slot_of(id);
        }
        ++slots_used_;
    }
    *slot = {id + 1, handle};
}

TARNWICK_POPCNT_CLONES uint32_t SubsetListings::position_of(uint32_t doc) const {
    const uint64_t below = (uint64_t{1} << (doc % 64)) - 1;
    return members_before_[doc / 64] + static_cast<uint32_t>(std::popcount(member_bits_[doc / 64] & below));
}

size_t SubsetListings::find(const WeightTable& table, uint32_t id, double idf) {
    if (const Slot* kept = slot_of(id); kept->id_plus_1 != 0 && extents_[kept->handle].idf == idf) {
        return kept->handle;
    }
    const WeightTable::TermView view = table.view(id);
    const size_t begin = positions_.size();
    if (view.docs.size() <= kWalkPerMember * subset_.size()) {
        walk_entries(view, idf);
    } else {
        seek_members(view, idf);
    }
    const double unlisted = view.absent.empty() ? 0.0 : view.absent[0] * idf;
    extents_.push_back({begin, positions_.size(), idf, view.adds_only_at_entries(idf), unlisted});
    remember(id, static_cast<uint32_t>(extents_.size() - 1));
    return extents_.size() - 1;
}

SubsetListings::Listing SubsetListings::at(size_t handle) const {
    const Extent e = extents_[handle];
    return {std::span<const uint32_t>(positions_).subspan(e.begin, e.end - e.begin),
            std::span<const double>(products_).subspan(e.begin, e.end - e.begin)};
}

TARNWICK_POPCNT_CLONES void SubsetListings::walk_entries(const WeightTable::TermView& view, double idf) {
    WeightOverrides::RunningRank rank;
    const std::span<const uint32_t> docs = view.docs;
    // Entries past the documents (the list is ascending) are no members.
    const size_t end = docs.empty() || docs.back() < doc_n_
                           ? docs.size()
                           : static_cast<size_t>(std::lower_bound(docs.begin(), docs.end(), doc_n_) - docs.begin());
    const auto take = [&](size_t j) {
        if (contains(docs[j])) {
            positions_.push_back(position_of(docs[j]));
            products_.push_back(view.weight(j, rank) * idf);
        }
    };
    // Few entries are members: sixteen are tested at a time by their flag bytes, with one branch,
    // and only the members of a block that holds any are taken.
    const uint8_t* flags = member_bytes_.data();
    const uint32_t* list = docs.data();
    size_t j = 0;
    for (; j + 16 <= end; j += 16) {
        __builtin_prefetch(list + std::min(j + 512, end - 1));
        unsigned found = 0;
        for (size_t k = 0; k < 16; ++k) {
            found |= unsigned{flags[list[j + k]]} << k;
        }
        for (; found != 0; found &= found - 1) {
            const size_t k = j + static_cast<size_t>(std::countr_zero(found));
            positions_.push_back(position_of(docs[k]));
            products_.push_back(view.weight(k, rank) * idf);
        }
    }
    for (; j < end; ++j) {
        take(j);
    }
}

TARNWICK_POPCNT_CLONES void SubsetListings::seek_members(const WeightTable::TermView& view, double idf) {
    WeightOverrides::RunningRank rank;
    const std::span<const uint32_t> docs = view.docs;
    if (docs.empty()) {
        return;
    }
    // Entries per document, to guess where the next member would sit in the list.
    const double density = static_cast<double>(docs.size()) / (static_cast<double>(docs.back()) + 1.0);
    size_t j = 0;
    for (size_t i = 0; i < subset_.size() && j < docs.size(); ++i) {
        j = seek_from_guess(docs, j, subset_[i], density);
        if (j < docs.size() && docs[j] == subset_[i]) {
            positions_.push_back(static_cast<uint32_t>(i));
            products_.push_back(view.weight(j, rank) * idf);
        }
    }
}

}  // namespace tarnwick
