#include "index/FreqTable.h"

#include "index/Interrupt.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarnwick {

FreqTable::FreqTable(const DocMajor& input, size_t id_bound, std::span<const uint32_t> postings_per_term)
    : doc_count_(input.doc_count()) {
    // Counting sort by term id; walking documents in order keeps each term's docs ascending.
    offsets_.assign(id_bound + 1, 0);
    if (postings_per_term.size() == id_bound) {
        std::copy(postings_per_term.begin(), postings_per_term.end(), offsets_.begin() + 1);
    } else {
        for (uint32_t id : input.term_ids) {
            ++offsets_[id + 1];
        }
    }
    for (size_t id = 0; id < id_bound; ++id) {
        offsets_[id + 1] += offsets_[id];
    }
    docs_.resize(input.term_ids.size());
    small_counts_.resize(input.term_ids.size());
    std::vector<uint64_t> next(offsets_.begin(), offsets_.end() - 1);
    for (size_t d = 0; d < doc_count_; ++d) {
        check_interrupt();
        for (uint64_t j = input.doc_offsets[d]; j < input.doc_offsets[d + 1]; ++j) {
            const uint64_t at = next[input.term_ids[j]]++;
            docs_[at] = static_cast<uint32_t>(d);
            const uint32_t count = input.counts[j];
            if (count < kCountEscape) {
                small_counts_[at] = static_cast<uint8_t>(count);
            } else {
                small_counts_[at] = kCountEscape;
                large_counts_.emplace_back(at, count);
            }
        }
    }
    std::sort(large_counts_.begin(), large_counts_.end());
}

std::span<const uint32_t> FreqTable::docs_below(uint32_t id, size_t doc_limit) const {
    const std::span<const uint32_t> all = docs_of(id);
    if (all.empty() || all.back() < doc_limit) {
        return all;
    }
    const auto end = std::lower_bound(all.begin(), all.end(), doc_limit);
    return all.first(static_cast<size_t>(end - all.begin()));
}

uint32_t FreqTable::count_of(uint32_t id, size_t j) const {
    const uint64_t at = begin(id) + j;
    if (small_counts_[at] != kCountEscape) {
        return small_counts_[at];
    }
    const auto large = std::lower_bound(large_counts_.begin(), large_counts_.end(), std::pair<uint64_t, uint32_t>(at, 0));
    return large->second;
}

FreqTable::DocMajor FreqTable::to_doc_major() const {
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
            if (small_counts_[j] == kCountEscape) {
                out.counts[at] = large->second;
                ++large;
            }
        }
    }
    return out;
}

FreqTable FreqTable::from_parts(size_t doc_count, std::vector<uint64_t> offsets, std::vector<uint32_t> docs,
                                std::vector<uint8_t> small_counts,
                                std::vector<std::pair<uint64_t, uint32_t>> large_counts) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    if (offsets.empty() ? !docs.empty() : (offsets.front() != 0 || offsets.back() != docs.size())) {
        fail("term offsets do not span the " + std::to_string(docs.size()) + " postings");
    }
    if (small_counts.size() != docs.size()) {
        fail("count array length differs from the posting count");
    }
    for (size_t id = 0; id + 1 < offsets.size(); ++id) {
        if (offsets[id + 1] < offsets[id] || offsets[id + 1] > docs.size()) {
            fail("term offsets decrease at term " + std::to_string(id));
        }
        for (uint64_t j = offsets[id]; j < offsets[id + 1]; ++j) {
            if (docs[j] >= doc_count) {
                fail("term " + std::to_string(id) + " lists document " + std::to_string(docs[j]) + " of " +
                     std::to_string(doc_count));
            }
            if (j > offsets[id] && docs[j] <= docs[j - 1]) {
                fail("documents of term " + std::to_string(id) + " do not ascend");
            }
        }
    }
    size_t escaped = 0;
    for (uint8_t c : small_counts) {
        escaped += c == kCountEscape ? 1 : 0;
    }
    if (escaped != large_counts.size()) {
        fail("large count list does not match the escaped counts");
    }
    for (size_t i = 0; i < large_counts.size(); ++i) {
        const uint64_t at = large_counts[i].first;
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
    return t;
}

}  // namespace tarnwick
