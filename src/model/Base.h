#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/Corpus.h"
#include "index/CountWeightRule.h"
#include "index/FreqTable.h"
#include "index/LengthWeights.h"
#include "index/MaxScore.h"
#include "index/Memory.h"
#include "index/Parallel.h"
#include "index/Ranking.h"
#include "index/ScoreBounds.h"
#include "index/SparePool.h"
#include "index/SubsetListings.h"
#include "index/TermMap.h"
#include "index/Vocabulary.h"
#include "index/WeightTable.h"
#include "model/DocumentSplice.h"
#include "model/Fields.h"
#include "model/Shard.h"
#include "text/TextAnalyzer.h"

namespace tarnwick {


// A reader-writer lock that lets a waiting writer in before readers that come after it: the C
// library's lock prefers readers, so a steady stream of them could hold a change off for ever.
// Not recursive: a thread holding it shared must not take it again.
class StateLock {
public:
    void lock() {
        const std::lock_guard gate(gate_);
        rw_.lock();
    }
    void unlock() { rw_.unlock(); }
    void lock_shared() {
        { const std::lock_guard gate(gate_); }
        rw_.lock_shared();
    }
    void unlock_shared() { rw_.unlock_shared(); }

private:
    std::mutex gate_;
    std::shared_mutex rw_;
};

// Guards one model object for concurrent use: readers share `state`; a change holds `writer`
// for its whole length (changes are serial) and `state` exclusively only while it installs its
// result. Copying or moving a model never copies its lock.
struct ObjectLock {
    std::mutex writer;
    StateLock state;

    ObjectLock() = default;
    ObjectLock(const ObjectLock&) noexcept {}
    ObjectLock& operator=(const ObjectLock&) noexcept { return *this; }
};

// How a top-n query is answered. All three give the same ids, order and scores; the choice exists
// so that each path can be checked against the others.
//  - automatic: MaxScore where the query can be bounded safely and the top n is small next to
//    the entries the terms list (pruning then pays), else exhaustive;
//  - pruned: MaxScore wherever the query can be bounded safely;
//  - exhaustive: every listed entry (or every document) scored.
enum class RankStrategy { automatic, pruned, exhaustive };

// Corpus statistics, the weight table and the scoring shared by every ranking model. Every
// term-keyed table is keyed by the object's own vocabulary ids. A model is copyable, so that a
// change can be made on a copy and installed whole.
class Base {
public:
    using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<uint32_t>>>;
    static constexpr std::string_view class_name = "Base";

    Base() = default;
    virtual ~Base() = default;
    Base(const Base&) = default;
    Base& operator=(const Base&) = default;
    Base(Base&&) = default;
    Base& operator=(Base&&) = default;

    // Replaces doc_n, avgdl, dl, freq and df with the statistics of `corpus` (taken as they are
    // from a CountedCorpus, which was counted while it was read).
    void init(const TokenizedCorpus& corpus);

    // Counts a corpus while its documents are still being read (from Python objects, with the
    // GIL, on the reading thread): helper threads count runs of documents as soon as they are
    // readable, and the reading thread counts the last run once it has read everything, the run's
    // start chosen then so that the last helper and the reader finish together. The counts, the
    // vocabulary and its ids equal those of count_statistics on `workers` threads.
    // The reader calls documents_read as documents become readable, in order, and finish() (with
    // the GIL released) once all are; stop() (or the destructor) abandons the count.
    // The statistics of a corpus, counted without touching any field (BM25F keeps them per field).
    struct Statistics {
        size_t doc_n = 0;
        double avgdl = 0.0;
        std::vector<uint32_t> dl;
        TermMap<double> df;
        SharedFreqTable freq;
    };

    class CountWhileReading {
    public:
        // `corpus`'s size() and length_hint() hold from the start; a document's tokens are read
        // only once documents_read has covered it. On one worker, finish() counts everything.
        CountWhileReading(const TokenizedCorpus& corpus, unsigned workers);
        ~CountWhileReading();
        CountWhileReading(const CountWhileReading&) = delete;
        CountWhileReading& operator=(const CountWhileReading&) = delete;

