#include "index/FreqTable.h"

#include "index/CpuClones.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/FreshArray.h"
#include "index/Interrupt.h"
#include "index/Parallel.h"
#include "index/PostingBlocks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarnwick {

namespace {

// Whether every term's documents ascend strictly below doc_count and the escaped counts number
// `large_count`, in whole-array passes that vectorize: most terms list a handful of documents,
// so a loop per term would cost more in overhead than in reading.
bool all_lists_keep_rules(std::span<const uint64_t> offsets, std::span<const uint32_t> docs,
                          std::span<const uint8_t> small, size_t doc_count, size_t large_count, uint8_t escape) {
    // doc_count never exceeds 2^32 - 2 (a checked count); 32-bit compares vectorize twice as wide.
    const auto limit = static_cast<uint32_t>(std::min<size_t>(doc_count, UINT32_MAX));
    // Posting 0 gets its range check here because the loop below looks back at j - 1 and so starts
    // at 1.
    uint32_t out_of_range = docs.empty() || docs[0] < limit ? 0u : 1u;
    size_t falls = 0;   // positions whose document does not exceed the one before
    constexpr size_t kPiece = size_t{1} << 14;   // postings between interrupt checks
    for (size_t from = 1; from < docs.size(); from += kPiece) {
        check_interrupt();
        const size_t to = std::min(docs.size(), from + kPiece);
        for (size_t j = from; j < to; ++j) {   // one pass: the postings are read from memory once
            out_of_range |= docs[j] >= limit ? 1u : 0u;
            falls += docs[j] <= docs[j - 1] ? 1 : 0;
        }
    }
    // Falls are legal only where a new term begins. Offsets {0, 2, 4} with documents {1, 5, 0, 3}
    // have one fall, at position 2, which is also a term start, so the totals agree. With {5, 1,
    // 0, 3} there are two falls against one allowed. Empty terms are skipped, so a start they
    // share with the next term is counted once.
    size_t falls_at_starts = 0;   // allowed: the first posting of a term
    for (size_t id = 0; id + 1 < offsets.size(); ++id) {
        const uint64_t start = offsets[id];
        if (start > 0 && start < offsets[id + 1]) {
            falls_at_starts += docs[start] <= docs[start - 1] ? 1 : 0;
        }
    }
    size_t escaped = 0;
    for (uint8_t c : small) {
        escaped += c == escape ? 1 : 0;
    }
    // Comparing totals is enough for the escapes because from_parts has already checked that the
    // large counts sit at distinct, escaped positions.
    return out_of_range == 0 && falls == falls_at_starts && escaped == large_count;
}

// memcpy, but a long copy is written past the caches: the new table is far larger than they
// are, so caching what is written only costs a read of every destination line first, and
// evicts what the rest of the change reads. Those stores are ordered by a fence before the table
// is handed on (finish_copies_past_caches).
void copy_past_caches(void* to, const void* from, size_t bytes) {
#if defined(__SSE2__)
    constexpr size_t kPastCachesFrom = size_t{64} << 10;
    if (bytes >= kPastCachesFrom) {
        auto* d = static_cast<char*>(to);
        const auto* s = static_cast<const char*>(from);
        const size_t head = (16 - reinterpret_cast<uintptr_t>(d) % 16) % 16;
        std::memcpy(d, s, head);
        d += head;
        s += head;
        bytes -= head;
        for (; bytes >= 64; bytes -= 64, d += 64, s += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
        }
        std::memcpy(d, s, bytes);
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

void finish_copies_past_caches() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The kept postings [first, stop) of one list, written from `o` on under their new ids, without
// escaped counts among them: each posting is written and the end moves past the kept ones only
// (no branch to mispredict on the documents that leave). Returns the end. Restrict pointers: the
// byte stores could otherwise alias every value, which would then be reloaded per posting.
// A document d stays when its bit in `leaves` is clear, and becomes d + moved (modular).
size_t remap_shifted(const uint32_t* __restrict docs, const uint8_t* __restrict small, size_t first, size_t stop,
                     const uint64_t* __restrict leaves, uint32_t moved, uint32_t* __restrict to_docs,
                     uint8_t* __restrict to_small, size_t o) {
    for (size_t i = first; i < stop; ++i) {
        const uint32_t d = docs[i];
        to_docs[o] = d + moved;
        to_small[o] = small[i];
        o += ((leaves[d / 64] >> (d % 64)) & 1) ^ 1;
    }
    return o;
}

// As remap_shifted, document d becoming position[d], or leaving when that is `dropped`.
size_t remap_positioned(const uint32_t* __restrict docs, const uint8_t* __restrict small, size_t first, size_t stop,
                        const uint32_t* __restrict position, uint32_t dropped, uint32_t* __restrict to_docs,
                        uint8_t* __restrict to_small, size_t o) {
    for (size_t i = first; i < stop; ++i) {
        const uint32_t to = position[docs[i]];
        to_docs[o] = to;
        to_small[o] = small[i];
        o += to != dropped ? 1 : 0;
    }
    return o;
}

}  // namespace

// Turns document-major input into term-major lists. If document 0 holds terms 0 and 1 and document
// 1 holds term 1, the offsets become {0, 1, 3} and the documents {0, 0, 1}. A postings_per_term of
// length id_bound is taken as a ready tally and must agree with input.term_ids, since the arrays
// are sized from the input but written at positions derived from the tally.
FreqTable::FreqTable(const DocMajor& input, size_t id_bound, std::span<const uint32_t> postings_per_term)
    : doc_count_(input.doc_count()) {
    // Counting sort by term id; walking documents in order keeps each term's docs ascending.
    std::vector<uint64_t>& offsets = offsets_.owned();
    offsets.assign(id_bound + 1, 0);
    if (postings_per_term.size() == id_bound) {
        std::copy(postings_per_term.begin(), postings_per_term.end(), offsets.begin() + 1);
    } else {
        for (uint32_t id : input.term_ids) {
            ++offsets[id + 1];
        }
    }
    // Tallies were stored one slot up, at id + 1, so this running sum leaves each term's start at
    // id and the total at the end.
    for (size_t id = 0; id < id_bound; ++id) {
        offsets[id + 1] += offsets[id];
    }
    // From the C library's heap (unlike from_blocks's arrays): one thread gains nothing from
    // pages that come as they are written, and a fresh mapping would not reuse the memory that
    // counting and analysis have just freed (GCIDE from raw text: a peak of 168 MiB, not 141).
    std::vector<uint32_t>& docs = docs_.owned();
    std::vector<uint8_t>& small_counts = small_counts_.owned();
    docs.resize(input.term_ids.size());
    small_counts.resize(input.term_ids.size());
    // Write cursors are a separate copy, because offsets must keep the starts while the cursors
    // advance.
    std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t d = 0; d < doc_count_; ++d) {
        check_interrupt();
        for (uint64_t j = input.doc_offsets[d]; j < input.doc_offsets[d + 1]; ++j) {
            const uint64_t at = next[input.term_ids[j]]++;
            docs[at] = static_cast<uint32_t>(d);
            const uint32_t count = input.counts[j];
            if (count < kCountEscape) {
                small_counts[at] = static_cast<uint8_t>(count);
            } else {
                small_counts[at] = kCountEscape;
                large_counts_.emplace_back(at, count);
            }
        }
    }
    // Documents drive the loop above, so escaped positions jump between terms. count_of searches
    // this list by bisection and needs it sorted.
    std::sort(large_counts_.begin(), large_counts_.end());
}

FreqTable FreqTable::from_blocks(std::span<const DocMajor* const> blocks,
                                 std::span<const std::vector<uint32_t>> postings_per_block, size_t id_bound,
                                 unsigned workers) {
    FreqTable out;
    std::vector<uint64_t>& offsets = out.offsets_.owned();
    offsets.assign(id_bound + 1, 0);
    for (const std::vector<uint32_t>& counts : postings_per_block) {
        for (size_t id = 0; id < id_bound; ++id) {
            offsets[id + 1] += counts[id];
        }
    }
    for (size_t id = 0; id < id_bound; ++id) {
        offsets[id + 1] += offsets[id];
    }
    // Each block writes its postings of a term after those of the blocks before it, so every
    // term's documents ascend, and the blocks never write to the same place.
    std::vector<std::vector<uint64_t>> next(blocks.size());
    std::vector<size_t> first_doc(blocks.size(), 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (b == 0) {
            next[b].assign(offsets.begin(), offsets.end() - 1);
        } else {
            next[b] = next[b - 1];
            for (size_t id = 0; id < id_bound; ++id) {
                next[b][id] += postings_per_block[b - 1][id];
            }
            first_doc[b] = first_doc[b - 1] + blocks[b - 1]->doc_count();
        }
    }
    out.doc_count_ = blocks.empty() ? 0 : first_doc.back() + blocks.back()->doc_count();
    // Every posting is written by one of the workers: no fill first, and the pages come as
    // each worker first writes to them (FreshArray).
    const size_t posting_n = offsets.back();
    FreshArray<uint32_t> fresh_docs(posting_n);
    FreshArray<uint8_t> fresh_small(posting_n);
    uint32_t* const docs = fresh_docs.data();
    uint8_t* const small_counts = fresh_small.data();
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> large(blocks.size());
    parallel_for(blocks.size(), workers, [&](size_t b, unsigned) {
        const DocMajor& input = *blocks[b];
        std::vector<uint64_t>& at_of = next[b];
        for (size_t d = 0; d < input.doc_count(); ++d) {
            if (d % 4096 == 0) {
                check_interrupt();
            }
            const auto doc = static_cast<uint32_t>(first_doc[b] + d);
            for (uint64_t j = input.doc_offsets[d]; j < input.doc_offsets[d + 1]; ++j) {
                const uint64_t at = at_of[input.term_ids[j]]++;
                docs[at] = doc;
                const uint32_t count = input.counts[j];
                if (count < kCountEscape) {
                    small_counts[at] = static_cast<uint8_t>(count);
                } else {
                    small_counts[at] = kCountEscape;
                    large[b].emplace_back(at, count);
                }
            }
        }
    });
    out.docs_ = std::move(fresh_docs).finish(posting_n);
    out.small_counts_ = std::move(fresh_small).finish(posting_n);
    for (std::vector<std::pair<uint64_t, uint32_t>>& part : large) {
        out.large_counts_.insert(out.large_counts_.end(), part.begin(), part.end());
    }
    std::sort(out.large_counts_.begin(), out.large_counts_.end());
    return out;
}

FreqTable::CompactBlock FreqTable::CompactBlock::of(const DocMajor& input, std::vector<uint32_t>& scratch) {
    if (input.term_ids.size() >= UINT32_MAX) {
        throw std::length_error("a chunk holds at most " + std::to_string(UINT32_MAX - 1) + " postings, not " +
                                std::to_string(input.term_ids.size()));
    }
    CompactBlock out;
    out.doc_count = input.doc_count();
    // Counting sort by term id: scratch first counts each term's postings, then is its cursor.
    for (const uint32_t id : input.term_ids) {
        if (scratch[id]++ == 0) {
            out.terms.push_back(id);
        }
    }
    std::sort(out.terms.begin(), out.terms.end());
    out.starts.resize(out.terms.size() + 1);
    uint32_t at = 0;
    for (size_t i = 0; i < out.terms.size(); ++i) {
        out.starts[i] = at;
        at += std::exchange(scratch[out.terms[i]], at);
    }
    out.starts.back() = at;
    out.docs = PageArray<uint32_t>(at);
    out.small_counts = PageArray<uint8_t>(at);
    for (size_t d = 0; d < out.doc_count; ++d) {
        for (uint64_t j = input.doc_offsets[d]; j < input.doc_offsets[d + 1]; ++j) {
            const uint32_t p = scratch[input.term_ids[j]]++;
            out.docs[p] = static_cast<uint32_t>(d);
            const uint32_t count = input.counts[j];
            if (count < kCountEscape) {
                out.small_counts[p] = static_cast<uint8_t>(count);
            } else {
                out.small_counts[p] = kCountEscape;
                out.large_counts.emplace_back(p, count);
            }
        }
    }
    for (const uint32_t id : out.terms) {
        scratch[id] = 0;
    }
    std::sort(out.large_counts.begin(), out.large_counts.end());
    return out;
}

FreqTable FreqTable::from_compact_blocks(std::vector<CompactBlock>& blocks, std::span<const uint32_t> block_postings,
                                         std::span<const uint32_t> table_id, size_t id_bound, const FreqTable* leading,
                                         size_t leading_docs) {
    const auto to_table = [&](uint32_t id) { return table_id.empty() ? id : table_id[id]; };
    const FreqTable no_postings;
    const FreqTable& lead = leading != nullptr ? *leading : no_postings;
    lead.check_all_lists();   // its lists are copied as they lie
    if (lead.id_bound() > id_bound) {
        throw std::invalid_argument("the table appended to holds terms past the vocabulary's " + std::to_string(id_bound));
    }
    FreqTable out;
    std::vector<uint64_t>& offsets = out.offsets_.owned();
    offsets.assign(id_bound + 1, 0);
    // Each term's postings among leading's first documents come first.
    std::vector<uint64_t> led(lead.id_bound());
    for (uint32_t id = 0; id < lead.id_bound(); ++id) {
        led[id] = lead.docs_below(id, leading_docs).size();
        offsets[id + 1] = led[id];
    }
    for (uint32_t id = 0; id < block_postings.size(); ++id) {
        offsets[to_table(id) + 1] += block_postings[id];
    }
    for (size_t id = 0; id < id_bound; ++id) {
        offsets[id + 1] += offsets[id];
    }
    const size_t posting_n = offsets.back();
    FreshArray<uint32_t> fresh_docs(posting_n);
    FreshArray<uint8_t> fresh_small(posting_n);
    uint32_t* const docs = fresh_docs.data();
    uint8_t* const small_counts = fresh_small.data();
    std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
    auto lead_large = lead.large_counts_.begin();   // visited in ascending posting order
    for (uint32_t id = 0; id < lead.id_bound(); ++id) {
        const uint64_t from = lead.offsets_[id];
        std::copy_n(lead.docs_.data() + from, led[id], docs + next[id]);
        std::copy_n(lead.small_counts_.data() + from, led[id], small_counts + next[id]);
        for (; lead_large != lead.large_counts_.end() && lead_large->first < from + led[id]; ++lead_large) {
            if (lead_large->first >= from) {
                out.large_counts_.emplace_back(next[id] + (lead_large->first - from), lead_large->second);
            }
        }
        next[id] += led[id];
    }
    std::vector<uint64_t> first_doc(blocks.size() + 1, leading != nullptr ? leading_docs : 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
        first_doc[b + 1] = first_doc[b] + blocks[b].doc_count;
    }
    // Runs of block ids holding about as many postings: every block writes its postings of a run,
    // then hands back the part of its arrays the run read, while the table's pages come in as the
    // runs reach them (block ids ascend with the table's in a fresh build).
    constexpr size_t kRuns = 64;
    std::vector<uint32_t> run_ends;
    uint64_t seen = 0;
    for (uint32_t id = 0; id < block_postings.size(); ++id) {
        seen += block_postings[id];
        if (seen * kRuns >= posting_n * (run_ends.size() + 1)) {
            run_ends.push_back(id + 1);
        }
    }
    run_ends.push_back(static_cast<uint32_t>(block_postings.size()));
    std::vector<size_t> cursor(blocks.size(), 0);   // per block: its next term
    std::vector<size_t> large_cursor(blocks.size(), 0);
    for (const uint32_t run_end : run_ends) {
        check_interrupt();
        for (size_t b = 0; b < blocks.size(); ++b) {
            CompactBlock& block = blocks[b];
            size_t& i = cursor[b];
            size_t& large = large_cursor[b];
            for (; i < block.terms.size() && block.terms[i] < run_end; ++i) {
                const uint32_t id = to_table(block.terms[i]);
                if (id >= id_bound || next[id] + (block.starts[i + 1] - block.starts[i]) > offsets[id + 1]) {
                    throw std::logic_error("a block lists more postings of a term than the table holds");
                }
                for (uint32_t j = block.starts[i]; j < block.starts[i + 1]; ++j) {
                    const uint64_t at = next[id]++;
                    docs[at] = static_cast<uint32_t>(first_doc[b] + block.docs[j]);
                    small_counts[at] = block.small_counts[j];
                    if (block.small_counts[j] == kCountEscape) {
                        out.large_counts_.emplace_back(at, block.large_counts[large++].second);
                    }
                }
            }
            const uint32_t read = block.starts[i];
            block.docs.release_below(read);
            block.small_counts.release_below(read);
        }
    }
    for (size_t id = 0; id < id_bound; ++id) {
        if (next[id] != offsets[id + 1]) {
            throw std::logic_error("the blocks list fewer postings of a term than the table holds");
        }
    }
    blocks.clear();
    out.doc_count_ = first_doc.back();
    out.docs_ = std::move(fresh_docs).finish(posting_n);
    out.small_counts_ = std::move(fresh_small).finish(posting_n);
    std::sort(out.large_counts_.begin(), out.large_counts_.end());
    return out;
}

TARNWICK_POPCNT_CLONES uint64_t FreqTable::count_not_one(uint64_t first, uint64_t end) const {
    if (deferred_.active()) {
        check_all_lists();   // lists decoded on first use must be in place before their counts are read
    }
    const uint8_t* small = small_counts_.data();
    uint64_t n = 0;
    uint64_t j = first;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101;
        constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
        for (; j + 8 <= end; j += 8) {   // eight counts at a time, as for_each_posting_count_not_one reads them
            uint64_t word = 0;
            std::memcpy(&word, small + j, sizeof(word));
            const uint64_t x = word ^ kOnes;
            n += static_cast<uint64_t>(std::popcount((((x & kLow7) + kLow7) | x) & ~kLow7));
        }
    }
    for (; j < end; ++j) {
        n += small[j] != 1 ? 1 : 0;
    }
    return n;
}

