#include "model/Base.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <unordered_map>

#include "index/Memory.h"
#include "index/Ranking.h"
#include "index/TokenReader.h"
#include "index/Interrupt.h"
#include "index/Parallel.h"

namespace tarnwick {

namespace {

std::string describe_lengths(std::string_view what, size_t held, size_t doc_n) {
    return std::string(what) + " holds " + std::to_string(held) + " entries but doc_n is " +
           std::to_string(doc_n);
}

void copy_scores(const std::vector<double>& scores, const std::vector<uint32_t>& selected,
                 std::vector<double>* out) {
    if (out != nullptr) {
        out->clear();
        for (uint32_t d : selected) {
            out->push_back(scores[d]);
        }
    }
}

}  // namespace

namespace {

// The counts of one run of consecutive documents, their terms as ids of the vocabulary they were
// interned in.
struct CountedDocuments {
    FreqTable::DocMajor postings;
    std::vector<uint32_t> dl;
    std::vector<uint32_t> documents;   // per id: documents of the run holding the term
    uint64_t total_length = 0;
    size_t end = 0;                    // past the run's last document counted
};


// Counts documents [begin, end) of `corpus`, interning their terms in `vocab`. `readable(d)`
// gives the end of the documents from d on that may be counted now (waiting for one, at least,
// while the run goes on); at most `end`, and d or less once the run ends there.
// `tokens`: the tokens of documents [begin, end) (kUnknownLength when not known), for which room
// is made up front: a run has fewer postings than tokens, and the room never written to costs
// no memory, while growing the arrays as they fill would hold the old and the new copy at once
// (the build's peak on a large corpus).
template <class Readable>
void count_documents(const TokenizedCorpus& corpus, size_t begin, size_t end, Vocabulary& vocab,
                     CountedDocuments& out, size_t tokens, Readable&& readable) {
    FreqTable::DocMajor& postings = out.postings;
    postings.doc_offsets.reserve(end - begin + 1);
    out.dl.reserve(end - begin);
    if (tokens != TokenizedCorpus::kUnknownLength) {
        postings.term_ids.reserve(tokens);
        postings.counts.reserve(tokens);
    }
    // Per term id: 1 + the last document that held it, where its count sits in that document,
    // and how many documents held it so far (kept together: one cache line per token).
    struct LastSeen {
        uint32_t doc_plus_1 = 0;
        uint32_t offset = 0;
        uint32_t documents = 0;
    };
    std::vector<LastSeen> last_seen;
    TokenReader reader(corpus);
    for (size_t d = begin, stretch_end = begin; d < end; ++d) {
        if (d == stretch_end) {
            stretch_end = std::min(end, readable(d));
            if (stretch_end <= d) {
                break;
            }
        }
        check_interrupt();
        const std::vector<uint32_t>& ids = reader.intern(d, vocab);
        out.total_length += ids.size();
        out.dl.push_back(static_cast<uint32_t>(ids.size()));
        const auto doc_mark = static_cast<uint32_t>(d - begin + 1);
        const uint64_t doc_begin = postings.term_ids.size();
        for (const uint32_t id : ids) {
            if (id >= last_seen.size()) {
                last_seen.resize(std::max<size_t>(vocab.size(), 2 * last_seen.size()));
            }
            LastSeen& seen = last_seen[id];
            if (seen.doc_plus_1 == doc_mark) {
                ++postings.counts[doc_begin + seen.offset];
            } else {
                seen = {doc_mark, static_cast<uint32_t>(postings.term_ids.size() - doc_begin), seen.documents + 1};
                postings.term_ids.push_back(id);
                postings.counts.push_back(1);
            }
        }
        postings.end_document();
        out.end = d + 1;
    }
    out.documents.resize(vocab.size());
    for (size_t id = 0; id < std::min(last_seen.size(), out.documents.size()); ++id) {
        out.documents[id] = last_seen[id].documents;
    }
}

// The tokens of documents [begin, end), or kUnknownLength.
size_t tokens_of(const TokenizedCorpus& corpus, size_t begin, size_t end) {
    size_t tokens = 0;
    for (size_t d = begin; d < end; ++d) {
        const size_t length = corpus.length_hint(d);
        if (length == TokenizedCorpus::kUnknownLength) {
            return length;
        }
        tokens += length;
    }
    return tokens;
}

void count_documents(const TokenizedCorpus& corpus, size_t begin, size_t end, Vocabulary& vocab, CountedDocuments& out) {
    count_documents(corpus, begin, end, vocab, out, tokens_of(corpus, begin, end), [end](size_t) { return end; });
}

// Fewer documents than this per worker are counted on one thread: starting workers and merging
// their terms would cost more than it saves.
constexpr size_t kDocumentsPerCountingWorker = 512;

// Bounds of `runs` runs of consecutive documents covering the corpus, each holding about as many
// tokens where the corpus knows its documents' lengths (else as many documents): the runs'
// counting takes about as long. The counts do not depend on the bounds.
std::vector<size_t> run_bounds(const TokenizedCorpus& corpus, size_t runs) {
    const size_t docs = corpus.size();
    std::vector<size_t> bounds(runs + 1, docs);
    bounds[0] = 0;
    const size_t tokens = corpus.token_count();
    bool known = runs > 1;
    for (size_t d = 0; known && d < docs; ++d) {
        known = corpus.length_hint(d) != TokenizedCorpus::kUnknownLength;
    }
    if (!known || tokens == 0) {
        for (size_t r = 1; r < runs; ++r) {
            bounds[r] = docs * r / runs;
        }
        return bounds;
    }
    size_t r = 1;
    size_t seen = 0;
    for (size_t d = 0; d < docs && r < runs; ++d) {
        // Run r starts at the first document past r / runs of the tokens.
        while (r < runs && seen >= tokens / runs * r + tokens % runs * r / runs) {
            bounds[r++] = d;
        }
        seen += corpus.length_hint(d);
    }
    return bounds;
}

Base::Statistics merge_counted_runs(std::vector<CountedDocuments>& runs, std::vector<Vocabulary>& run_vocab,
                                    Vocabulary& vocab, size_t doc_n, unsigned workers);

}  // namespace

Base::Statistics Base::count_statistics(const TokenizedCorpus& corpus) {
    if (const auto* chunked = dynamic_cast<const ChunkCountedCorpus*>(&corpus)) {
        return chunked->count().take(vocab);
    }
    Statistics s;
    s.doc_n = corpus.size();
    if (s.doc_n > kMaxDocuments) {
        throw std::length_error("a corpus holds at most " + std::to_string(kMaxDocuments) + " documents, not " +
                                std::to_string(s.doc_n));
    }
    const unsigned workers = worker_count(build_threads, s.doc_n / kDocumentsPerCountingWorker);
    // Runs of consecutive documents, one per worker. The first interns its terms in the model's
    // vocabulary directly, the others in vocabularies of their own, whose terms then join the
    // model's run by run in their order of first appearance: the ids, and the vocabulary's table,
    // come out as one pass over the documents in order makes them.
    std::vector<CountedDocuments> runs(workers);
    std::vector<Vocabulary> run_vocab(workers);
    const std::vector<size_t> bounds = run_bounds(corpus, workers);
    parallel_for(workers, workers, [&](size_t r, unsigned) {
        count_documents(corpus, bounds[r], bounds[r + 1], r == 0 ? vocab : run_vocab[r], runs[r]);
    });
    return merge_counted_runs(runs, run_vocab, vocab, s.doc_n, workers);
}

namespace {

// The ids in `vocab` of every term of `local`, interned there in the order of local's ids.
std::vector<uint32_t> intern_in_order(const Vocabulary& local, Vocabulary& vocab) {
    const auto size = static_cast<uint32_t>(local.size());
    std::vector<uint32_t> model_id(size);
    // Looked up in batches, their slots fetched first: most lookups miss the cache otherwise.
    constexpr uint32_t kBatch = 64;
    uint64_t hashes[kBatch];
    for (uint32_t from = 0; from < size; from += kBatch) {
        const uint32_t to = std::min(size, from + kBatch);
        for (uint32_t id = from; id < to; ++id) {
            hashes[id - from] = Vocabulary::hash(local.term(id));
            vocab.prefetch(hashes[id - from]);
        }
        for (uint32_t id = from; id < to; ++id) {
            model_id[id] = vocab.intern(local.term(id), hashes[id - from]);
        }
    }
    return model_id;
}

// The statistics of runs of consecutive documents counted apart (run 0 interned in `vocab`, each
// other in its own vocabulary), as one count of all of them in order makes them.
Base::Statistics merge_counted_runs(std::vector<CountedDocuments>& runs, std::vector<Vocabulary>& run_vocab,
                                    Vocabulary& vocab, size_t doc_n, unsigned workers) {
    Base::Statistics s;
    s.doc_n = doc_n;
    std::vector<std::vector<uint32_t>> model_id(workers);
    for (size_t r = 1; r < workers; ++r) {
        check_interrupt();
        model_id[r] = intern_in_order(run_vocab[r], vocab);
        run_vocab[r].clear();
    }
    // Every run's postings and document counts in the model's ids.
    std::vector<std::vector<uint32_t>> documents_per_run(workers);
    parallel_for(workers, workers, [&](size_t r, unsigned) {
        CountedDocuments& run = runs[r];
        std::vector<uint32_t>& documents = documents_per_run[r];
        documents.assign(vocab.size(), 0);
        if (r == 0) {
            std::copy(run.documents.begin(), run.documents.end(), documents.begin());
        } else {
            for (uint32_t& id : run.postings.term_ids) {
                id = model_id[r][id];
            }
            for (size_t id = 0; id < run.documents.size(); ++id) {
                documents[model_id[r][id]] = run.documents[id];
            }
        }
        run.documents = {};
    });

    uint64_t total_length = 0;
    s.dl.reserve(s.doc_n);
    for (const CountedDocuments& run : runs) {
        total_length += run.total_length;
        s.dl.insert(s.dl.end(), run.dl.begin(), run.dl.end());
    }
    s.avgdl = static_cast<double>(total_length) / static_cast<double>(s.doc_n);
    std::vector<uint32_t> documents = documents_per_run[0];
    for (size_t r = 1; r < workers; ++r) {
        for (size_t id = 0; id < documents.size(); ++id) {
            documents[id] += documents_per_run[r][id];
        }
    }
    s.df.reserve_ids(vocab.size());
    for (uint32_t id = 0; id < vocab.size(); ++id) {
        if (documents[id] > 0) {
            // A sum of 1.0 per document is exact in a double, so this equals adding them one by one.
            s.df.set(id, static_cast<double>(documents[id]));
        }
    }
    if (workers == 1) {
        s.freq = std::make_shared<FreqTable>(runs[0].postings, vocab.size(), documents);
    } else {
        std::vector<const FreqTable::DocMajor*> blocks;
        for (const CountedDocuments& run : runs) {
            blocks.push_back(&run.postings);
        }
        s.freq = std::make_shared<FreqTable>(FreqTable::from_blocks(blocks, documents_per_run, vocab.size(), workers));
    }
    return s;
}

}  // namespace

unsigned Base::counting_workers(const TokenizedCorpus& corpus, unsigned threads) {
    return worker_count(threads, corpus.size() / kDocumentsPerCountingWorker);
}

// Runs 0 .. W - 2 go to helper threads, each counting its documents as they become readable;
// the reader counts run W - 1 after reading. Every run but the last two has the bounds that
// count_statistics gives it. Run W - 2 ends where the reader's run starts: chosen once every
// document is read, halfway by tokens between where its helper got to and the corpus's end.
struct Base::CountWhileReading::State {
    const TokenizedCorpus& corpus;
    const unsigned workers;
    const size_t doc_n;
    std::vector<size_t> bounds;
    std::vector<CountedDocuments> runs;
    std::vector<Vocabulary> run_vocab;   // run 0's is the model's
    InterruptCheck check{{}};            // the helpers': a stop from the reader reaches them
    std::atomic<size_t> readable{0};
    std::atomic<bool> stopping{false};
    std::mutex split_mutex;              // between the last helper's claims and the reader's split
    size_t split = SIZE_MAX;             // the end of run W - 2, once chosen
    size_t claimed = 0;                  // run W - 2 counts documents below this so far
    std::vector<std::thread> helpers;
    std::exception_ptr failure;
    std::mutex failure_mutex;
    bool finished = false;
    bool merged = false;
    Statistics merged_statistics;
    Vocabulary merged_vocab;
    bool lengths_known = false;
    std::vector<size_t> run_tokens;      // per helper's run: its tokens (at most), for its room