        // The first `documents` documents are readable. Throws a helper's failure, if any.
        void documents_read(size_t documents);
        // Counts the last run and waits for the helpers; after it, the corpus is no longer read.
        void finish();
        // Stops and joins the helpers; the corpus is no longer read after it.
        void stop() noexcept;
        // After finish(): joins the runs' counts into the statistics and vocabulary that take()
        // hands out (which does it itself otherwise). Reads nothing of the corpus.
        void merge();
        // After finish(): the counts and their vocabulary (once).
        Statistics take(Vocabulary& vocab);

    private:
        friend class Base;
        struct State;
        std::unique_ptr<State> state_;
    };
    // A corpus counted chunk after chunk (add_chunks), each chunk's tokens read once and then free
    // to go: the counts of every chunk are kept compact (about 5 bytes per posting), their terms
    // as ids of a vocabulary of the count's own, until take() lays them out as one table.
    class ChunkedCount {
    public:
        ChunkedCount();
        ~ChunkedCount();
        ChunkedCount(const ChunkedCount&) = delete;
        ChunkedCount& operator=(const ChunkedCount&) = delete;

        // Counts the documents of `chunk` after those counted so far. Throws std::length_error
        // beyond kMaxDocuments documents; after a throw the count is only fit to be dropped.
        void add(const TokenizedCorpus& chunk);
        size_t doc_n() const;
        size_t token_n() const;
        // The statistics of every document counted, in order, as count_statistics makes them for
        // their concatenation: the count's terms are interned in `vocab` in order of first
        // appearance and the table keyed by its ids. Each chunk's counts are freed as soon as
        // they are in the table. Once. With `leading` (a table in vocab's ids), the table holds
        // its first `leading_docs` documents first, the counted ones after them: the table of
        // those documents with the counted ones appended, laid out in one pass.
        Statistics take(Vocabulary& vocab, const FreqTable* leading = nullptr, size_t leading_docs = 0);

    private:
        struct State;
        std::unique_ptr<State> state_;
    };

    // Worker count of a fresh count of `corpus` on `threads` threads (1: counted by one thread).
    static unsigned counting_workers(const TokenizedCorpus& corpus, unsigned threads);
    // idf[t] = ln(doc_n + 1) - ln(df[t] + 0.5) for every key of df.
    void set_idf();

    // The statistics of `corpus` as one part of a larger corpus (single-field form).
    static PartStatistics part_statistics(const TokenizedCorpus& corpus);
    // Runs `build` (the class's own set_model over one part of a corpus) so that it builds a shard
    // of the whole corpus that `whole` describes: once the part is counted, the build interns
    // every term of the whole corpus and keeps its figures in whole_corpus, so that its one idf
    // and weight pass reads them. BM25T also needs `log_sums`, the carried sums of the whole
    // corpus. Throws std::invalid_argument from the build when `whole` does not cover the part.
    template <class Build>
    void build_as_shard(const PartStatistics& whole, const CarriedLogSums* log_sums, Build&& build) {
        struct Reset {
            PendingShard& pending;
            ~Reset() {
                pending.whole = nullptr;
                pending.log_sums = nullptr;
            }
        } reset{pending_shard_};
        pending_shard_.whole = &whole;
        pending_shard_.log_sums = log_sums;
        build();
    }

    virtual void set_tf(double /*k*/, double /*b*/) {}
    // How this model's weight pass weighs a count in a document, with the parameters and lengths
    // a weight pass would use now; nullopt for a model whose count weights follow no such rule.
    // An index file leaves out the count weights that follow it, and computes them again at load.
    virtual std::optional<CountWeightRule> count_weight_rule() const { return std::nullopt; }
    virtual void set_model(const TokenizedCorpus& /*corpus*/, double /*k*/, double /*b*/) {}