std::vector<uint64_t> FreqTable::count_not_one_bits() const {
    if (deferred_.active()) {
        check_all_lists();
    }
    const uint64_t postings = posting_count();
    std::vector<uint64_t> words((postings + 63) / 64, 0);
    const uint8_t* small = small_counts_.data();
    uint64_t p = 0;
#if defined(__SSE2__)
    // Sixteen counts per compare: most are 1, so a test per posting would mispredict often.
    const __m128i ones = _mm_set1_epi8(1);
    for (; p + 64 <= postings; p += 64) {
        uint64_t word = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(small + p + part * 16));
            const auto is_one = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, ones))));
            word |= (~is_one & 0xffff) << (part * 16);
        }
        words[p / 64] = word;
    }
#endif
    for (; p < postings; ++p) {
        if (small[p] != 1) {
            words[p / 64] |= uint64_t{1} << (p % 64);
        }
    }
    return words;
}

std::span<const uint32_t> FreqTable::docs_below(uint32_t id, size_t doc_limit) const {
    const std::span<const uint32_t> all = docs_of(id);
    // When the last document is below the limit the whole list qualifies, which saves the search.
    // An empty list returns here too, before back() could be called on it.
    if (all.empty() || all.back() < doc_limit) {
        return all;
    }
    const auto end = std::lower_bound(all.begin(), all.end(), doc_limit);
    return all.first(static_cast<size_t>(end - all.begin()));
}

