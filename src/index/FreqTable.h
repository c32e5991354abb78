#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/PageArray.h"
#include "index/SpareMappings.h"
#include "index/StoredArray.h"

namespace tarnwick {

// Per-document term counts, stored term-major: for every term id, the ascending ids of the
// documents that hold it as a key, with the counts alongside. This is the inverted index that the
// weight tables of the models share, and the compact form of a `freq` table
// (list, per document, of term -> count).
class FreqTable {
public:
    // Doc-major input: document d holds (term_ids[j], counts[j]) for doc_offsets[d] <= j <
    // doc_offsets[d + 1]; a term appears at most once per document.
    struct DocMajor {
        std::vector<uint64_t> doc_offsets{0};
        std::vector<uint32_t> term_ids;
        std::vector<uint32_t> counts;

        size_t doc_count() const { return doc_offsets.size() - 1; }
        void end_document() { doc_offsets.push_back(term_ids.size()); }
    };

    FreqTable() = default;
    // `id_bound` must exceed every term id of `input`. `postings_per_term`, when the caller
    // already knows it, saves a counting pass.
    FreqTable(const DocMajor& input, size_t id_bound, std::span<const uint32_t> postings_per_term = {});

    // The table of consecutive blocks of documents (block b's documents follow block b - 1's), each
    // block's postings in the ids of the whole table, inverted on `workers` threads; equal to the
    // table of the blocks joined into one input. postings_per_block[b][id] is the number of
    // postings of term `id` in block b (id_bound entries each).
    static FreqTable from_blocks(std::span<const DocMajor* const> blocks,
                                 std::span<const std::vector<uint32_t>> postings_per_block, size_t id_bound,
                                 unsigned workers);

    // One block of consecutive documents (a chunk of a corpus counted chunk by chunk), inverted on
    // its own: for each term it holds, in ascending id order, the block's documents holding it
    // (ascending, numbered from 0 within the block) with their counts. About 5 bytes per posting,
    // as the table itself, and its posting arrays can be handed back front first.
    struct CompactBlock {
        size_t doc_count = 0;
        std::vector<uint32_t> terms;    // ascending
        std::vector<uint32_t> starts;   // terms.size() + 1 entries: terms[i]'s postings are [starts[i], starts[i + 1])
        PageArray<uint32_t> docs;
        PageArray<uint8_t> small_counts;   // kCountEscape: the count is in large_counts
        std::vector<std::pair<uint32_t, uint32_t>> large_counts;   // (posting, count), ascending

        // The block of `input`. `scratch` holds a 0 for every term id of input, and is left so.
        // Throws std::length_error when input holds 2^32 postings or more.
        static CompactBlock of(const DocMajor& input, std::vector<uint32_t>& scratch);
        size_t posting_count() const { return starts.empty() ? 0 : starts.back(); }
    };
    // The table of `blocks` one after the other (block b's documents follow block b - 1's), after
    // the first `leading_docs` documents of `leading` when given (an existing table the blocks are
    // appended to, its ids the table's). A block's term id i is the table's table_id[i] (i itself
    // when table_id is empty), below id_bound; block_postings[i] gives the postings of block id i
    // over all blocks. Laid out in runs of terms, each block's posting arrays handed back as the
    // run passes them, so that the blocks and the table are never held whole at once. Equal to
    // the table of leading's documents and the blocks joined into one input. Throws
    // std::invalid_argument when leading's terms reach past id_bound.
    static FreqTable from_compact_blocks(std::vector<CompactBlock>& blocks, std::span<const uint32_t> block_postings,
                                         std::span<const uint32_t> table_id, size_t id_bound,
                                         const FreqTable* leading = nullptr, size_t leading_docs = 0);

    size_t doc_count() const { return doc_count_; }
    size_t posting_count() const { return docs_.size(); }
    size_t id_bound() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

    std::span<const uint32_t> docs_of(uint32_t id) const {
        require_list(id);
        return {docs_.data() + begin(id), size_of(id)};
    }
    // Index of the first posting of `id` among all postings (ids in ascending order).
    uint64_t first_posting(uint32_t id) const { return begin(id); }

    // The count of posting j of term `id` (j below docs_of(id).size()).
    uint32_t count_of(uint32_t id, size_t j) const;