    // Document-list changes (add, delete, replace). This object, fresh and of the class of
    // `before`, becomes `before` changed by `splice`: `before`'s parameters, counts switch and
    // terms, the statistics of the changed list counted from `before`'s postings and from `added`
    // (one corpus per field, its documents going to splice.inserted in order; no token of the
    // kept documents is read again), then idf and weights from those statistics, exactly as a
    // build over the changed list makes them. Throws std::length_error when `before`'s tables
    // do not cover its documents or the list would outgrow kMaxDocuments, std::invalid_argument
    // when `added` holds the wrong number of fields or documents.
    void build_spliced(const Base& before, const DocumentSplice& splice, std::span<const TokenizedCorpus* const> added);
    // How many corpora a change adds documents through (BM25F: one per field).
    virtual size_t field_count() const { return 1; }
    // Whether every parameter still reads 0 (a model never built or loaded); set_default_parameters
    // then gives them the values a build uses by default, for `field_n` fields.
    virtual bool parameters_unset() const { return true; }
    virtual void set_default_parameters(size_t /*field_n*/) {}

    std::vector<std::vector<double>> get_scores(const TokenizedCorpus& queries) const;
    // Every query's scores, row after row, into `out` (queries.size() x doc_n), on `threads`
    // workers (0: one per core). Each row equals get_scores' bit for bit.
    void score_rows(const TokenizedCorpus& queries, std::span<double> out, unsigned threads) const;
    // The best `width` documents of every query in ranking order, row after row: scores into
    // `scores`, ids into `ids` (queries.size() x width each). Without `subset` width is at most
    // doc_n; with it (ascending, unique ids below doc_n) only those documents rank and width is
    // at most subset->size().
    void search_rows(const TokenizedCorpus& queries, size_t width, unsigned threads,
                     const std::vector<uint32_t>* subset, std::span<double> scores, std::span<int64_t> ids,
                     RankStrategy strategy = RankStrategy::automatic) const;
    // Work of pruned top-n ranking (RankStrategy::pruned) over a batch: entries the queries'
    // terms list (below doc_n), entries read (all of them for a query ranked exhaustively), and
    // candidates scored exactly.
    struct PruningWork {
        size_t listed = 0;
        size_t read = 0;
        size_t scored = 0;
    };
    PruningWork pruning_work(const TokenizedCorpus& queries, size_t n) const;
    TopK get_topk(const TokenizedCorpus& queries, size_t n) const;
    // Indices of the best n documents of every query, best first.
    std::vector<std::vector<uint32_t>> get_topk_indices(const TokenizedCorpus& queries, size_t n) const;
    std::vector<std::vector<std::string>> get_topk_docs(const TokenizedCorpus& queries,
                                                        const std::vector<std::string_view>& docs,
                                                        size_t n) const;

    // Fields. Term tables are keyed by vocab ids.
    Vocabulary vocab;
    size_t doc_n = 0;
    double avgdl = 0.0;
    StoredArray<uint32_t> dl;   // may lie in a loaded index file
    TermMap<double> df;
    TermMap<double> idf;
    WeightTable tf;
    SharedFreqTable freq = std::make_shared<FreqTable>();
    // Weigh a term by its count in the document instead of its presence; read by every weight
    // pass (set_tf, set_model), left alone by everything else.
    bool counts = false;
    // Set by every build (init included) and every load. A model that was never built nor given
    // documents by hand has nothing to search or save; one built on an empty corpus has.
    bool built = false;
    bool never_built() const { return !built && doc_n == 0 && vocab.size() == 0; }
    // Worker threads of a build or change (0: one per core); its results never depend on them.
    // Set by the caller on the object it builds; never saved.
    unsigned build_threads = 1;
    // How raw text becomes terms, when the model was built from raw text (null: built from tokens).
    std::shared_ptr<const TextAnalyzer> analyzer;

    // The figures of the whole corpus when this object is one shard of it: the idf and weight
    // passes read them in place of the shard's own, so that the shard's idf and weights equal
    // those of an index over the whole corpus. The tables (doc_n, dl, df, freq) stay the shard's.
    struct WholeCorpus {
        size_t doc_n = 0;
        double avgdl = 0.0;
        TermMap<double> df;                   // every term of the whole corpus (BM25F: fields holding it)
        std::vector<double> field_avgdl;      // BM25F
        std::vector<TermMap<double>> field_df;  // BM25F
        // BM25T: each term's sum of ln c over the whole corpus, taken with this b and counts switch.
        TermMap<double> log_sums;
        double log_sums_b = 0.0;
        bool log_sums_counts = false;
    };
    std::optional<WholeCorpus> whole_corpus;