// Returns the count of the j-th posting in the term's list, where j must be below the list's
// length. The list is required before small_counts_ is read, since a deferred table may not have
// checked or decoded it yet.
uint32_t FreqTable::count_of(uint32_t id, size_t j) const {
    require_list(id);
    const uint64_t at = begin(id) + j;
    if (small_counts_[at] != kCountEscape) {
        return small_counts_[at];
    }
    // Pairing the position with 0 sorts before any real entry for it, so the search lands on that
    // entry. It exists because a valid table has one large count for each escape.
    const auto large = std::lower_bound(large_counts_.begin(), large_counts_.end(), std::pair<uint64_t, uint32_t>(at, 0));
    return large->second;
}

// Reverses the constructor with a counting sort by document. Terms are visited in ascending order,
// so the term ids of each document come out ascending, whatever their order was in the original
// input.
FreqTable::DocMajor FreqTable::to_doc_major() const {
    check_all_lists();   // the documents index the output below
    DocMajor out;
    out.doc_offsets.assign(doc_count_ + 1, 0);
    for (uint32_t d : docs_) {
        ++out.doc_offsets[d + 1];
    }
    for (size_t d = 0; d < doc_count_; ++d) {
        out.doc_offsets[d + 1] += out.doc_offsets[d];
    }
    out.term_ids.resize(docs_.size());
    out.counts.resize(docs_.size());
    std::vector<uint64_t> next(out.doc_offsets.begin(), out.doc_offsets.end() - 1);
    auto large = large_counts_.begin();   // postings are visited in ascending order
    for (uint32_t id = 0; id < id_bound(); ++id) {
        for (size_t j = offsets_[id]; j < offsets_[id + 1]; ++j) {
            const uint64_t at = next[docs_[j]]++;
            out.term_ids[at] = id;
            out.counts[at] = small_counts_[j];
            // The cursor moves only on an escape, which works because escapes and large counts
            // pair up one to one in the same order.
            if (small_counts_[j] == kCountEscape) {
                out.counts[at] = large->second;
                ++large;
            }
        }
    }
    return out;
}

