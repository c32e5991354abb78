// Native checks of the core library, run plain and under the sanitizer build: the document-count
// limit, concurrent readers beside a writer that swaps in rebuilt models, interrupted work,
// parallel batches equal to serial ones, and collected document ids in ascending order.

#include <algorithm>
#include <bit>
#include <memory>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "index/Interrupt.h"
#include "index/Ranking.h"
#include "model/BM25.h"
#include "Check.h"

using namespace tarnwick;

namespace {

using native_tests::check;
using native_tests::failures;

// The standard fixes the numbers mt19937 gives for a seed but not those of its distributions, so %
// is used to get the same corpus everywhere. Documents have 0 to 11 words, "w0" up to vocab - 1,
// so empty ones and repeats can turn up.
OwnedCorpus random_corpus(unsigned seed, size_t docs, size_t vocab) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::string>> out(docs);
    for (auto& doc : out) {
        const size_t length = rng() % 12;
        for (size_t j = 0; j < length; ++j) {
            std::string word = "w";
            word += std::to_string(rng() % vocab);
            doc.push_back(std::move(word));
        }
    }
    return OwnedCorpus(std::move(out));
}

// A corpus that claims more documents than ids can name; never read past its size check.
class HugeCorpus final : public TokenizedCorpus {
public:
    size_t size() const override { return size_t{1} << 32; }
    size_t token_count() const override { return 0; }
    void tokens(size_t, std::vector<std::string_view>& out) const override { out.clear(); }
    std::string_view token(size_t, size_t) const override { return {}; }
};

void document_limit_is_refused() {
    BM25 model;
    // Stays false if nothing is thrown; an exception of another type is not caught here and ends
    // the program, as main() catches none.
    bool refused = false;
    try {
        model.set_model(HugeCorpus(), 1.5, 0.75);
    } catch (const std::length_error&) {
        refused = true;
    }
    check(refused, "a corpus of 2^32 documents is refused");
}

using TopK = Base::TopK;

TopK answers(const BM25& model, const OwnedCorpus& queries) { return model.get_topk(queries, 5); }

void readers_see_old_or_new_model() {
    const OwnedCorpus first = random_corpus(1, 400, 50);
    const OwnedCorpus second = random_corpus(2, 300, 60);
    const OwnedCorpus queries = random_corpus(3, 40, 70);
    BM25 a;
    a.set_model(first, 1.5, 0.75);
    BM25 b;
    b.set_model(second, 1.2, 0.5);
    const TopK expected_a = answers(a, queries);
    const TopK expected_b = answers(b, queries);

    BM25 live;
    live.set_model(first, 1.5, 0.75);
    std::atomic<bool> stop{false};
    // Counted atomically by the readers and checked after the joins, since check() increments a
    // plain int, which several threads must not do at once.
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The shared lock spans the whole query batch, so that a swap cannot fall between
                // two of its queries.
                const std::shared_lock lock(live.lock.state);
                const TopK got = answers(live, queries);
                if (got != expected_a && got != expected_b) {
                    ++mixed;
                }
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        // The writer lock covers the whole step, but the state lock is taken after the new model
        // is built, so readers can keep answering during the rebuild and wait for the swap alone.
        // On leaving, the state lock goes first, then the old model now in `fresh`, then the
        // writer lock.
        const std::unique_lock writer(live.lock.writer);
        BM25 fresh;
        // Even steps install the second model and odd ones the first; as `live` starts with the
        // first, every swap changes the model.
        fresh.set_model(i % 2 == 0 ? second : first, i % 2 == 0 ? 1.2 : 1.5, i % 2 == 0 ? 0.5 : 0.75);
        const std::unique_lock state(live.lock.state);
        std::swap(live, fresh);
    }
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    check(mixed.load() == 0, "readers saw only the old or the new model");
}

void parallel_batches_equal_serial_ones() {
    BM25 model;
    model.set_model(random_corpus(4, 500, 40), 1.5, 0.75);
    const OwnedCorpus queries = random_corpus(5, 90, 45);
    const size_t width = 7;
    std::vector<double> serial_scores(queries.size() * width), parallel_scores(queries.size() * width);
    std::vector<int64_t> serial_ids(queries.size() * width), parallel_ids(queries.size() * width);
    model.search_rows(queries, width, 1, nullptr, serial_scores, serial_ids);
    model.search_rows(queries, width, 4, nullptr, parallel_scores, parallel_ids);
    check(serial_ids == parallel_ids, "search ids do not depend on threads");
    // The doubles are compared exactly, without a tolerance: the number of threads must not alter
    // the rounding.
    check(serial_scores == parallel_scores, "search scores do not depend on threads");
    std::vector<double> rows(queries.size() * model.doc_n);
    model.score_rows(queries, rows, 3);
    const auto reference = model.get_scores(queries);
    bool same = true;
    for (size_t q = 0; q < queries.size(); ++q) {
        for (size_t d = 0; d < model.doc_n; ++d) {
            // Rows lie one query after another, doc_n = 500 entries each, so query 2 and document
            // 3 meet at 1003.
            same = same && rows[q * model.doc_n + d] == reference[q][d];
        }
    }
    check(same, "score rows equal get_scores");
}