    mutable ObjectLock lock;

protected:
    // build_spliced's steps: the parameters, the statistics, then idf and weights from them.
    virtual void copy_parameters(const Base& /*from*/) {}
    virtual void splice_statistics(const Base& before, const DocumentSplice& splice,
                                   std::span<const TokenizedCorpus* const> added);
    virtual void refresh_weights() {}
    // One field's statistics after `splice`, the new terms of `added` interned in vocab.
    struct SplicedField {
        std::vector<uint32_t> dl;
        double avgdl = 0.0;
        TermMap<double> df;
        SharedFreqTable freq;
    };
    SplicedField splice_field(std::span<const uint32_t> old_dl, const FreqTable& old_freq, const DocumentSplice& splice,
                              const TokenizedCorpus& added);

    // Set while a change makes its weights (build_spliced): count weights then follow the class's
    // count_weight_rule() (the one its weight pass uses with the model's parameters) and are
    // computed per term on first use, each equal to what the weight pass computes.
    bool defer_count_weights_ = false;
    // Memory of the tables that changes replaced, for the next change's tables to write into
    // (SpareMappings.h); shared by every state a change makes from this one. Null until a change.
    SharedSpareMappings spare_memory_;

    // The whole corpus a build in progress is a shard of (build_as_shard); never copied.
    struct PendingShard {
        const PartStatistics* whole = nullptr;
        const CarriedLogSums* log_sums = nullptr;
        PendingShard() = default;
        PendingShard(const PendingShard&) noexcept {}
        PendingShard& operator=(const PendingShard&) noexcept { return *this; }
    };
    PendingShard pending_shard_;
    // Every build calls this once its part is counted, before its idf and weight passes: within
    // build_as_shard it checks the part against the whole corpus and adopts the whole's figures.
    void adopt_pending_shard();

    size_t idf_doc_n() const { return whole_corpus ? whole_corpus->doc_n : doc_n; }
    double weight_avgdl() const { return whole_corpus ? whole_corpus->avgdl : avgdl; }
    // The terms the idf and weight passes cover, with their document frequencies.
    const TermMap<double>& idf_df() const { return whole_corpus ? whole_corpus->df : df; }
    // Fills whole_corpus from `whole` (its terms interned); BM25F adds its per-field figures.
    virtual void set_whole_corpus(const PartStatistics& whole);
    // The document frequencies of this part, one table per counted field.
    virtual std::vector<const TermMap<double>*> part_df_tables() const { return {&df}; }
    virtual bool counts_fields() const { return false; }
    // Throws std::invalid_argument when `whole` lacks this part's documents or terms.
    void require_covers_part(const PartStatistics& whole) const;