FreqTable FreqTable::spliced(const FreqTable& kept, std::span<const uint32_t> kept_position, const FreqTable& added,
                             std::span<const uint32_t> added_position, size_t doc_count, size_t id_bound,
                             const SharedSpareMappings& spares) {
    kept.check_all_lists();   // their documents index the position maps
    added.check_all_lists();
    FreqTable out;
    out.doc_count_ = doc_count;
    std::vector<uint64_t>& offsets = out.offsets_.owned();
    offsets.resize(id_bound + 1);
    // Sized for every posting of both tables, written through pointers, cut to size at the end.
    const size_t bound = kept.posting_count() + added.posting_count();
    FreshArray<uint32_t> docs(bound, spares);
    FreshArray<uint8_t> small(bound, spares);
    if (spares && (docs.newly_mapped() || small.newly_mapped())) {
        // The kept mappings do not fit this model's tables any more (it grew, or shrank by half):
        // they go now, before the new arrays are written, rather than stay behind unused.
        spares->clear();
    }
    uint32_t* const docs_out = docs.data();
    uint8_t* const small_out = small.data();
    // Documents of `kept` below `same_ids` keep their ids (commonly all of them): their postings
    // copy list by list.
    size_t same_ids = 0;
    while (same_ids < kept_position.size() && kept_position[same_ids] == same_ids) {
        ++same_ids;
    }
    const auto escaped_before = [](const std::vector<std::pair<uint64_t, uint32_t>>& large, uint64_t p) {
        return std::lower_bound(large.begin(), large.end(), p,
                                [](const std::pair<uint64_t, uint32_t>& x, uint64_t at) { return x.first < at; });
    };
    // Kept postings [from, from + n) copied whole to `to`, with their escaped counts.
    const auto copy_kept = [&](uint64_t from, size_t n, size_t to) {
        if (n == 0) {
            return;   // an empty table's arrays may have no memory at all
        }
        copy_past_caches(docs_out + to, kept.docs_.data() + from, n * sizeof(uint32_t));
        copy_past_caches(small_out + to, kept.small_counts_.data() + from, n);
        const auto& large = kept.large_counts_;
        if (!large.empty() && large.back().first >= from) {
            for (auto e = escaped_before(large, from); e != large.end() && e->first < from + n; ++e) {
                out.large_counts_.emplace_back(to + (e->first - from), e->second);
            }
        }
    };
    // Per added document: the kept documents whose new ids come before it are those below this
    // id of `kept` (the new ids of both ascend, so they are a prefix).
    std::vector<uint32_t> kept_before(added_position.size());
    {
        size_t a = 0;
        size_t kept_so_far = 0;   // kept documents below d
        for (size_t d = 0; d <= kept_position.size() && a < added_position.size(); ++d) {
            while (a < added_position.size() && added_position[a] - a <= kept_so_far) {
                kept_before[a++] = static_cast<uint32_t>(d);
            }
            if (d < kept_position.size() && kept_position[d] != kDropped) {
                ++kept_so_far;
            }
        }
    }
    // Whether every kept document moves by one shift (a replace, an append, a delete at the end
    // of the list): then a posting's new id is its document plus that shift, and a bit says
    // whether the document leaves. Otherwise each new id is read from kept_position.
    std::vector<uint64_t> leaves((kept_position.size() + 63) / 64, 0);
    // The kept documents also fall in stretches of consecutive ids that move by one shift, split
    // where a document leaves: a long list is remapped a stretch at a time.
    std::vector<uint32_t> stretch_start;
    std::vector<int64_t> stretch_shift;
    bool one_shift = true;
    int64_t shift = 0;
    bool shift_seen = false;
    for (size_t d = 0; d < kept_position.size(); ++d) {
        if (kept_position[d] == kDropped) {
            leaves[d / 64] |= uint64_t{1} << (d % 64);
            if (stretch_start.empty() || kept_position[d - 1] != kDropped) {
                stretch_start.push_back(static_cast<uint32_t>(d));
                stretch_shift.push_back(0);
            }
            continue;
        }
        const int64_t moved = int64_t{kept_position[d]} - static_cast<int64_t>(d);
        one_shift = one_shift && (!shift_seen || moved == shift);
        if (stretch_start.empty() || stretch_shift.back() != moved || kept_position[d - 1] == kDropped) {
            stretch_start.push_back(static_cast<uint32_t>(d));
            stretch_shift.push_back(moved);
        }
        shift = moved;
        shift_seen = true;
    }
    stretch_start.push_back(static_cast<uint32_t>(kept_position.size()));   // where the last one ends
    // When every kept document keeps its id (an append, a replace), a list that gains no posting
    // stays as it is unless it holds a document that leaves: the leaving documents within the
    // span of its first and last document are looked up in it, and most lists span none of them
    // (an append has none at all, and then no list's documents are read here).
    const bool ids_kept = one_shift && shift == 0;
    std::vector<uint32_t> dropped;   // ascending
    if (ids_kept) {
        for (size_t d = 0; d < kept_position.size(); ++d) {
            if (kept_position[d] == kDropped) {
                dropped.push_back(static_cast<uint32_t>(d));
            }
        }
    }
    const auto holds_dropped = [&](uint64_t from, size_t n) {
        if (dropped.empty() || n == 0) {
            return false;
        }
        const uint32_t* first = kept.docs_.data() + from;
        const uint32_t* const last = first + n;
        const auto k = std::lower_bound(dropped.begin(), dropped.end(), *first);
        const auto k_end = std::upper_bound(k, dropped.end(), last[-1]);
        if (k == k_end) {
            return false;
        }
        // A search per leaving document pays on a list long next to their number; a short list is
        // read through, a bit test per posting.
        if (n < 8 * static_cast<size_t>(k_end - k)) {
            uint64_t hit = 0;
            for (const uint32_t* p = first; p < last; ++p) {
                hit |= leaves[*p / 64] >> (*p % 64);
            }
            return (hit & 1) != 0;
        }
        for (auto j = k; j != k_end; ++j) {
            first = std::lower_bound(first, last, *j);   // never `last`: *j is at most the last document
            if (*first == *j) {
                return true;
            }
        }
        return false;
    };
    const auto left_alone = [&](uint64_t from, size_t n) {
        return ids_kept ? !holds_dropped(from, n) : (n == 0 || kept.docs_[from + n - 1] < same_ids);
    };
    // An append (every kept document keeps its id, none leaves, so the added ones follow them
    // all): each list is its kept postings followed by its added ones, and the lists between two
    // that gain postings move by one shift. Their offsets are the kept ones plus that shift and
    // their postings are copied in one piece; only the lists that gain postings are visited.
    if (ids_kept && dropped.empty()) {
        const auto kept_start = [&](size_t id) { return id < kept.id_bound() ? kept.offsets_[id] : kept.posting_count(); };
        uint64_t moved = 0;      // added postings before the lists at hand
        size_t run_from = 0;     // the first list not written yet
        const auto copy_lists = [&](size_t until) {   // lists [run_from, until), as they are
            const size_t kept_until = std::min(until, kept.id_bound());
            for (size_t id = run_from; id < kept_until; ++id) {
                offsets[id] = kept.offsets_[id] + moved;
            }
            for (size_t id = std::max(run_from, kept_until); id < until; ++id) {
                offsets[id] = kept.posting_count() + moved;
            }
            const uint64_t first = kept_start(run_from);
            copy_kept(first, kept_start(until) - first, first + moved);
        };
        const size_t added_bound = std::min(added.id_bound(), id_bound);
        for (uint32_t id = 0; id < added_bound; ++id) {
            const size_t new_n = added.size_of(id);
            if (new_n == 0) {
                continue;
            }
            check_interrupt();
            copy_lists(id);
            const uint64_t at = kept_start(id + size_t{1}) + moved;   // after the kept postings of `id`
            offsets[id] = kept_start(id) + moved;
            copy_kept(kept_start(id), at - offsets[id], offsets[id]);
            const uint32_t* const new_docs = added.docs_.data() + added.begin(id);
            for (size_t j = 0; j < new_n; ++j) {
                const uint32_t count = added.count_of(id, j);
                docs_out[at + j] = added_position[new_docs[j]];
                small_out[at + j] = count < kCountEscape ? static_cast<uint8_t>(count) : kCountEscape;
                if (count >= kCountEscape) {
                    out.large_counts_.emplace_back(at + j, count);
                }
            }
            moved += new_n;
            run_from = id + size_t{1};
        }
        copy_lists(id_bound);
        finish_copies_past_caches();
        const uint64_t end = kept.posting_count() + moved;
        offsets[id_bound] = end;
        out.docs_ = std::move(docs).finish(end);
        out.small_counts_ = std::move(small).finish(end);
        return out;
    }
    // The lists that the change leaves as they are (no added posting, every document keeping its
    // id) lie back to back in both tables: consecutive ones are copied in one piece.
    bool in_run = false;
    uint64_t run_from = 0;
    size_t run_to = 0;
    size_t at = 0;
    const auto end_run = [&] {
        if (in_run) {
            copy_kept(run_from, at - run_to, run_to);
            in_run = false;
        }
    };
    for (uint32_t id = 0; id < id_bound; ++id) {
        if ((id & 0xfff) == 0) {
            check_interrupt();
        }
        offsets[id] = at;
        const uint64_t from = kept.begin(id);
        const size_t old_n = kept.size_of(id);
        const size_t new_n = added.size_of(id);
        if (new_n == 0 && left_alone(from, old_n)) {
            if (!in_run) {
                in_run = true;
                run_from = from;
                run_to = at;
            }
            at += old_n;
            continue;
        }
        end_run();
        const std::span<const uint32_t> old_docs(kept.docs_.data() + from, old_n);
        const std::span<const uint32_t> new_docs(added.docs_.data() + added.begin(id), new_n);
        // The leading postings of documents that keep their ids and come before every added one.
        size_t copied = old_docs.size();
        if (copied > 0 && old_docs.back() >= same_ids) {
            copied = static_cast<size_t>(std::lower_bound(old_docs.begin(), old_docs.end(), same_ids) - old_docs.begin());
        }
        if (!new_docs.empty() && copied > 0 && old_docs[copied - 1] >= added_position[new_docs[0]]) {
            const uint32_t first_new = added_position[new_docs[0]];
            copied = static_cast<size_t>(std::lower_bound(old_docs.begin(), old_docs.begin() + static_cast<std::ptrdiff_t>(copied), first_new) -
                                         old_docs.begin());
        }
        copy_kept(from, copied, at);
        at += copied;
        // The kept postings [i, stop) under their new ids. Each is written, and the end moves
        // past the kept ones only: no branch to mispredict on the documents that leave.
        const uint8_t* old_small = kept.small_counts_.data() + from;
        // Posting by posting, in locals the compiler keeps in registers (the byte stores could
        // alias anything reached through a reference). Each posting is written, and the end moves
        // past the kept ones only: no branch to mispredict on the documents that leave.
        const auto remap_each = [&](size_t first, size_t stop) {
            if (std::memchr(old_small + first, kCountEscape, stop - first) == nullptr) {
                at = one_shift ? remap_shifted(old_docs.data(), old_small, first, stop, leaves.data(),
                                               static_cast<uint32_t>(shift), docs_out, small_out, at)
                               : remap_positioned(old_docs.data(), old_small, first, stop, kept_position.data(),
                                                  kDropped, docs_out, small_out, at);
                return;
            }
            const uint32_t* const src_docs = old_docs.data();
            const uint8_t* const src_small = old_small;
            uint32_t* const to_docs = docs_out;
            uint8_t* const to_small = small_out;
            const uint64_t* const left = leaves.data();
            const uint32_t* const position = kept_position.data();
            const auto moved = static_cast<uint32_t>(shift);
            size_t o = at;
            for (size_t i = first; i < stop; ++i) {
                const uint32_t d = src_docs[i];
                bool stays = false;
                if (one_shift) {
                    stays = ((left[d / 64] >> (d % 64)) & 1) == 0;
                    to_docs[o] = d + moved;
                } else {
                    stays = position[d] != kDropped;
                    to_docs[o] = position[d];
                }
                const uint8_t count = src_small[i];
                to_small[o] = count;
                if (count == kCountEscape && stays) {
                    out.large_counts_.emplace_back(o, kept.count_of(id, i));
                }
                o += stays ? 1 : 0;
            }
            at = o;
        };
        // A stretch at a time: each stretch's postings are found by a search and copied with
        // their shift added (a loop that vectorizes); those of documents that leave are passed.
        const auto remap_by_stretches = [&](size_t i, size_t stop) {
            size_t k = static_cast<size_t>(std::upper_bound(stretch_start.begin(), stretch_start.end() - 1, old_docs[i]) -
                                           stretch_start.begin()) - 1;
            while (i < stop) {
                const auto until = static_cast<size_t>(
                    std::lower_bound(old_docs.begin() + static_cast<std::ptrdiff_t>(i), old_docs.begin() + static_cast<std::ptrdiff_t>(stop),
                                     stretch_start[k + 1]) - old_docs.begin());
                if (kept_position[stretch_start[k]] != kDropped) {
                    // Modular: a negative shift wraps back to the new id, which fits in 32 bits.
                    const auto moved = static_cast<uint32_t>(stretch_shift[k]);
                    for (size_t j = i; j < until; ++j) {
                        docs_out[at + (j - i)] = old_docs[j] + moved;
                    }
                    std::memcpy(small_out + at, old_small + i, until - i);
                    for (const uint8_t* e = old_small + i; (e = static_cast<const uint8_t*>(std::memchr(e, kCountEscape, static_cast<size_t>(old_small + until - e)))) != nullptr; ++e) {
                        const auto j = static_cast<size_t>(e - old_small);
                        out.large_counts_.emplace_back(at + (j - i), kept.count_of(id, j));
                    }
                    at += until - i;
                }
                i = until;
                if (i < stop) {
                    k = static_cast<size_t>(std::upper_bound(stretch_start.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                                             stretch_start.end() - 1, old_docs[i]) - stretch_start.begin()) - 1;
                }
            }
        };
        // Every kept document keeping its id: the postings between those of leaving documents are
        // copied as they are, each leaving one found by a search, when the postings are many next
        // to the leaving documents within their span; a few are remapped one by one.
        const auto remap_kept_ids = [&](size_t i, size_t stop) {
            auto k = std::lower_bound(dropped.begin(), dropped.end(), old_docs[i]);
            const auto k_end = std::upper_bound(k, dropped.end(), old_docs[stop - 1]);
            if (stop - i < 8 * static_cast<size_t>(k_end - k)) {
                remap_each(i, stop);
                return;
            }
            for (; k != k_end; ++k) {
                const auto gone = static_cast<size_t>(
                    std::lower_bound(old_docs.begin() + static_cast<std::ptrdiff_t>(i),
                                     old_docs.begin() + static_cast<std::ptrdiff_t>(stop), *k) - old_docs.begin());
                if (gone < stop && old_docs[gone] == *k) {
                    copy_kept(from + i, gone - i, at);
                    at += gone - i;
                    i = gone + 1;
                }
            }
            copy_kept(from + i, stop - i, at);
            at += stop - i;
        };
        // Searching the stretches pays on lists long next to their number.
        const auto remap = [&](size_t i, size_t stop) {
            if (i >= stop) {
                return;
            }
            if (ids_kept) {
                remap_kept_ids(i, stop);
            } else if (stop - i >= 16 * stretch_shift.size()) {
                remap_by_stretches(i, stop);
            } else {
                remap_each(i, stop);
            }
        };
        // Each added posting goes after the kept documents that come before it.
        size_t i = copied;
        for (size_t j = 0; j < new_n; ++j) {
            const auto stop = static_cast<size_t>(
                std::lower_bound(old_docs.begin() + static_cast<std::ptrdiff_t>(i), old_docs.end(), kept_before[new_docs[j]]) -
                old_docs.begin());
            remap(i, stop);
            i = stop;
            const uint32_t count = added.count_of(id, j);
            docs_out[at] = added_position[new_docs[j]];
            if (count < kCountEscape) {
                small_out[at] = static_cast<uint8_t>(count);
            } else {
                small_out[at] = kCountEscape;
                out.large_counts_.emplace_back(at, count);
            }
            ++at;
        }
        remap(i, old_n);
    }
    end_run();
    finish_copies_past_caches();
    offsets[id_bound] = at;
    out.docs_ = std::move(docs).finish(at);
    out.small_counts_ = std::move(small).finish(at);
    return out;
}