    State(const TokenizedCorpus& c, unsigned w)
        : corpus(c), workers(w), doc_n(c.size()), bounds(run_bounds(c, w)), runs(w), run_vocab(w) {
        claimed = w >= 2 ? bounds[w - 2] : 0;
        lengths_known = true;
        for (size_t d = 0; lengths_known && d < doc_n; ++d) {
            lengths_known = c.length_hint(d) != TokenizedCorpus::kUnknownLength;
        }
        // Taken here, on the reading thread: the helpers never ask the corpus for lengths while
        // it is being read.
        for (unsigned r = 0; r + 1 < w; ++r) {
            run_tokens.push_back(tokens_of(c, bounds[r], r + 2 == w ? doc_n : bounds[r + 1]));
        }
    }

    // A document's weight in the split: its tokens, or 1 where the corpus does not know them.
    size_t weight_of(size_t d) const { return lengths_known ? corpus.length_hint(d) : 1; }

    // Documents to count from `d` on, at most `end`: waits until one is readable, or the count stops.
    size_t wait_readable(size_t d) {
        for (;;) {
            const size_t ready = readable.load(std::memory_order_acquire);
            if (ready > d || stopping.load(std::memory_order_acquire)) {
                return stopping.load(std::memory_order_acquire) ? d : ready;
            }
            readable.wait(ready, std::memory_order_acquire);
        }
    }

