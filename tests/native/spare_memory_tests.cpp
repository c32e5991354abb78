// Native checks of the memory a model's changes reuse (index/SpareMappings.h): a postings table's
// memory serves a later change only once nothing holds the table, so a reader holding an old
// table keeps reading its values while changes write into the memory of others; spliced tables
// written into reused memory equal tables built afresh; the spares kept stay within their bounds.
// Run plain and under the sanitizer builds.

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "index/FreqTable.h"
#include "index/SpareMappings.h"
#include "Check.h"

using namespace tarnwick;

namespace {

using native_tests::check;
using native_tests::failures;

constexpr uint32_t kTerms = 4000;

// `docs` documents of about 70 distinct terms each, counts mostly 1, some above 255 (kept apart
// from the one-byte counts): 20,000 of them make a documents array of about 5.6 MB, large
// enough to be mapped and so to be reused.
FreqTable::DocMajor random_documents(unsigned seed, size_t docs) {
    std::mt19937 rng(seed);
    FreqTable::DocMajor out;
    for (size_t d = 0; d < docs; ++d) {
        std::set<uint32_t> terms;
        const size_t length = 40 + static_cast<size_t>(rng() % 60);
        while (terms.size() < length) {
            terms.insert(static_cast<uint32_t>(rng() % kTerms));
        }
        for (const uint32_t t : terms) {
            out.term_ids.push_back(t);
            const auto roll = static_cast<uint32_t>(rng() % 100);
            out.counts.push_back(roll < 70 ? 1u : roll < 99 ? 2u + roll % 5 : 300u + roll);
        }
        out.end_document();
    }
    return out;
}

void append(FreqTable::DocMajor& to, const FreqTable::DocMajor& more) {
    for (size_t d = 0; d < more.doc_count(); ++d) {
        for (uint64_t j = more.doc_offsets[d]; j < more.doc_offsets[d + 1]; ++j) {
            to.term_ids.push_back(more.term_ids[j]);
            to.counts.push_back(more.counts[j]);
        }
        to.end_document();
    }
}

// Every list of a table with its counts, as plain vectors.
struct Contents {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<std::vector<uint32_t>> counts;
    bool operator==(const Contents&) const = default;
};

Contents contents_of(const FreqTable& t) {
    Contents c;
    c.docs.resize(kTerms);
    c.counts.resize(kTerms);
    for (uint32_t id = 0; id < kTerms; ++id) {
        const auto docs = t.docs_of(id);
        c.docs[id].assign(docs.begin(), docs.end());
        for (size_t j = 0; j < docs.size(); ++j) {
            c.counts[id].push_back(t.count_of(id, j));
        }
    }
    return c;
}

// `from` with `added` appended, written with `spares`; `from`'s memory goes to the spares when
// it is let go, as a model's change arranges for the table it replaces.
SharedFreqTable appended(const FreqTable& from, const FreqTable::DocMajor& added, const SharedSpareMappings& spares) {
    std::vector<uint32_t> kept(from.doc_count());
    std::iota(kept.begin(), kept.end(), 0u);
    std::vector<uint32_t> at(added.doc_count());
    std::iota(at.begin(), at.end(), static_cast<uint32_t>(from.doc_count()));
    const FreqTable more(added, kTerms);
    from.return_memory_to(spares);
    return std::make_shared<FreqTable>(
        FreqTable::spliced(from, kept, more, at, from.doc_count() + added.doc_count(), kTerms, spares));
}

// `from` with every tenth document replaced by a document of `added` (as many as those).
SharedFreqTable every_tenth_replaced(const FreqTable& from, const FreqTable::DocMajor& added,
                                     const SharedSpareMappings& spares) {
    std::vector<uint32_t> kept(from.doc_count());
    std::vector<uint32_t> at;
    for (uint32_t d = 0; d < kept.size(); ++d) {
        kept[d] = d % 10 == 0 ? FreqTable::kDropped : d;
        if (d % 10 == 0) {
            at.push_back(d);
        }
    }
    const FreqTable more(added, kTerms);
    from.return_memory_to(spares);
    return std::make_shared<FreqTable>(FreqTable::spliced(from, kept, more, at, from.doc_count(), kTerms, spares));
}

const void* docs_memory(const FreqTable& t) { return t.parts().docs.data(); }

// A reader holds the first table throughout; the model's own tables come and go. The held
// table's memory never serves a change while it is held, and every table equals one built afresh.
void a_held_table_keeps_its_values_while_changes_reuse_memory() {
    const auto spares = std::make_shared<SpareMappings>();
    FreqTable::DocMajor all = random_documents(1, 20000);
    const FreqTable::DocMajor first = random_documents(99, 3);
    // A spliced table, in memory of the kind that can be reused, is the one the reader holds.
    SharedFreqTable current = appended(FreqTable(all, kTerms), first, spares);
    append(all, first);
    const SharedFreqTable held = current;   // the reader's
    const Contents held_contents = contents_of(*held);
    std::atomic<bool> stop{false};
    std::atomic<bool> reader_saw_change{false};
    // A second reader reads the held table on a thread of its own while the changes run.
    std::thread reader([&] {
        while (!stop.load()) {
            if (!(contents_of(*held) == held_contents)) {
                reader_saw_change.store(true);
            }
        }
    });
    std::vector<const void*> replaced;   // memory of the model's tables that nothing holds now
    bool reused = false;
    for (unsigned step = 0; step < 6; ++step) {
        const FreqTable::DocMajor more = random_documents(100 + step, 1 + step * 3);
        SharedFreqTable next = appended(*current, more, spares);
        append(all, more);
        const void* memory = docs_memory(*next);
        check(memory != docs_memory(*held), "a change wrote into the memory of a table a reader holds");
        for (const void* was : replaced) {
            reused = reused || memory == was;
        }
        if (current != held) {
            replaced.push_back(docs_memory(*current));
        }
        current = std::move(next);
        check(contents_of(*current) == contents_of(FreqTable(all, kTerms)), "an appended table differs from a fresh one");
    }
    stop.store(true);
    reader.join();
    check(reused, "no change reused the memory of a table it replaced");
    check(!reader_saw_change.load(), "the reader's table changed under it");
    check(contents_of(*held) == held_contents, "the held table changed");
}

// A replace (documents leaving and coming at the same ids) written into reused memory.
void a_replace_in_reused_memory_equals_a_fresh_table() {
    const auto spares = std::make_shared<SpareMappings>();
    FreqTable::DocMajor all = random_documents(2, 20000);
    SharedFreqTable current = std::make_shared<FreqTable>(all, kTerms);
    for (unsigned step = 0; step < 3; ++step) {
        const FreqTable::DocMajor more = random_documents(200 + step, 2000);
        current = every_tenth_replaced(*current, more, spares);
        FreqTable::DocMajor expected;
        for (size_t d = 0; d < all.doc_count(); ++d) {
            const FreqTable::DocMajor& source = d % 10 == 0 ? more : all;
            const size_t from = d % 10 == 0 ? d / 10 : d;
            for (uint64_t j = source.doc_offsets[from]; j < source.doc_offsets[from + 1]; ++j) {
                expected.term_ids.push_back(source.term_ids[j]);
                expected.counts.push_back(source.counts[j]);
            }
            expected.end_document();
        }
        all = std::move(expected);
        check(contents_of(*current) == contents_of(FreqTable(all, kTerms)), "a replaced table differs from a fresh one");
    }
    check(spares->kept_bytes() > 0, "the replaced tables' memory was not kept");
}

// A model that doubles: the change finds the kept mapping (of the table two changes back) too
// small and lets it go before writing, so the spares then hold only the table just replaced.
void a_growing_model_keeps_no_stale_spares() {
    const auto spares = std::make_shared<SpareMappings>();
    SharedFreqTable current = std::make_shared<FreqTable>(random_documents(3, 20000), kTerms);
    current = appended(*current, random_documents(300, 3), spares);
    current = appended(*current, random_documents(301, 3), spares);   // the table before is kept
    const size_t replaced_bytes = spares->kept_bytes();
    current = appended(*current, random_documents(302, 20000), spares);
    check(replaced_bytes > 0, "the replaced table's memory was not kept");
    check(spares->kept_bytes() <= replaced_bytes + (size_t{2} << 20),
          "a growing model keeps mappings that no longer fit beside the table it replaced");
}

SpareMappings::Mapping map_bytes(size_t length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return {p == MAP_FAILED ? nullptr : p, length};
}

// take() hands out a kept mapping only of the size asked for up to twice that; at most kKept are
// kept, the oldest leaving first.
void spares_keep_within_their_bounds() {
    constexpr size_t kMiB = size_t{1} << 20;
    SpareMappings spares;
    spares.give(map_bytes(4 * kMiB));
    check(spares.take(5 * kMiB).start == nullptr, "a mapping smaller than asked was handed out");
    check(spares.take(kMiB).start == nullptr, "a mapping over twice the size asked was handed out");
    const SpareMappings::Mapping m = spares.take(3 * kMiB);
    check(m.start != nullptr && m.length == 4 * kMiB, "a fitting mapping was not handed out");
    check(spares.kept_bytes() == 0, "a mapping handed out is still counted as kept");
    spares.give(m);
    for (size_t i = 0; i < SpareMappings::kKept + 2; ++i) {
        spares.give(map_bytes(2 * kMiB));
    }
    check(spares.kept_bytes() == SpareMappings::kKept * 2 * kMiB, "more mappings kept than the bound");
    check(spares.take(3 * kMiB).start == nullptr, "the oldest mapping was not the first to go");
}

}  // namespace

int main() {
    a_held_table_keeps_its_values_while_changes_reuse_memory();
    a_replace_in_reused_memory_equals_a_fresh_table();
    a_growing_model_keeps_no_stale_spares();
    spares_keep_within_their_bounds();
    if (failures != 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::puts("spare memory tests passed");
    return 0;
}