void FreqTable::return_memory_to(const SharedSpareMappings& spares) const {
    FreshArray<uint32_t>::return_to(docs_, spares);
    FreshArray<uint8_t>::return_to(small_counts_, spares);
}

// Registers the memory behind one list before its contents are validated: first its two offsets,
// then the postings they enclose.
void FreqTable::keep_list_as_checked(size_t id) const {
    if (packed_) {
        return;   // offsets were kept at open; the list is decoded into memory of the table's own
    }
    keep_as_checked(offsets_.data() + id, 2 * sizeof(uint64_t));
    const uint64_t first = offsets_[id];
    const uint64_t last = offsets_[id + 1];
    // These offsets have not been validated yet, so the data pointers are formed only if they
    // describe a range inside the arrays. list_fault reports the other cases.
    if (first <= last && last <= docs_.size()) {
        keep_as_checked(docs_.data() + first, (last - first) * sizeof(uint32_t));
        keep_as_checked(small_counts_.data() + first, last - first);
    }
}

// Decodes one term's blocks into its slot of the shared arrays and returns a description of the
// fault, or an empty string on success. The slot is given by offsets_, so different terms write to
// disjoint ranges.
std::string FreqTable::unpack_list(size_t id) const {
    const uint64_t from = packed_->byte_starts[id];
    const uint64_t to = packed_->byte_starts[id + 1];
    // from_packed checks only the first and last extent, so the ones between are checked here
    // before the bytes are sliced.
    if (to < from || to > packed_->blocks.size()) {
        return "block extents decrease at term " + std::to_string(id);
    }
    const uint64_t first = offsets_[id];
    const std::string fault =
        posting_blocks::decode_list(packed_->blocks.subspan(from, to - from), offsets_[id + 1] - first, doc_count_,
                                    packed_->docs.get() + first, packed_->small.get() + first);
    return fault.empty() ? fault : "blocks of term " + std::to_string(id) + ": " + fault;
}