    void count_run(unsigned r) {
        // A few documents at a time: the reader's notices come every few hundred.
        constexpr size_t kStretch = 64;
        InterruptScope scope(&check);
        const bool last_helper = r + 2 == workers;
        count_documents(corpus, bounds[r], last_helper ? doc_n : bounds[r + 1], run_vocab[r], runs[r], run_tokens[r],
                        [&](size_t d) {
            const size_t ready = wait_readable(d);
            if (!last_helper) {
                return std::min(ready, d + kStretch);
            }
            const std::lock_guard lock(split_mutex);
            claimed = std::min({ready, d + kStretch, split});
            return claimed;
        });
    }

    void run_helper(unsigned r) {
        try {
            count_run(r);
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
            check.stop();
        }
    }

    // Where the reader's run starts, all documents being readable: halfway by tokens between the
    // last helper's progress and the end, so that both have as much left.
    size_t choose_split() {
        const std::lock_guard lock(split_mutex);
        uint64_t left = 0;
        for (size_t d = claimed; d < doc_n; ++d) {
            left += weight_of(d);
        }
        size_t at = claimed;
        for (uint64_t tokens = 0; at < doc_n && 2 * tokens < left; ++at) {
            tokens += weight_of(at);
        }
        split = at;
        return split;
    }

    void join() noexcept {
        for (std::thread& t : helpers) {
            if (t.joinable()) {
                t.join();
            }
        }
        helpers.clear();
    }