    // f(j, count) for every posting j < end of term `id` whose count is not 1, in order; `end` at
    // most docs_of(id).size(). Most counts are 1: those cost a byte compare each.
    template <class F>
    void for_each_count_not_one(uint32_t id, size_t end, F&& f) const {
        const uint8_t* small = small_counts_.data() + begin(id);
        for (size_t j = 0; j < end; ++j) {
            if (small[j] != 1) {
                f(j, small[j] != kCountEscape ? uint32_t{small[j]} : count_of(id, j));
            }
        }
    }

    // Postings in [first, end) (indices among all postings) whose count is not 1.
    uint64_t count_not_one(uint64_t first, uint64_t end) const;
    // One bit per posting, in posting order (bit p % 64 of word p / 64), set where the count is not 1.
    std::vector<uint64_t> count_not_one_bits() const;
    // f(p, document, count) for every posting p in [first, end) (indices among all postings, of
    // any terms) whose count is not 1, in order. Reads the counts eight at a time: most are 1, and
    // a test per posting would mispredict on every fourth or so.
    template <class F>
    void for_each_posting_count_not_one(uint64_t first, uint64_t end, F&& f) const {
        if (deferred_.active()) {
            check_all_lists();
        }
        const uint8_t* small = small_counts_.data();
        const uint32_t* docs = docs_.data();
        auto large = std::lower_bound(large_counts_.begin(), large_counts_.end(), std::pair<uint64_t, uint32_t>(first, 0));
        const auto visit = [&](uint64_t p) {
            uint32_t count = small[p];
            if (count == kCountEscape) {
                while (large->first < p) {
                    ++large;
                }
                count = large->second;
            }
            f(p, docs[p], count);
        };
        uint64_t p = first;
        if constexpr (std::endian::native == std::endian::little) {
            for (; p < end && p % 8 != 0; ++p) {
                if (small[p] != 1) {
                    visit(p);
                }
            }
            constexpr uint64_t kOnes = 0x0101010101010101;
            constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
            for (; p + 8 <= end; p += 8) {
                uint64_t word = 0;
                std::memcpy(&word, small + p, sizeof(word));
                const uint64_t x = word ^ kOnes;   // a zero byte where the count is 1
                uint64_t high = (((x & kLow7) + kLow7) | x) & ~kLow7;   // top bit of each nonzero byte
                for (; high != 0; high &= high - 1) {
                    visit(p + static_cast<uint64_t>(std::countr_zero(high)) / 8);
                }
            }
        }
        for (; p < end; ++p) {
            if (small[p] != 1) {
                visit(p);
            }
        }
    }

    // Documents listed for `id` that lie below `doc_limit` (docs are ascending).
    std::span<const uint32_t> docs_below(uint32_t id, size_t doc_limit) const;

    // Back to doc-major order (terms of a document in ascending id order).
    DocMajor to_doc_major() const;

    // Marks a document of `kept` that leaves the table made by spliced().
    static constexpr uint32_t kDropped = UINT32_MAX;
    // The table of a changed document list: document d of `kept` becomes kept_position[d] (or
    // leaves, kDropped), document a of `added` becomes added_position[a]. Both position maps
    // ascend over the documents they keep, the new ids are distinct and below `doc_count`, and
    // `id_bound` covers the ids of both tables. Each term's postings come out in ascending new
    // order, with their counts; one pass over the postings of both tables. Consecutive lists that
    // the change leaves alone (no added posting, every document keeping its id) are copied in one
    // piece, and the new arrays are never filled before they are written (FreshArray).
    // With `spares`, the new arrays take kept mappings that fit, and go back there when freed.
    static FreqTable spliced(const FreqTable& kept, std::span<const uint32_t> kept_position, const FreqTable& added,
                             std::span<const uint32_t> added_position, size_t doc_count, size_t id_bound,
                             const SharedSpareMappings& spares = nullptr);
    // Makes the memory of this table's large arrays go to `spares` once no one holds the table
    // (nor a copy of its arrays) any more, for a later spliced() to write into.
    void return_memory_to(const SharedSpareMappings& spares) const;