// Checks a single list and returns an empty string if it is sound, otherwise a message naming the
// term. For a packed table this also decodes the list, so its values may be read only after this
// has succeeded.
std::string FreqTable::list_fault(size_t id) const {
    const uint64_t first = offsets_[id];
    const uint64_t last = offsets_[id + 1];
    // Has to precede decoding and reading, both of which use this range to address the arrays.
    if (last < first || last > docs_.size()) {
        return "term offsets decrease at term " + std::to_string(id);
    }
    if (packed_) {
        const std::string fault = unpack_list(id);
        if (!fault.empty()) {
            return fault;
        }
    }
    const uint32_t* docs = docs_.data();
    const uint8_t* small = small_counts_.data();
    // Branch-free passes (they vectorize): a load checks every posting of the file.
    bool out_of_range = false;
    bool descending = false;
    for (uint64_t j = first; j < last; ++j) {
        out_of_range |= docs[j] >= doc_count_;
    }
    // Starts one past the first posting, so the comparison never reaches into the previous term's
    // list.
    for (uint64_t j = first + 1; j < last; ++j) {
        descending |= docs[j] <= docs[j - 1];
    }
    if (out_of_range) {
        return "term " + std::to_string(id) + " lists a document not below " + std::to_string(doc_count_);
    }
    if (descending) {
        return "documents of term " + std::to_string(id) + " do not ascend";
    }
    size_t escaped = 0;
    for (uint64_t j = first; j < last; ++j) {
        escaped += small[j] == kCountEscape ? 1 : 0;
    }
    // Every large count points at an escape (checked up front); the list's escapes and large
    // counts must then pair up one to one.
    const auto position = [](const std::pair<uint64_t, uint32_t>& large, uint64_t at) { return large.first < at; };
    // Cuts out the large counts whose positions lie in this list. For postings 10 to 13, entries
    // at 9, 12 and 14 leave just the one at 12, so exactly one escape is expected, and it must be
    // at 12.
    const auto lo = std::lower_bound(large_counts_.begin(), large_counts_.end(), first, position);
    const auto hi = std::lower_bound(lo, large_counts_.end(), last, position);
    bool unescaped = false;   // checked up front unless the counts were still packed then
    for (auto large = lo; large != hi; ++large) {
        unescaped |= small[large->first] != kCountEscape;
    }
    if (unescaped || escaped != static_cast<size_t>(hi - lo)) {
        return "large counts of term " + std::to_string(id) + " do not match its escaped counts";
    }
    return {};
}