    void rethrow_failure() {
        const std::lock_guard lock(failure_mutex);
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

Base::CountWhileReading::CountWhileReading(const TokenizedCorpus& corpus, unsigned workers)
    : state_(std::make_unique<State>(corpus, std::max(1u, workers))) {
    if (state_->doc_n > kMaxDocuments) {
        throw std::length_error("a corpus holds at most " + std::to_string(kMaxDocuments) + " documents, not " +
                                std::to_string(state_->doc_n));
    }
    try {
        for (unsigned r = 0; r + 1 < state_->workers; ++r) {
            state_->helpers.emplace_back([this, r] { state_->run_helper(r); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

Base::CountWhileReading::~CountWhileReading() { stop(); }

void Base::CountWhileReading::documents_read(size_t documents) {
    state_->readable.store(documents, std::memory_order_release);
    state_->readable.notify_all();
    if (state_->check.stopped()) {
        state_->rethrow_failure();
    }
}

void Base::CountWhileReading::stop() noexcept {
    state_->stopping.store(true, std::memory_order_release);
    state_->check.stop();
    // A new value wakes every helper waiting for one (they see the stop first).
    state_->readable.store(SIZE_MAX, std::memory_order_release);
    state_->readable.notify_all();
    state_->join();
}

void Base::CountWhileReading::finish() {
    State& st = *state_;
    documents_read(st.doc_n);
    try {
        const unsigned last = st.workers - 1;
        // On one worker (no helper) the reader counts everything.
        if (st.workers == 1) {
            st.split = 0;
        }
        const size_t begin = st.workers == 1 ? 0 : st.choose_split();
        count_documents(st.corpus, begin, st.doc_n, st.run_vocab[last], st.runs[last]);
    } catch (...) {
        stop();
        throw;
    }
    st.join();
    st.rethrow_failure();
    // The helpers' documents, as steps of the calling thread's count.
    if (InterruptCheck* check = detail::interrupt_slot().check) {
        check->add_steps(st.split);
    }
    st.finished = true;
}

void Base::CountWhileReading::merge() {
    State& st = *state_;
    if (!st.finished) {
        throw std::logic_error("a count merged before it finished");
    }
    if (st.merged) {
        return;
    }
    // Only the first run's terms are in its vocabulary directly; the others' join it in order.
    st.merged_vocab = std::move(st.run_vocab[0]);
    st.merged_statistics = merge_counted_runs(st.runs, st.run_vocab, st.merged_vocab, st.doc_n, st.workers);
    st.runs = {};
    st.run_vocab = {};
    st.merged = true;
}

Base::Statistics Base::CountWhileReading::take(Vocabulary& vocab) {
    State& st = *state_;
    if (!st.finished) {
        throw std::logic_error("a count taken before it finished, or twice");
    }
    merge();
    st.finished = false;
    vocab = std::move(st.merged_vocab);
    return std::move(st.merged_statistics);
}

void CountedCorpus::tokens(size_t /*doc*/, std::vector<std::string_view>& /*out*/) const {
    throw std::logic_error("the tokens of a counted corpus are not kept");
}

std::string_view CountedCorpus::token(size_t /*doc*/, size_t /*j*/) const {
    throw std::logic_error("the tokens of a counted corpus are not kept");
}

struct Base::ChunkedCount::State {
    Vocabulary vocab;                              // the count's own ids, in order of first appearance
    std::vector<FreqTable::CompactBlock> blocks;   // one per chunk
    std::vector<uint32_t> documents;               // per id: the documents holding the term
    std::vector<uint32_t> scratch;                 // per id: 0 between chunks (CompactBlock::of)
    std::vector<uint32_t> dl;
    uint64_t total_length = 0;
    bool taken = false;
};

Base::ChunkedCount::ChunkedCount() : state_(std::make_unique<State>()) {}
Base::ChunkedCount::~ChunkedCount() = default;

size_t Base::ChunkedCount::doc_n() const { return state_->dl.size(); }
size_t Base::ChunkedCount::token_n() const { return state_->total_length; }

void Base::ChunkedCount::add(const TokenizedCorpus& chunk) {
    State& st = *state_;
    if (st.taken) {
        throw std::logic_error("a chunked count added to after it was taken");
    }
    if (chunk.size() > kMaxDocuments - st.dl.size()) {
        throw std::length_error("a corpus holds at most " + std::to_string(kMaxDocuments) + " documents, not " +
                                std::to_string(st.dl.size() + chunk.size()));
    }
    CountedDocuments run;
    count_documents(chunk, 0, chunk.size(), st.vocab, run);
    st.documents.resize(st.vocab.size(), 0);
    st.scratch.resize(st.vocab.size(), 0);
    FreqTable::CompactBlock block = FreqTable::CompactBlock::of(run.postings, st.scratch);
    for (size_t i = 0; i < block.terms.size(); ++i) {
        st.documents[block.terms[i]] += block.starts[i + 1] - block.starts[i];
    }
    st.blocks.push_back(std::move(block));
    st.dl.insert(st.dl.end(), run.dl.begin(), run.dl.end());
    st.total_length += run.total_length;
}

Base::Statistics Base::ChunkedCount::take(Vocabulary& vocab, const FreqTable* leading, size_t leading_docs) {
    State& st = *state_;
    if (st.taken) {
        throw std::logic_error("a chunked count taken twice");
    }
    st.taken = true;
    Statistics s;
    s.doc_n = st.dl.size();
    s.avgdl = static_cast<double>(st.total_length) / static_cast<double>(s.doc_n);
    s.dl = std::move(st.dl);
    check_interrupt();
    st.scratch = {};
    std::vector<uint32_t> table_id;   // empty: the count's ids are the table's
    if (vocab.size() == 0) {
        vocab = std::move(st.vocab);
    } else {
        table_id = intern_in_order(st.vocab, vocab);
    }
    st.vocab.clear();
    std::vector<uint32_t> documents(vocab.size(), 0);
    for (uint32_t id = 0; id < st.documents.size(); ++id) {
        documents[table_id.empty() ? id : table_id[id]] = st.documents[id];
    }
    s.df.reserve_ids(vocab.size());
    for (uint32_t id = 0; id < vocab.size(); ++id) {
        if (documents[id] > 0) {
            s.df.set(id, static_cast<double>(documents[id]));
        }
    }
    s.freq = std::make_shared<FreqTable>(
        FreqTable::from_compact_blocks(st.blocks, st.documents, table_id, vocab.size(), leading, leading_docs));
    st.blocks = std::vector<FreqTable::CompactBlock>();
    st.documents = {};
    return s;
}

void ChunkCountedCorpus::tokens(size_t /*doc*/, std::vector<std::string_view>& /*out*/) const {
    throw std::logic_error("the tokens of a chunk-counted corpus are not kept");
}

std::string_view ChunkCountedCorpus::token(size_t /*doc*/, size_t /*j*/) const {
    throw std::logic_error("the tokens of a chunk-counted corpus are not kept");
}

std::vector<uint32_t> Base::term_run_bounds() const {
    const size_t id_bound = freq->id_bound();
    const unsigned workers = worker_count(build_threads, id_bound);
    std::vector<uint32_t> bounds{0};
    if (workers > 1) {
        // Several runs per worker, so that a worker slowed down by other work hands on the rest.
        const size_t run_n = size_t{workers} * 8;
        const uint64_t postings = freq->posting_count();
        for (size_t r = 1; r < run_n; ++r) {
            const uint64_t target = postings * r / run_n;
            uint32_t id = bounds.back();
            while (id < id_bound && freq->first_posting(id) < target) {
                ++id;
            }
            bounds.push_back(id);
        }
    }
    bounds.push_back(static_cast<uint32_t>(id_bound));
    return bounds;
}

void Base::init(const TokenizedCorpus& corpus) {
    const auto* counted = dynamic_cast<const CountedCorpus*>(&corpus);
    Statistics s = counted != nullptr ? counted->count().take(vocab) : count_statistics(corpus);
    built = true;
    doc_n = s.doc_n;
    avgdl = s.avgdl;
    dl = std::move(s.dl);
    df = std::move(s.df);
    freq = std::move(s.freq);
    // The counting pass held about 8 bytes per posting in doc-major order.
    release_freed_memory(freq->posting_count() * 8);
}

Base::SplicedField Base::splice_field(std::span<const uint32_t> old_dl, const FreqTable& old_freq,
                                     const DocumentSplice& splice, const TokenizedCorpus& added) {
    if (added.size() != splice.inserted.size()) {
        throw std::invalid_argument("a change inserting " + std::to_string(splice.inserted.size()) + " documents got " +
                                    std::to_string(added.size()));
    }
    if (old_dl.size() < splice.before) {
        throw std::length_error(describe_lengths("dl", old_dl.size(), splice.before));
    }
    if (old_freq.doc_count() < splice.before) {
        throw std::length_error(describe_lengths("freq", old_freq.doc_count(), splice.before));
    }
    const size_t after = splice.after();
    if (after > kMaxDocuments) {
        throw std::length_error("a model holds at most " + std::to_string(kMaxDocuments) + " documents, not " +
                                std::to_string(after));
    }
    // Chunks counted by add_chunks and appended: laid out after the kept table in one pass.
    const auto* chunked = dynamic_cast<const ChunkCountedCorpus*>(&added);
    const bool chunks_appended = chunked != nullptr && splice.removed.empty() &&
                                 (splice.inserted.empty() || splice.inserted.front() == splice.before);
    Statistics fresh = chunks_appended ? chunked->count().take(vocab, &old_freq, splice.before) : count_statistics(added);
    // Postings of documents past the count (a freq table written longer) leave with the change.
    std::vector<uint32_t> kept_position = splice.kept_positions();
    kept_position.resize(old_freq.doc_count(), FreqTable::kDropped);

    SplicedField out;
    out.dl.resize(after);
    for (size_t d = 0; d < splice.before; ++d) {
        if (kept_position[d] != FreqTable::kDropped) {
            out.dl[kept_position[d]] = old_dl[d];
        }
    }
    size_t total_length = 0;
    for (size_t a = 0; a < splice.inserted.size(); ++a) {
        out.dl[splice.inserted[a]] = fresh.dl[a];
    }
    for (const uint32_t length : out.dl) {
        total_length += length;
    }
    out.avgdl = static_cast<double>(total_length) / static_cast<double>(after);
    if (chunks_appended) {
        // Already the whole table; the old one is simply let go, so a chunked build keeps no spare.
        out.freq = std::move(fresh.freq);
    } else {
        // The replaced table's memory serves the change after this one, once no reader holds it.
        old_freq.return_memory_to(spare_memory_);
        out.freq = std::make_shared<FreqTable>(
            FreqTable::spliced(old_freq, kept_position, *fresh.freq, splice.inserted, after, vocab.size(), spare_memory_));
    }
    fresh.freq.reset();
    // Written in place: a key for every term with postings, room for every id.
    std::vector<double> df_values(vocab.size());
    std::vector<uint8_t> df_present(vocab.size());
    size_t key_n = 0;
    for (uint32_t id = 0; id < vocab.size(); ++id) {
        const size_t holding = out.freq->docs_of(id).size();
        df_values[id] = holding > 0 ? static_cast<double>(holding) : 0.0;
        df_present[id] = holding > 0 ? 1 : 0;
        key_n += holding > 0 ? 1 : 0;
    }
    out.df = TermMap<double>::from_parts(std::move(df_values), std::move(df_present), key_n);
    return out;
}

void Base::splice_statistics(const Base& before, const DocumentSplice& splice,
                             std::span<const TokenizedCorpus* const> added) {
    if (added.size() != 1) {
        throw std::invalid_argument("this model reads one corpus, not " + std::to_string(added.size()));
    }
    SplicedField field = splice_field(before.dl.span(), *before.freq, splice, *added[0]);
    doc_n = splice.after();
    avgdl = field.avgdl;
    dl = std::move(field.dl);
    df = std::move(field.df);
    freq = std::move(field.freq);
}

void Base::build_spliced(const Base& before, const DocumentSplice& splice,
                         std::span<const TokenizedCorpus* const> added) {
    clear_tables();
    spare_memory_ = before.spare_memory_ ? before.spare_memory_ : std::make_shared<SpareMappings>();
    copy_parameters(before);
    counts = before.counts;
    analyzer = before.analyzer;
    vocab = before.vocab;
    splice_statistics(before, splice, added);
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{defer_count_weights_};
    defer_count_weights_ = true;
    refresh_weights();
}

void Base::set_idf() {
    // doc_n + 1 in double: exact for every count below 2^53, and no wrap for a whole corpus's.
    const double log_docs = std::log(static_cast<double>(idf_doc_n()) + 1.0);
    // Most terms share a small document frequency: ln(df + 0.5) is taken once for each such value
    // (NaN marks one not taken yet; the logarithm of a value from 0.5 up never is NaN).
    std::vector<double> log_of_small(std::min<size_t>(idf_doc_n() + 1, 4096), std::numeric_limits<double>::quiet_NaN());
    const auto idf_of = [&](double count) {
        const bool small = count >= 0.0 && count < static_cast<double>(log_of_small.size()) && count == std::floor(count);
        if (!small) {
            return log_docs - std::log(count + 0.5);
        }
        double& taken = log_of_small[static_cast<size_t>(count)];
        if (std::isnan(taken)) {
            taken = std::log(count + 0.5);
        }
        return log_docs - taken;
    };
    bounds_.forget();
    const TermMap<double>& keys = idf_df();
    if (!idf.empty()) {
        keys.for_each([&](uint32_t id, double count) { idf.set(id, idf_of(count)); });
        return;
    }
    // A table made afresh (every build and change): written in place, as wide as its last key.
    const std::span<const uint8_t> marks = keys.present();
    const std::span<const double> counts_of = keys.values();
    size_t bound = marks.size();
    while (bound > 0 && marks[bound - 1] == 0) {
        --bound;
    }
    std::vector<double> values(bound);
    std::vector<uint8_t> present(bound);
    size_t key_n = 0;
    for (size_t id = 0; id < bound; ++id) {
        if (marks[id] != 0) {
            values[id] = idf_of(counts_of[id]);
            present[id] = 1;
            ++key_n;
        }
    }
    idf = TermMap<double>::from_parts(std::move(values), std::move(present), key_n);
}

PartStatistics Base::part_statistics(const TokenizedCorpus& corpus) {
    Base counter;
    Statistics s = counter.count_statistics(corpus);
    PartStatistics part;
    part.doc_n = s.doc_n;
    uint64_t total = 0;
    for (const uint32_t length : s.dl) {
        total += length;
    }
    part.field_length = {total};
    s.df.for_each([&](uint32_t id, double count) {
        part.terms.emplace_back(counter.vocab.term(id));
        part.field_df.push_back(static_cast<uint64_t>(count));
    });
    return part;
}

void Base::require_covers_part(const PartStatistics& whole) const {
    require_consistent_statistics(whole, "the global statistics");
    const std::vector<const TermMap<double>*> tables = part_df_tables();
    if (whole.per_field != counts_fields() || whole.field_n() != tables.size()) {
        throw std::invalid_argument("the global statistics count " + std::to_string(whole.field_n()) +
                                    (whole.per_field ? " fields (BM25F's form)" : " field") + ", this model " +
                                    std::to_string(tables.size()));
    }
    if (whole.doc_n < doc_n) {
        throw std::invalid_argument("the global statistics count " + std::to_string(whole.doc_n) +
                                    " documents, fewer than this shard's " + std::to_string(doc_n));
    }
    std::unordered_map<std::string_view, size_t> row_of;
    for (size_t t = 0; t < whole.terms.size(); ++t) {
        row_of.emplace(whole.terms[t], t);
    }
    for (size_t f = 0; f < tables.size(); ++f) {
        tables[f]->for_each([&](uint32_t id, double count) {
            const auto row = row_of.find(vocab.term(id));
            if (row == row_of.end() || static_cast<double>(whole.df(row->second, f)) < count) {
                throw std::invalid_argument("the global statistics do not cover this shard: term '" +
                                            std::string(vocab.term(id)) + "' is in fewer documents there than here");
            }
        });
    }
}

void Base::set_whole_corpus(const PartStatistics& whole) {
    WholeCorpus figures;
    figures.doc_n = whole.doc_n;
    figures.avgdl = whole_mean_length(whole, 0);
    for (size_t t = 0; t < whole.terms.size(); ++t) {
        figures.df.set(vocab.intern(whole.terms[t]), static_cast<double>(whole.df(t, 0)));
    }
    whole_corpus = std::move(figures);
}

void Base::adopt_pending_shard() {
    if (pending_shard_.whole == nullptr) {
        return;
    }
    require_covers_part(*pending_shard_.whole);
    set_whole_corpus(*pending_shard_.whole);
}

void Base::clear_tables() {
    built = true;   // every build starts here
    vocab.clear();
    whole_corpus.reset();
    doc_n = 0;
    avgdl = 0.0;
    dl = {};
    df.clear();
    idf.clear();
    tf = WeightTable();
    freq = std::make_shared<FreqTable>();
    bounds_.forget();
}

void Base::install_weights(WeightTable fresh) {
    bounds_.forget();
    bool keeps_old_terms = false;
    tf.for_each_key([&](uint32_t id) { keeps_old_terms = keeps_old_terms || !fresh.contains(id); });
    if (!keeps_old_terms) {
        tf = std::move(fresh);
        return;
    }
    // Rare (only after property writes): store both sets of vectors with entries of their own.
    const size_t classes = fresh.classes().count();
    WeightTableBuilder builder(fresh.classes(), std::max(fresh.id_bound(), tf.id_bound()));
    std::vector<double> weights;
    fresh.for_each_key([&](uint32_t id) {
        const WeightTable::TermView v = fresh.view(id);
        weights.resize(v.docs.size());
        v.for_each_entry(0, v.docs.size(), [&](size_t j, uint32_t, double w) { weights[j] = w; });
        builder.add(id, v.length, v.absent.first(classes), v.docs, weights);
    });
    tf.for_each_key([&](uint32_t id) {
        if (!fresh.contains(id)) {
            builder.add_dense(id, tf.dense(id));
        }
    });
    tf = std::move(builder).finish();
}

std::vector<double> Base::absent_per_class(const DocClasses& classes) {
    // Classes made by from_values are keyed by the bits of their value.
    std::vector<double> out(classes.count());
    for (size_t c = 0; c < classes.count(); ++c) {
        out[c] = std::bit_cast<double>(classes.key(c));
    }
    return out;
}

void Base::require_statistics_cover_documents(bool reads_lengths) const {
    if (reads_lengths && dl.size() < doc_n) {
        throw std::length_error(describe_lengths("dl", dl.size(), doc_n));
    }
    if (freq->doc_count() < doc_n) {
        throw std::length_error(describe_lengths("freq", freq->doc_count(), doc_n));
    }
}

std::vector<std::vector<Base::QueryTerm>> Base::resolve(const TokenizedCorpus& queries) const {
    std::vector<std::vector<QueryTerm>> resolved(queries.size());
    TokenReader reader(queries);
    for (size_t q = 0; q < queries.size(); ++q) {
        for (const uint32_t id : reader.find(q, vocab)) {
            if (id == Vocabulary::npos || !tf.contains(id)) {
                continue;
            }
            const size_t length = tf.view(id).length;
            if (length < doc_n) {
                const std::string term(vocab.term(id));
                throw std::length_error(describe_lengths("tf['" + term + "']", length, doc_n));
            }
            const double* term_idf = idf.find(id);
            resolved[q].push_back({id, term_idf != nullptr ? *term_idf : 0.0});
        }
    }
    return resolved;
}

void Base::score_into(const std::vector<QueryTerm>& query, std::vector<double>& scores) const {
    scores.assign(doc_n, 0.0);
    tf.accumulate_query(query, scores);
}

std::vector<std::vector<double>> Base::get_scores(const TokenizedCorpus& queries) const {
    const auto resolved = resolve(queries);
    std::vector<std::vector<double>> scores(resolved.size());
    for (size_t q = 0; q < resolved.size(); ++q) {
        check_interrupt();
        score_into(resolved[q], scores[q]);
    }
    return scores;
}

void Base::require_topk_fits(size_t n) const {
    if (n > doc_n) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
}

void Base::rank_query(const std::vector<QueryTerm>& query, size_t n, RankScratch& scratch,
                      std::vector<uint32_t>& out, std::vector<double>* out_scores, RankStrategy strategy) const {
    const bool try_pruning = strategy == RankStrategy::pruned ||
                             (strategy == RankStrategy::automatic && pruning_pays(query, n));
    if (try_pruning && !query.empty()) {
        if (scratch.pruner.rank(query, tf, bounds_.get(tf, idf, query), doc_n, n, out, out_scores)) {
            return;
        }
        ++scratch.fallbacks;
    }
    rank_exhaustive(query, n, scratch, out, out_scores);
}

bool Base::pruning_pays(const std::vector<QueryTerm>& query, size_t n) const {
    // Exhaustive ranking costs a step per listed entry (two where count weights override some),
    // a step per document, and another per document for each term with a floor; pruning costs
    // about n times the query's length (more candidates, each looked up in more lists) plus a
    // share of the listed entries' steps (at large n the bar stays low, and windows read most
    // entries of their essential terms). Fitted (bench/fit_gate.py) to per-query times of both
    // paths for BM25 by presence and by counts, on GCIDE and Zipf 1M (queries of 2 to 8 tokens)
    // and on GCIDE and Zipf 100k (9 to 32 tokens), n = 10, 100 and 1000: against the earlier
    // rule (250 n length^1.5, fitted before top-1000 pruning read non-essential entries in
    // order), it keeps as much of the faster path's throughput in every cell but one (0.938
    // against 0.940: top-10 by presence, long queries, Zipf 100k), and more at top-1000 on Zipf
    // 1M (0.88 against 0.81 with counts, 0.81 against 0.76 by presence). Floors (BM25L, BM25Plus)
    // count as before but were not refitted.
    constexpr double kScale = 200.0;
    constexpr double kListedShare = 0.75;
    double entry_steps = 0.0;
    double document_steps = static_cast<double>(doc_n);
    for (const QueryTerm& term : query) {
        const WeightTable::TermView view = tf.view(term.id);
        entry_steps += static_cast<double>(view.docs.size()) * (view.overrides.words != nullptr ? 2.0 : 1.0);
        if (!view.adds_only_at_entries(term.idf)) {
            document_steps += static_cast<double>(doc_n);
        }
    }
    const auto length = static_cast<double>(query.size());
    return entry_steps + document_steps >= kScale * static_cast<double>(n) * length + kListedShare * entry_steps;
}

void Base::rank_exhaustive(const std::vector<QueryTerm>& query, size_t n, RankScratch& scratch,
                           std::vector<uint32_t>& out, std::vector<double>* out_scores) const {
    // When the terms list few documents, every other document gets the same score (0.0, or the
    // sum of the terms' floors): score only the listed ones and let the rest share one value.
    // Otherwise one sequential pass over all scores is cheaper than tracking documents.
    size_t listed = 0;
    bool zero_floors = true;
    for (const QueryTerm& term : query) {
        const WeightTable::TermView view = tf.view(term.id);
        listed += view.docs.size();
        zero_floors = zero_floors && view.adds_only_at_entries(term.idf);
    }
    const bool sparse = listed * 4 < doc_n && (zero_floors || tf.classes().count() == 1);
    std::vector<double>& scores = scratch.scores;
    if (!sparse && n * 8 < doc_n) {
        // The best n picked from each stretch of scores as soon as it is final, and the stretch
        // cleared, while it is still in cache: no second pass over all scores for either.
        TopSelector& selector = scratch.selector;
        selector.reset(n);
        tf.accumulate_query(query, scores, [&](size_t lo, size_t hi) {
            selector.offer(std::span<const double>(scores).subspan(lo, hi - lo), lo);
            std::fill(scores.begin() + static_cast<std::ptrdiff_t>(lo), scores.begin() + static_cast<std::ptrdiff_t>(hi), 0.0);
        });
        selector.finish(out, out_scores);
        return;
    }
    if (!sparse) {
        tf.accumulate_query(query, scores);
        select_top(scores, n, out);
        copy_scores(scores, out, out_scores);
        std::fill(scores.begin(), scores.end(), 0.0);
        return;
    }
    std::vector<uint32_t>& touched = scratch.touched;
    std::vector<double>& touched_scores = scratch.candidate_scores;
    touched.clear();
    double rest = 0.0;
    if (zero_floors) {
        // Floors add +-0.0, which changes no score: add the listed weights only.
        for (const QueryTerm& term : query) {
            tf.accumulate_entries(term.id, term.idf, scores, scratch.marks, touched);
        }
        // Ascending ids, so that equal scores rank by id.
        sort_marked(touched, scratch.marks);
        touched_scores.clear();
        for (uint32_t d : touched) {
            touched_scores.push_back(scores[d]);
            scores[d] = 0.0;
        }
    } else {
        for (const QueryTerm& term : query) {
            tf.mark_listed(term.id, doc_n, scratch.marks, touched);
        }
        sort_marked(touched, scratch.marks);
        touched_scores.assign(touched.size(), 0.0);
        for (const QueryTerm& term : query) {
            tf.accumulate_at(term.id, term.idf, touched, touched_scores);
            rest += tf.absent_product(term.id, term.idf);
        }
    }
    select_top_with_rest(touched, touched_scores, rest, scratch.marks, n, out, out_scores);
    for (uint32_t d : touched) {
        scratch.marks[d] = 0;
    }
}

void Base::rank_batch(const TokenizedCorpus& queries, size_t n, std::vector<std::vector<uint32_t>>& indices,
                      std::vector<std::vector<double>>* scores) const {
    require_topk_fits(n);
    const auto resolved = resolve(queries);
    indices.assign(resolved.size(), {});
    if (scores != nullptr) {
        scores->assign(resolved.size(), {});
    }
    RankScratch scratch;
    scratch.scores.assign(doc_n, 0.0);
    scratch.marks.assign(doc_n, 0);
    for (size_t q = 0; q < resolved.size(); ++q) {
        check_interrupt();
        rank_query(resolved[q], n, scratch, indices[q], scores != nullptr ? &(*scores)[q] : nullptr);
    }
}

void Base::rank_subset(const std::vector<QueryTerm>& query, std::span<const uint32_t> subset, size_t n,
                       RankScratch& scratch, std::vector<uint32_t>& out, std::vector<double>& out_scores,
                       RankStrategy strategy) const {
    out.clear();
    out_scores.clear();
    if (subset.empty() || n == 0) {
        return;
    }
    SubsetListings& listings = scratch.subset_listings;
    listings.serve(subset, doc_n);
    // With a quarter of the documents or more in the subset, about 4n documents ranked over all
    // hold n of the subset's, and pruned ranking of all documents beats scoring every subset one.
    const bool filter = strategy == RankStrategy::pruned ||
                        (strategy == RankStrategy::automatic && subset.size() * 4 >= doc_n);
    if (filter && rank_subset_by_filtering(query, subset, n, scratch, out, out_scores, strategy)) {
        return;
    }
    // All 0.0 between queries: a query puts back the zeros where it added.
    std::vector<double>& sums = scratch.subset_sums;
    if (sums.size() != subset.size()) {
        sums.assign(subset.size(), 0.0);
    }
    // Handles first: a query whose terms add only at their entries, and list few subset documents
    // between them, flags the documents it enters and ranks only those against the rest.
    std::vector<size_t> handles;
    handles.reserve(query.size());
    size_t listed = 0;
    bool only_entries = true;
    for (const QueryTerm& term : query) {
        handles.push_back(listings.find(tf, term.id, term.idf));
        listed += listings.at(handles.back()).positions.size();
        only_entries = only_entries && listings.adds_only_at_entries(handles.back());
    }
    const bool sparse = only_entries && listed * 4 < subset.size();
    if (sparse && scratch.marks.size() < subset.size()) {
        scratch.marks.assign(doc_n, 0);
    }
    // The first subset.size() marks, all 0 between queries.
    const std::span<uint8_t> marks(scratch.marks.data(), sparse ? subset.size() : 0);
    std::vector<uint32_t>& entered = scratch.touched;
    entered.clear();
    for (size_t t = 0; t < query.size(); ++t) {
        // One addition per term and document, in query order, as every other path adds it (an
        // absent value that adds +-0.0 changes no sum, so it may be added or left out).
        const SubsetListings::Listing entries = listings.at(handles[t]);
        if (!listings.adds_only_at_entries(handles[t])) {
            add_all_in_subset(query[t], listings, handles[t], subset, sums, scratch.listed_sums);
            continue;
        }
        for (size_t k = 0; k < entries.positions.size(); ++k) {
            sums[entries.positions[k]] += entries.products[k];
        }
        if (sparse) {
            for (const uint32_t p : entries.positions) {
                if (marks[p] == 0) {
                    marks[p] = 1;
                    entered.push_back(p);
                }
            }
        }
    }
    listings.end_query();
    const size_t want = std::min(n, subset.size());
    std::vector<uint32_t>& best = scratch.ranked;
    std::vector<double>& best_sums = scratch.ranked_scores;
    best.clear();
    best_sums.clear();
    if (want <= FewBest::kMaxN) {
        FewBest& top = scratch.few_best;
        top.reset(want);
        if (sparse) {
            for (const uint32_t p : entered) {
                top.offer(sums[p], p);
            }
            // Every other document sums exactly +0.0, and the first of them by position are the best.
            size_t others = 0;
            for (uint32_t p = 0; p < marks.size() && others < want; ++p) {
                if (marks[p] == 0) {
                    top.offer(0.0, p);
                    ++others;
                }
            }
        } else {
            top.offer_run(sums, 0);
        }
        for (size_t k = 0; k < top.size(); ++k) {
            best.push_back(top.id(k));
            best_sums.push_back(top.score(k));
        }
    } else if (sparse) {
        // Every other document sums exactly +0.0: the best of the entered ones merged with the
        // first of the rest by position, which is the order of the dense selection below.
        sort_marked(entered, marks);
        std::vector<double>& entered_sums = scratch.listed_sums;
        entered_sums.resize(entered.size());
        for (size_t k = 0; k < entered.size(); ++k) {
            entered_sums[k] = sums[entered[k]];
        }
        select_top_with_rest(entered, entered_sums, 0.0, marks, want, best, &best_sums);
    } else {
        select_top(sums, want, best);
        for (const uint32_t p : best) {
            best_sums.push_back(sums[p]);
        }
    }
    if (sparse) {
        for (const uint32_t p : entered) {
            marks[p] = 0;
            sums[p] = 0.0;
        }
    } else {
        std::fill(sums.begin(), sums.end(), 0.0);
    }
    for (size_t k = 0; k < best.size(); ++k) {
        out.push_back(subset[best[k]]);
        out_scores.push_back(best_sums[k]);
    }
}

bool Base::rank_subset_by_filtering(const std::vector<QueryTerm>& query, std::span<const uint32_t> subset, size_t n,
                                    RankScratch& scratch, std::vector<uint32_t>& out, std::vector<double>& out_scores,
                                    RankStrategy strategy) const {
    // Beyond this depth the subset is likely a skewed one, whose documents rank low: scoring every
    // subset document then costs less than ranking deeper.
    const size_t deepest = strategy == RankStrategy::automatic ? 32 * n : doc_n;
    if (scratch.scores.size() != doc_n) {
        scratch.scores.assign(doc_n, 0.0);
        scratch.marks.assign(doc_n, 0);
    }
    const size_t want = std::min(n, subset.size());
    // Half as deep again as the depth that holds n subset documents on average.
    const size_t share = (doc_n + subset.size() - 1) / subset.size();
    size_t depth = share > doc_n / (2 * n) ? doc_n : n * share + n * share / 2;
    for (;;) {
        rank_query(query, depth, scratch, scratch.ranked, &scratch.ranked_scores, strategy);
        out.clear();
        out_scores.clear();
        for (size_t k = 0; k < scratch.ranked.size() && out.size() < want; ++k) {
            if (scratch.subset_listings.contains(scratch.ranked[k])) {
                out.push_back(scratch.ranked[k]);
                out_scores.push_back(scratch.ranked_scores[k]);
            }
        }
        if (out.size() == want || depth == doc_n) {
            return true;
        }
        if (depth >= deepest) {
            out.clear();
            out_scores.clear();
            return false;
        }
        depth = depth > doc_n / 4 ? doc_n : depth * 4;
    }
}

void Base::add_all_in_subset(const QueryTerm& term, const SubsetListings& listings, size_t handle,
                             std::span<const uint32_t> subset, std::vector<double>& sums,
                             std::vector<double>& before) const {
    const SubsetListings::Listing entries = listings.at(handle);
    const DocClasses& classes = tf.classes();
    if (classes.count() == 1) {
        // Every unlisted document adds the same value: add it to all of them in one tight pass,
        // then give the listed ones their entries instead (each still one addition to its sum).
        before.resize(entries.positions.size());
        for (size_t k = 0; k < entries.positions.size(); ++k) {
            before[k] = sums[entries.positions[k]];
        }
        const double unlisted = listings.unlisted(handle);
        for (double& sum : sums) {
            sum += unlisted;
        }
        for (size_t k = 0; k < entries.positions.size(); ++k) {
            sums[entries.positions[k]] = before[k] + entries.products[k];
        }
        return;
    }
    const std::span<const double> absent = tf.view(term.id).absent;
    size_t k = 0;
    for (size_t i = 0; i < subset.size(); ++i) {
        if (k < entries.positions.size() && entries.positions[k] == i) {
            sums[i] += entries.products[k++];
        } else {
            sums[i] += absent[classes.of(subset[i])] * term.idf;
        }
    }
}

void Base::score_rows(const TokenizedCorpus& queries, std::span<double> out, unsigned threads) const {
    const auto resolved = resolve(queries);
    const size_t width = doc_n;
    parallel_for(resolved.size(), worker_count(threads, resolved.size()), [&](size_t q, unsigned) {
        const std::span<double> row = out.subspan(q * width, width);
        std::fill(row.begin(), row.end(), 0.0);
        tf.accumulate_query(resolved[q], row);
    });
}

void Base::search_rows(const TokenizedCorpus& queries, size_t width, unsigned threads,
                       const std::vector<uint32_t>* subset, std::span<double> scores, std::span<int64_t> ids,
                       RankStrategy strategy) const {
    const auto resolved = resolve(queries);
    const unsigned workers = worker_count(threads, resolved.size());
    std::vector<std::unique_ptr<RankScratch>> scratch(workers);
    for (auto& s : scratch) {
        s = spare_scratch_.take();
        s->subset_listings.forget_subset();   // a new call's subset, even at the same address
    }
    std::vector<std::vector<uint32_t>> best(workers);
    std::vector<std::vector<double>> best_scores(workers);
    parallel_for(resolved.size(), workers, [&](size_t q, unsigned w) {
        RankScratch& s = *scratch[w];
        if (subset != nullptr) {
            rank_subset(resolved[q], *subset, width, s, best[w], best_scores[w], strategy);
        } else {
            if (s.scores.size() != doc_n) {
                s.scores.assign(doc_n, 0.0);
                s.marks.assign(doc_n, 0);
            }
            rank_query(resolved[q], width, s, best[w], &best_scores[w], strategy);
        }
        for (size_t j = 0; j < width; ++j) {
            scores[q * width + j] = best_scores[w][j];
            ids[q * width + j] = best[w][j];
        }
    });
    // Only now is every query done and every scratch as the next query expects it (an exception
    // above, Ctrl-C say, frees them instead).
    for (auto& s : scratch) {
        spare_scratch_.give(std::move(s));
    }
}

Base::PruningWork Base::pruning_work(const TokenizedCorpus& queries, size_t n) const {
    require_topk_fits(n);
    const auto resolved = resolve(queries);
    RankScratch scratch;
    scratch.scores.assign(doc_n, 0.0);
    scratch.marks.assign(doc_n, 0);
    PruningWork work;
    std::vector<uint32_t> out;
    for (const auto& query : resolved) {
        check_interrupt();
        size_t listed = 0;
        for (const QueryTerm& term : query) {
            const std::span<const uint32_t> docs = tf.view(term.id).docs;
            listed += static_cast<size_t>(std::lower_bound(docs.begin(), docs.end(), doc_n) - docs.begin());
        }
        const size_t fallbacks = scratch.fallbacks;
        rank_query(query, n, scratch, out, nullptr, RankStrategy::pruned);
        work.listed += listed;
        // An exhaustive answer reads every listed entry.
        work.read += scratch.fallbacks != fallbacks ? listed : 0;
    }
    work.read += scratch.pruner.entries_read;
    work.scored = scratch.pruner.candidates_scored;
    return work;
}

std::vector<std::vector<uint32_t>> Base::get_topk_indices(const TokenizedCorpus& queries, size_t n) const {
    std::vector<std::vector<uint32_t>> indices;
    rank_batch(queries, n, indices, nullptr);
    return indices;
}

Base::TopK Base::get_topk(const TokenizedCorpus& queries, size_t n) const {
    TopK out;
    rank_batch(queries, n, out.second, &out.first);
    return out;
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const TokenizedCorpus& queries,
                                                          const std::vector<std::string_view>& docs,
                                                          size_t n) const {
    require_topk_fits(n);
    if (docs.size() < doc_n) {
        throw std::out_of_range(describe_lengths("docs", docs.size(), doc_n));
    }
    const auto indices = get_topk_indices(queries, n);
    std::vector<std::vector<std::string>> out(indices.size());
    for (size_t q = 0; q < indices.size(); ++q) {
        out[q].reserve(n);
        for (uint32_t d : indices[q]) {
            out[q].emplace_back(docs[d]);
        }
    }
    return out;
}

}  // namespace tarnwick