    // The stored arrays, as a file writes them (every list decoded and checked first).
    struct PartsView {
        size_t doc_count = 0;
        std::span<const uint64_t> offsets;
        std::span<const uint32_t> docs;
        std::span<const uint8_t> small_counts;
        std::span<const std::pair<uint64_t, uint32_t>> large_counts;
    };
    PartsView parts() const {
        check_all_lists();
        return {doc_count_, offsets_, docs_, small_counts_, large_counts_};
    }
    // The lists in their packed form (PostingBlocks.h), back to back in term order: term id's
    // blocks are blocks[byte_starts[id] .. byte_starts[id + 1]).
    struct Packed {
        std::vector<uint64_t> byte_starts;
        std::vector<uint8_t> blocks;
    };
    Packed packed() const;
    // A table from arrays read back from a file. Throws std::invalid_argument, naming the broken
    // rule, unless they form a table every method can read: offsets start at 0, never decrease and
    // end at the posting count; each term's documents ascend strictly below doc_count; every
    // escaped small count has exactly one large count, in ascending posting order.
    // With `deferred_source`, the rules of each term's list (its offsets, its documents, its
    // escaped counts) are checked on the list's first use instead, and a broken list throws
    // std::invalid_argument naming that source from whichever call uses it; the rest is checked here.
    static FreqTable from_parts(size_t doc_count, StoredArray<uint64_t> offsets, StoredArray<uint32_t> docs,
                                StoredArray<uint8_t> small_counts,
                                std::vector<std::pair<uint64_t, uint32_t>> large_counts,
                                const std::string* deferred_source = nullptr);
    // A table from lists read back from a file in their packed form: `offsets` as for
    // from_parts, `byte_starts` (as many) the extent of each term's blocks in `blocks`, which
    // `owner` keeps alive. Throws std::invalid_argument as from_parts does, or naming the broken
    // block. Without `deferred_source` every list is decoded and checked here; with it, each list
    // is decoded into arrays of the table's own on its first use and checked then (the arrays are
    // reserved here, their pages untouched until a list is decoded into them).
    static FreqTable from_packed(size_t doc_count, StoredArray<uint64_t> offsets, StoredArray<uint64_t> byte_starts,
                                 std::span<const uint8_t> blocks, std::shared_ptr<const void> owner,
                                 std::vector<std::pair<uint64_t, uint32_t>> large_counts,
                                 const std::string* deferred_source = nullptr);
    // Checks now every list whose check was deferred; throws as a use of a broken list would.
    void check_all_lists() const;

private:
    // Lists still in their packed form, decoded one by one on first use into `docs` and `small`
    // (the arrays docs_ and small_counts_ of every copy of the table lie in).
    struct PackedLists {
        StoredArray<uint64_t> byte_starts;
        std::span<const uint8_t> blocks;
        std::shared_ptr<const void> owner;
        std::unique_ptr<uint32_t[]> docs;
        std::unique_ptr<uint8_t[]> small;
    };

    // The empty string when the list of term `id` keeps the table's rules, else the broken rule.
    std::string list_fault(size_t id) const;
    // keep_as_checked over what list_fault reads of term `id`, before it reads it.
    void keep_list_as_checked(size_t id) const;
    // Decodes the packed list of term `id` in place; the empty string, or the broken rule.
    std::string unpack_list(size_t id) const;
    void require_list(uint32_t id) const {
        if (deferred_.active() && id < id_bound()) {
            deferred_.require(id, [this](size_t list) {
                keep_list_as_checked(list);
                return list_fault(list);
            });
        }
    }
    size_t begin(uint32_t id) const { return id < id_bound() ? offsets_[id] : 0; }
    size_t size_of(uint32_t id) const { return id < id_bound() ? offsets_[id + 1] - offsets_[id] : 0; }

    // Counts take one byte: almost all are small. kCountEscape marks a count kept in large_.
    static constexpr uint8_t kCountEscape = 255;

    size_t doc_count_ = 0;
    StoredArray<uint64_t> offsets_;   // offsets_[id] .. offsets_[id + 1]: postings of term id
    StoredArray<uint32_t> docs_;
    StoredArray<uint8_t> small_counts_;
    std::vector<std::pair<uint64_t, uint32_t>> large_counts_;   // (posting, count), ascending
    std::shared_ptr<PackedLists> packed_;   // set while lists wait to be decoded
    DeferredListChecks deferred_;
};

using SharedFreqTable = std::shared_ptr<const FreqTable>;

}  // namespace tarnwick