void interrupted_work_stops_every_worker() {
    BM25 model;
    model.set_model(random_corpus(6, 2000, 40), 1.5, 0.75);
    const OwnedCorpus queries = random_corpus(7, 5000, 45);
    std::atomic<int> polls{0};
    // The first poll lets the work go on; the second and later ones ask it to stop.
    InterruptCheck stop_soon([&] { return ++polls >= 2; });
    InterruptScope scope(&stop_soon);
    std::vector<double> rows(queries.size() * model.doc_n);
    bool interrupted = false;
    try {
        // One batch may end before the second poll, so it is repeated; the bound makes the test
        // fail rather than run forever if no interrupt comes.
        for (int round = 0; round < 100000 && !interrupted; ++round) {
            model.score_rows(queries, rows, 3);
        }
    } catch (const Interrupted&) {
        interrupted = true;
    }
    check(interrupted, "an interrupt poll stops a parallel batch");
}

}  // namespace

void marked_ids_come_out_ascending() {
    // Sizes on both sides of the switch from sorting to the pass over the flags, and lengths that
    // leave a tail shorter than a word.
    std::mt19937 rng(7);
    for (const size_t doc_n : {size_t{1}, size_t{13}, size_t{64}, size_t{1001}, size_t{40000}}) {
        // For 1001 documents this gives 1, 21, 334 and 1001 ids. None exceeds doc_n, which the
        // loop below needs: it draws until it has that many distinct ids.
        for (const size_t wanted : {size_t{1}, doc_n / 50 + 1, doc_n / 3 + 1, doc_n}) {
            std::vector<uint8_t> marks(doc_n, 0);
            std::vector<uint32_t> ids;
            std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(doc_n - 1));
            while (ids.size() < wanted) {
                const uint32_t d = pick(rng);
                // The flag rejects repeats, so marks and ids name the same set, with the ids in
                // random order.
                if (marks[d] == 0) {
                    marks[d] = 1;
                    ids.push_back(d);
                }
            }
            std::vector<uint32_t> expected = ids;
            std::sort(expected.begin(), expected.end());
            tarnwick::sort_marked(ids, marks);
            check(ids == expected, "sort_marked gives the flagged ids ascending");
        }
    }
}

// The table, lengths, document frequencies and vocabulary of a corpus counted in chunks equal
// those of one count of the whole corpus, empty chunks and counts past a byte included.
void chunked_count_equals_one_count() {
    OwnedCorpus whole_parts = random_corpus(11, 700, 90);
    std::vector<std::vector<std::string>> docs;
    for (size_t d = 0; d < whole_parts.size(); ++d) {
        std::vector<std::string_view> tokens;
        whole_parts.tokens(d, tokens);
        docs.emplace_back(tokens.begin(), tokens.end());
        // Eight of the 700 documents, 0, 97 and so on to 679, get 300 to 979 copies of one word,
        // all above 255.
        if (d % 97 == 0) {
            docs.back().insert(docs.back().end(), 300 + d, "many");   // a count the byte cannot hold
        }
    }
    const OwnedCorpus whole(docs);
    BM25 one;
    one.init(whole);
    // With 700 documents these sizes give 700 chunks, eleven (the last of 60) and a single one.
    for (const size_t size : {size_t{1}, size_t{64}, size_t{1000}}) {
        auto count = std::make_unique<Base::ChunkedCount>();
        // The empty chunks here and after each real one must not shift the numbers of the
        // documents that follow.
        count->add(OwnedCorpus());
        for (size_t start = 0; start < docs.size(); start += size) {
            const size_t end = std::min(docs.size(), start + size);
            count->add(OwnedCorpus(std::vector<std::vector<std::string>>(docs.begin() + static_cast<std::ptrdiff_t>(start),
                                                                          docs.begin() + static_cast<std::ptrdiff_t>(end))));
            count->add(OwnedCorpus());
        }
        BM25 chunked;
        chunked.init(ChunkCountedCorpus(std::move(count)));
        const FreqTable::PartsView a = one.freq->parts();
        const FreqTable::PartsView b = chunked.freq->parts();
        // The four-iterator form of equal also compares lengths, so a table that is a mere prefix
        // of the other fails.
        const auto same = [](auto x, auto y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
        check(a.doc_count == b.doc_count && same(a.offsets, b.offsets) && same(a.docs, b.docs) &&
                  same(a.small_counts, b.small_counts) && same(a.large_counts, b.large_counts),
              "a chunked count's postings table equals one count's");
        // Without a large count the comparison of large_counts above would hold for two empty
        // ranges and prove nothing.
        check(!a.large_counts.empty(), "the corpus holds counts past a byte");
        // The averages are compared as bit patterns, so a sum that was added up differently and
        // rounds differently is noticed.
        check(same(one.dl.span(), chunked.dl.span()) && one.doc_n == chunked.doc_n &&
                  std::bit_cast<uint64_t>(one.avgdl) == std::bit_cast<uint64_t>(chunked.avgdl),
              "a chunked count's lengths equal one count's");
        // The sizes must agree before the loop, which asks both vocabularies for the same ids;
        // find() is dereferenced after contains() has said the id is there.
        bool same_terms = one.vocab.size() == chunked.vocab.size();
        for (uint32_t id = 0; same_terms && id < one.vocab.size(); ++id) {
            same_terms = one.vocab.term(id) == chunked.vocab.term(id) && one.df.contains(id) == chunked.df.contains(id) &&
                         (!one.df.contains(id) || *one.df.find(id) == *chunked.df.find(id));
        }
        check(same_terms, "a chunked count's terms, ids and document frequencies equal one count's");
    }
}

// A failed check is counted and does not stop the run, so one run can report failures from several
// tests.
int main() {
    chunked_count_equals_one_count();
    marked_ids_come_out_ascending();
    document_limit_is_refused();
    readers_see_old_or_new_model();
    parallel_batches_equal_serial_ones();
    interrupted_work_stops_every_worker();
    if (failures == 0) {
        std::printf("core_tests: all passed\n");
    }
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