    // Forgets every statistic, table and term, so that a build starts from a fresh state.
    void clear_tables();
    // The common start of a build: a fresh state, the statistics of `corpus` and Base's idf.
    void build_statistics_and_idf(const TokenizedCorpus& corpus) {
        clear_tables();
        init(corpus);
        adopt_pending_shard();
        Base::set_idf();
    }
    // Weight pass of the models whose weight depends on the term's t and the document length L
    // alone. With presence (counts false) t is 1.0 or 0.0, so weight(t, L) is needed twice per
    // document, never per posting. With counts, t is the term's count in the document: a count of 1
    // reuses the document's presence weight, any other is needed per posting. Each pair (t, L) that
    // recurs is evaluated once (LengthWeights).
    // `reads_lengths` false: the model ignores L, so dl need not cover the documents.
    template <class Weight>
    void set_document_weights(bool reads_lengths, Weight&& weight) {
        require_statistics_cover_documents(reads_lengths);
        const LengthWeights table(reads_lengths ? dl.span().first(doc_n) : std::span<const uint32_t>{}, doc_n, weight);
        std::vector<double> present(doc_n);
        std::vector<double> absent(doc_n);
        std::vector<double> lengths(doc_n);
        for_each_document_run([&](size_t begin, size_t end) {
            for (size_t d = begin; d < end; ++d) {
                lengths[d] = reads_lengths ? static_cast<double>(dl[d]) : 0.0;
                const uint32_t row = table.row(d);
                present[d] = row != LengthWeights::kNoRow ? table.at(row, 1) : weight(1.0, lengths[d]);
                absent[d] = row != LengthWeights::kNoRow ? table.at(row, 0) : weight(0.0, lengths[d]);
            }
        });
        if (!counts) {
            install_weights(WeightTable::shared(freq, idf_df(), std::move(present), absent));
            return;
        }
        // Only the postings whose weight differs from the document's presence weight (in practice
        // those with a count above 1) keep a weight of their own, found run of terms by run.
        const std::vector<uint32_t> bounds = term_run_bounds();
        const size_t run_n = bounds.size() - 1;
        const auto start = [&](uint32_t id) { return id < freq->id_bound() ? freq->first_posting(id) : freq->posting_count(); };
        // Commonly every posting counts: every document of the table is one of the model's and
        // every term with postings a key. Then the postings are read in one stream, whatever
        // their terms; otherwise term by term, each within its documents below doc_n.
        bool every_posting = freq->doc_count() <= doc_n;
        for (uint32_t id = 0; every_posting && id < freq->id_bound(); ++id) {
            every_posting = start(id + 1) == start(id) || idf_df().contains(id);
        }
        if (defer_count_weights_ && every_posting) {
            // A change: each term's count weights are computed where a query first reads them.
            if (std::optional<CountWeightRule> rule = count_weight_rule()) {
                install_weights(WeightTable::shared_with_count_rule(freq, idf_df(), std::move(present), absent,
                                                                    std::move(*rule)));
                return;
            }
        }
        const auto weigh = [&](uint64_t posting, uint32_t d, uint32_t count, auto&& keep) {
            const uint32_t row = table.row(d);
            if (row != LengthWeights::kNoRow && count < LengthWeights::kCounts) {
                // The document's presence weight is in the same row.
                const double value = table.at(row, count);
                if (std::bit_cast<uint64_t>(value) != std::bit_cast<uint64_t>(table.at(row, 1))) {
                    keep(posting, value);
                }
                return;
            }
            const double value = weight(static_cast<double>(count), lengths[d]);
            if (std::bit_cast<uint64_t>(value) != std::bit_cast<uint64_t>(present[d])) {
                keep(posting, value);
            }
        };
        const auto run_overrides = [&](size_t r, auto&& keep) {
            if (every_posting) {
                freq->for_each_posting_count_not_one(start(bounds[r]), start(bounds[r + 1]),
                                                     [&](uint64_t p, uint32_t d, uint32_t count) { weigh(p, d, count, keep); });
                return;
            }
            for (uint32_t id = bounds[r]; id < bounds[r + 1]; ++id) {
                if (!idf_df().contains(id)) {
                    continue;
                }
                const std::span<const uint32_t> docs = freq->docs_below(id, doc_n);
                const uint64_t first = freq->first_posting(id);
                freq->for_each_count_not_one(id, docs.size(),
                                             [&](size_t j, uint32_t count) { weigh(first + j, docs[j], count, keep); });
            }
        };
        // The postings of a run whose count is not 1 bound its overrides: no array grows.
        const auto run_bound = [&](size_t r) { return freq->count_not_one(start(bounds[r]), start(bounds[r + 1])); };
        if (run_n == 1) {
            // One worker: straight into the table, no list of overrides in between.
            WeightOverrides::Builder overrides(freq->posting_count(), run_bound(0));
            run_overrides(0, [&](uint64_t posting, double value) { overrides.add(posting, value); });
            install_weights(WeightTable::shared_with_overrides(freq, idf_df(), std::move(present), absent,
                                                               std::move(overrides).finish()));
            return;
        }
        // Several workers: each run's overrides go straight to their slots in the table, which
        // the runs' bounds lay out in run order (the gaps a bound leaves close when they join).
        const unsigned workers = worker_count(build_threads, run_n);
        std::vector<uint64_t> starts(run_n + 1);
        std::vector<size_t> rooms(run_n);
        for (size_t r = 0; r <= run_n; ++r) {
            starts[r] = start(bounds[r]);
        }
        parallel_for(run_n, workers, [&](size_t r, unsigned) { rooms[r] = run_bound(r); });
        WeightOverrides::Builder overrides(freq->posting_count(), std::accumulate(rooms.begin(), rooms.end(), size_t{0}));
        std::vector<WeightOverrides::Builder::Run> runs = overrides.runs(starts, rooms);
        parallel_for(run_n, workers, [&](size_t r, unsigned) {
            // A copy of its own: the writers of neighbouring runs would share cache lines.
            WeightOverrides::Builder::Run own = runs[r];
            run_overrides(r, [&](uint64_t posting, double value) { own.add(posting, value); });
            runs[r] = own;
        });
        overrides.join(runs);
        install_weights(WeightTable::shared_with_overrides(freq, idf_df(), std::move(present), absent,
                                                           std::move(overrides).finish()));
    }
    // f(begin, end) over runs of documents covering [0, doc_n), on build_threads workers.
    template <class F>
    void for_each_document_run(F&& f) const {
        constexpr size_t kRun = 4096;
        const size_t run_n = (doc_n + kRun - 1) / kRun;
        parallel_for(run_n, worker_count(build_threads, run_n),
                     [&](size_t r, unsigned) { f(r * kRun, std::min(doc_n, (r + 1) * kRun)); });
    }
    // Bounds of runs of term ids, each holding about as many postings, for build_threads workers:
    // ascending ids from 0 to freq's id bound.
    std::vector<uint32_t> term_run_bounds() const;
    // The value of each class of a partition made by DocClasses::from_values.
    static std::vector<double> absent_per_class(const DocClasses& classes);
    // Makes `fresh` the weight table. Terms of the old table that `fresh` lacks keep their vectors
    // (a weight pass rebuilds only the terms it covers).
    void install_weights(WeightTable fresh);
    // Throws std::length_error when freq (or dl, if it is read) covers fewer than doc_n documents.
    void require_statistics_cover_documents(bool reads_lengths = true) const;
    // The statistics of `corpus` without touching any field (BM25F keeps them per field).
    Statistics count_statistics(const TokenizedCorpus& corpus);

private:
    using QueryTerm = WeightTable::QueryTerm;
    // Resolves every query to the (id, idf) of its tokens found in tf, checking vector lengths.
    std::vector<std::vector<QueryTerm>> resolve(const TokenizedCorpus& queries) const;
    void score_into(const std::vector<QueryTerm>& query, std::vector<double>& scores) const;
    // Scratch space of a batch of ranked queries.
    struct RankScratch {
        std::vector<double> scores;       // all 0.0 between queries
        std::vector<uint8_t> marks;
        std::vector<uint32_t> touched;
        std::vector<double> candidate_scores;
        TopSelector selector;
        MaxScore pruner;
        size_t fallbacks = 0;   // pruned queries answered exhaustively
        // The query terms' entries at the subset's documents, kept for the batch.
        SubsetListings subset_listings;
        std::vector<double> subset_sums;       // rank_subset: one per subset document, all 0.0 between queries
        FewBest few_best;
        std::vector<double> listed_sums;
        std::vector<uint32_t> ranked;          // rank_subset_by_filtering: all documents' ranking; rank_subset: its best
        std::vector<double> ranked_scores;
    };
    // The best n documents of one query, best first, with their scores when `out_scores` is
    // given; leaves the scratch ready for the next query.
    void rank_query(const std::vector<QueryTerm>& query, size_t n, RankScratch& scratch,
                    std::vector<uint32_t>& out, std::vector<double>* out_scores,
                    RankStrategy strategy = RankStrategy::automatic) const;
    // Whether MaxScore is expected to beat exhaustive ranking for this query and n.
    bool pruning_pays(const std::vector<QueryTerm>& query, size_t n) const;
    // rank_query by every listed entry (or every document).
    void rank_exhaustive(const std::vector<QueryTerm>& query, size_t n, RankScratch& scratch,
                         std::vector<uint32_t>& out, std::vector<double>* out_scores) const;
    // rank_query among the documents of `subset` only, never at a cost of the number of documents:
    // every subset document is scored from the query terms' entries in the subset (found once per
    // term and batch), at a cost of those entries plus the subset's size (once more per term whose
    // absent values add something).
    // A subset holding a large share of the documents is ranked by filtering instead (the automatic
    // choice; `pruned` always tries that first, `exhaustive` never does).
    void rank_subset(const std::vector<QueryTerm>& query, std::span<const uint32_t> subset, size_t n,
                     RankScratch& scratch, std::vector<uint32_t>& out, std::vector<double>& out_scores,
                     RankStrategy strategy) const;
    // rank_subset by rank_query over every document, keeping the subset's documents in ranking
    // order, which is exact: the one ranking order restricted to the subset is the subset's. Ranks
    // deeper while fewer than n subset documents turn up; false once automatic ranking would have
    // to go deeper than pays.
    bool rank_subset_by_filtering(const std::vector<QueryTerm>& query, std::span<const uint32_t> subset, size_t n,
                                  RankScratch& scratch, std::vector<uint32_t>& out, std::vector<double>& out_scores,
                                  RankStrategy strategy) const;
    // rank_subset's share of a term whose absent values add something: an entry or an
    // absent value per subset document.
    // Adds to `sums` (one per subset document); `before` is scratch space.
    void add_all_in_subset(const QueryTerm& term, const SubsetListings& listings, size_t handle,
                           std::span<const uint32_t> subset, std::vector<double>& sums,
                           std::vector<double>& before) const;
    // Ranks every query of the batch.
    void rank_batch(const TokenizedCorpus& queries, size_t n, std::vector<std::vector<uint32_t>>& indices,
                    std::vector<std::vector<double>>* scores) const;
    void require_topk_fits(size_t n) const;