void FreqTable::check_all_lists() const {
    if (!deferred_.active()) {
        return;   // every list was checked when the table was made
    }
    for (uint32_t id = 0; id < id_bound(); ++id) {
        require_list(id);
    }
}

// Adopts separately stored arrays and throws std::invalid_argument if they contradict each other.
// A null deferred_source checks every list now; otherwise only the overall shape and the large
// counts are checked, and the lists wait for their first use.
FreqTable FreqTable::from_parts(size_t doc_count, StoredArray<uint64_t> offsets, StoredArray<uint32_t> docs,
                                StoredArray<uint8_t> small_counts,
                                std::vector<std::pair<uint64_t, uint32_t>> large_counts,
                                const std::string* deferred_source) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    // A table without offsets is accepted only if it has no postings. Otherwise the offsets must
    // run from 0 to the posting count, so that no posting lies outside all terms.
    if (offsets.empty() ? !docs.empty() : (offsets.front() != 0 || offsets.back() != docs.size())) {
        fail("term offsets do not span the " + std::to_string(docs.size()) + " postings");
    }
    if (small_counts.size() != docs.size()) {
        fail("count array length differs from the posting count");
    }
    // With deferred checks each list's own offsets are checked on its first use (list_fault).
    for (size_t id = 0; deferred_source == nullptr && id + 1 < offsets.size(); ++id) {
        if (offsets[id + 1] < offsets[id] || offsets[id + 1] > docs.size()) {
            fail("term offsets decrease at term " + std::to_string(id));
        }
    }
    for (size_t i = 0; i < large_counts.size(); ++i) {
        const uint64_t at = large_counts[i].first;
        // The range test comes first because the position then indexes small_counts, whose length
        // was matched to docs above. Strictly ascending positions also rule out two values for one
        // posting.
        if (at >= docs.size() || small_counts[at] != kCountEscape || (i > 0 && at <= large_counts[i - 1].first)) {
            fail("large count " + std::to_string(i) + " is out of order or not escaped");
        }
    }
    FreqTable t;
    t.doc_count_ = doc_count;
    t.offsets_ = std::move(offsets);
    t.docs_ = std::move(docs);
    t.small_counts_ = std::move(small_counts);
    t.large_counts_ = std::move(large_counts);
    if (deferred_source != nullptr) {
        t.deferred_ = DeferredListChecks(t.id_bound(), *deferred_source);
        return t;
    }
    // Every list at once, as a first use of each would (a broken one throws here, named).
    if (all_lists_keep_rules(t.offsets_.span(), t.docs_.span(), t.small_counts_.span(), doc_count, t.large_counts_.size(),
                             kCountEscape)) {
        return t;
    }
    // Reached only after the fast pass has refused the table. It yields just yes or no, so the
    // lists are walked again one by one to name the faulty term.
    for (size_t id = 0; id < t.id_bound(); ++id) {
        const std::string fault = t.list_fault(id);
        if (!fault.empty()) {
            fail(fault);
        }
    }
    // Backstop for a table that the fast pass refuses although no single list shows a fault.
    throw std::invalid_argument("large count list does not match the escaped counts");
}