    // Bounds of tf under idf for pruned ranking; every change of either starts them afresh.
    LazyScoreBounds bounds_;
    // Search scratch left ready for the next query by a call that completed, for the next call.
    mutable SparePool<RankScratch, 2> spare_scratch_;
};

// A corpus counted chunk by chunk (Base::ChunkedCount): its size only, and the counts that a
// build takes (once), through count_statistics. Its tokens are not kept.
class ChunkCountedCorpus final : public TokenizedCorpus {
public:
    explicit ChunkCountedCorpus(std::unique_ptr<Base::ChunkedCount> counted)
        : counted_(std::move(counted)), doc_n_(counted_->doc_n()), token_n_(counted_->token_n()) {}
    size_t size() const override { return doc_n_; }
    size_t token_count() const override { return token_n_; }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override;
    std::string_view token(size_t doc, size_t j) const override;
    Base::ChunkedCount& count() const { return *counted_; }

private:
    std::unique_ptr<Base::ChunkedCount> counted_;
    size_t doc_n_;
    size_t token_n_;
};

// A corpus counted while it was read (Base::CountWhileReading, finished): its size only, and the
// counts that a build's init takes (once). Its tokens are not kept.
class CountedCorpus final : public TokenizedCorpus {
public:
    CountedCorpus(std::unique_ptr<Base::CountWhileReading> counted, size_t doc_n, size_t token_n)
        : counted_(std::move(counted)), doc_n_(doc_n), token_n_(token_n) {}
    size_t size() const override { return doc_n_; }
    size_t token_count() const override { return token_n_; }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override;
    std::string_view token(size_t doc, size_t j) const override;
    // The count, for the one build that takes it.
    Base::CountWhileReading& count() const { return *counted_; }

private:
    std::unique_ptr<Base::CountWhileReading> counted_;
    size_t doc_n_;
    size_t token_n_;
};

}  // namespace tarnwick