// Encodes the lists into one byte sequence, with byte_starts marking where each term begins and
// ends. Offsets and large counts are not part of the result; from_packed needs them as separate
// arguments.
FreqTable::Packed FreqTable::packed() const {
    check_all_lists();
    Packed out;
    if (offsets_.empty()) {
        return out;   // an empty table, as default-made: no offsets, so no extents either
    }
    out.byte_starts.reserve(id_bound() + 1);
    // Two bytes per posting is only a starting capacity; the vector grows if the lists need more.
    out.blocks.reserve(posting_count() * 2);
    out.byte_starts.push_back(0);
    for (uint32_t id = 0; id < id_bound(); ++id) {
        if ((id & 0xfff) == 0) {
            check_interrupt();
        }
        posting_blocks::append_list(docs_of(id), small_counts_.span().subspan(begin(id), size_of(id)), out.blocks);
        // Pushed for empty terms as well, which keeps byte_starts as long as the offsets.
        out.byte_starts.push_back(out.blocks.size());
    }
    return out;
}

// Opens a table whose lists are still encoded. The arrays for decoded postings are allocated here,
// but a list is filled in only when list_fault runs on it: for all of them before returning, or on
// first use if deferred_source is given.
FreqTable FreqTable::from_packed(size_t doc_count, StoredArray<uint64_t> offsets, StoredArray<uint64_t> byte_starts,
                                 std::span<const uint8_t> blocks, std::shared_ptr<const void> owner,
                                 std::vector<std::pair<uint64_t, uint32_t>> large_counts,
                                 const std::string* deferred_source) {
    // The offsets are checked here, for every term: kept as checked before any of them is read.
    keep_as_checked(offsets.data(), offsets.size() * sizeof(uint64_t));
    const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    if (byte_starts.size() != offsets.size()) {
        fail("block extents for " + std::to_string(byte_starts.size()) + " terms, offsets for " +
             std::to_string(offsets.size()));
    }
    if (!offsets.empty() && (offsets.front() != 0 || byte_starts.front() != 0 || byte_starts.back() != blocks.size())) {
        fail("term offsets or block extents do not start at 0 or do not span the " + std::to_string(blocks.size()) +
             " bytes of blocks");
    }
    // The last offset is a declared total that decides how much memory is allocated, so it is
    // compared with the bytes present first. Dividing avoids the overflow a multiplication could
    // cause. For illustration, if a byte could stand for 32 postings, 10 bytes would admit 351 of
    // them and refuse 352.
    const uint64_t postings = offsets.empty() ? 0 : offsets.back();
    // Every block of up to kBlockSize postings takes kMinBlockBytes at least: nothing is sized
    // past what the bytes can hold.
    if (postings / (posting_blocks::kBlockSize / posting_blocks::kMinBlockBytes) > blocks.size()) {
        fail(std::to_string(postings) + " postings declared, more than " + std::to_string(blocks.size()) +
             " bytes of blocks hold");
    }
    // Lists are decoded into one array by their offsets: disjoint only while the offsets ascend.
    for (size_t id = 0; id + 1 < offsets.size(); ++id) {
        if ((id & 0xffff) == 0) {
            check_interrupt();
        }
        if (offsets[id + 1] < offsets[id]) {
            fail("term offsets decrease at term " + std::to_string(id));
        }
    }
    // Only range and order can be checked while the counts are packed. Whether each position
    // really holds an escape is settled by list_fault after decoding.
    for (size_t i = 0; i < large_counts.size(); ++i) {
        if (large_counts[i].first >= postings || (i > 0 && large_counts[i].first <= large_counts[i - 1].first)) {
            fail("large count " + std::to_string(i) + " is out of order or not escaped");
        }
    }
    auto packed = std::make_shared<PackedLists>();
    packed->byte_starts = std::move(byte_starts);
    packed->blocks = blocks;
    packed->owner = std::move(owner);
    // The memory is left uninitialized, so a list's slot holds no meaningful values until
    // unpack_list has filled it.
    packed->docs = std::make_unique_for_overwrite<uint32_t[]>(std::max<size_t>(postings, 1));
    packed->small = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(postings, 1));
    FreqTable t;
    t.doc_count_ = doc_count;
    t.offsets_ = std::move(offsets);
    // Both views share ownership of the PackedLists object, so the decoded arrays stay alive for
    // as long as either view does.
    t.docs_ = StoredArray<uint32_t>(std::span<const uint32_t>(packed->docs.get(), postings), packed);
    t.small_counts_ = StoredArray<uint8_t>(std::span<const uint8_t>(packed->small.get(), postings), packed);
    t.large_counts_ = std::move(large_counts);
    t.packed_ = std::move(packed);
    // A deferred table keeps packed_ and with it the owner of the encoded bytes, because later
    // first uses still decode from them.
    if (deferred_source != nullptr) {
        t.deferred_ = DeferredListChecks(t.id_bound(), *deferred_source);
        return t;
    }
    for (size_t id = 0; id < t.id_bound(); ++id) {
        if ((id & 0xfff) == 0) {
            check_interrupt();
        }
        const std::string fault = t.list_fault(id);
        if (!fault.empty()) {
            fail(fault);
        }
    }
    t.packed_->byte_starts = {};   // every list is decoded: the file's bytes are no longer read
    t.packed_->blocks = {};
    t.packed_->owner.reset();
    // From here on the table behaves like one built from plain arrays: with packed_ null,
    // list_fault no longer decodes. The decoded postings survive through the shared ownership held
    // by docs_ and small_counts_.
    t.packed_.reset();
    return t;
}

}  // namespace tarnwick
