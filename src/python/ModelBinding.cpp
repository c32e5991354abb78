// The registration of the nine classes of tarnwick._core (CoreModule.cpp), in module order. Base's
// surface is in BaseBinding.cpp; each model class here adds only its own methods and parameters.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/TfIdf.h"
#include "python/Bindings.h"
#include "python/Progress.h"
#include "python/PyFields.h"
#include "python/Shards.h"
#include "python/TextCorpus.h"
#include "python/TokenSnapshot.h"
#include "python/AddChunks.h"
#include "python/Updates.h"

namespace tarnwick {

namespace {

// Shared conversion for the number arguments. FloatArg only carries the Python object this far, so
// to_double runs inside call.convert, which ties the conversion to the parameter's name. The range
// is not checked here; the callers that need at least 0 go through nonnegative_param.
double float_param(const Call& call, const char* name, const FloatArg& value) {
    return call.convert(name, [&] { return to_double(value.handle()); });
}

// Takes the token lists out of Python into a TokenSnapshot, which the set_model and fit_shard
// bindings of the single-field models hold for the length of the build. The fit path does not come
// here: it opens its snapshot in token_corpus so that counting can overlap with reading.
TokenSnapshot corpus_param(const Call& call, const CorpusArg& corpus) {
    return call.convert("corpus", [&] { return TokenSnapshot(corpus.handle(), "document"); });
}

// The default name suits the weighting switch; fit also uses this for its progress flag and then
// passes "progress", so that the conversion is tied to the right argument.
bool counts_param(const Call& call, const BoolArg& value, const char* name = "counts") {
    return call.convert(name, [&] { return to_bool(value.handle()); });
}

// A saturation, length normalisation or floor given to one of our own builds: a negative or NaN
// value makes every weight meaningless, so it is refused (set_model and set_tf take any number).
double nonnegative_param(const Call& call, const char* name, const FloatArg& value) {
    // Conversion comes first and the range check second, so require_nonnegative sees the double
    // the model will be given. Zero passes: k = 0 or b = 0 is a usable setting.
    return call.require_nonnegative(name, float_param(call, name, value));
}

// fit's docstring: what fit does, then the model's weight in both weightings. pybind11 keeps the
// pointer, so the texts live as long as the module.
const char* fit_doc(const char* weights) {
    // A deque, because push_back leaves references to its existing elements valid. Each model
    // registered adds one text, and the pointers handed out for earlier models must still hold
    // after that.
    static std::deque<std::string> docs;
    docs.push_back(
        "Build the model from corpus (a list of token lists) and return it.\n\n"
        "Each term weighs by its count c in the document (counts=True, the default) or by its\n"
        "presence t, 1 or 0 (counts=False, the weighting of set_model). A score is the sum over\n"
        "the query's known tokens u of idf(u) * w(u, d); L is the document's length, A the mean\n"
        "length, N the number of documents, df the documents holding the term.\n\n" +
        std::string(weights) +
        "\n\nk, b and delta, where the model has them, must be numbers of at least 0 (ValueError\n"
        "otherwise). progress=True shows the steps done (documents and terms) on stderr, with tqdm\n"
        "when it is installed.");
    // Points into the string just stored in docs, not into a temporary, so it stays valid after
    // the function returns.
    return docs.back().c_str();
}

// For a term seen c = 2 times in a document of L = 4 tokens, counts gives w = 0.5 and presence
// gives 0.25. With N = 10 and df = 4 the idf is ln(10) - ln(5), about 0.693. It reaches 0 at df =
// N - 1 and turns negative at df = N.
constexpr const char* kTfIdfWeights =
    "counts:   w = c / L\n"
    "presence: w = t / L\n"
    "idf = ln(N) - ln(df + 1)";
// With k = 1.5, b = 0.75 and c = 2, a document of mean length gives w = 5 / 3.5, about 1.43. At
// twice the mean length the bracket is 1.75 and w falls to 5 / 4.625, about 1.08. The idf stays
// above 0 even at df = N, since N + 1 is larger than N + 0.5.
constexpr const char* kBM25Weights =
    "counts:   w = (c*(k + 1)) / (c + k*((b*L)/A + (1 - b)))\n"
    "presence: w = (t*(k + 1)) / (t + k*((b*L)/A + (1 - b)))\n"
    "idf = ln(N + 1) - ln(df + 0.5)";
// This is the BM25 weight at b = 1, full length normalisation: with k = 1.5, c = 2 and L twice A,
// w = 5 / (2 + 3) = 1.
constexpr const char* kBM11Weights =
    "counts:   w = (c*(k + 1)) / (c + k*(L/A))\n"
    "presence: w = (t*(k + 1)) / (t + k*(L/A))\n"
    "idf = ln(N + 1) - ln(df + 0.5)";
// This is the BM25 weight at b = 0, so the document's length plays no part: with k = 1.5 and c =
// 2, w = 5 / 3.5, about 1.43, for a short and a long document alike.
constexpr const char* kBM15Weights =
    "counts:   w = (c*(k + 1)) / (c + k)\n"
    "presence: w = (t*(k + 1)) / (t + k)\n"
    "idf = ln(N + 1) - ln(df + 0.5)";
// Here delta is added before saturation, so it shifts the input of the curve. With k = 1.5, b =
// 0.75, delta = 1, c = 2 and L twice A, s = 2 / 1.75 + 1, about 2.14, and w is about 1.47.
constexpr const char* kBM25LWeights =
    "counts:   s = c / ((b*L)/A + (1 - b)) + delta,  w = (s*(k + 1)) / (s + k)\n"
    "presence: s = t / ((b*L)/A + (1 - b)) + delta,  w = (s*(k + 1)) / (s + k)\n"
    "idf = ln(N + 1) - ln(df + 0.5)";
// Here delta is added after saturation, so it lifts the finished weight by a fixed amount. With k
// = 1.5, b = 0.75, delta = 1, c = 2 and L twice A, the BM25 part is about 1.08 and w about 2.08.
constexpr const char* kBM25PlusWeights =
    "counts:   w = (c*(k + 1)) / (c + k*((b*L)/A + (1 - b))) + delta\n"
    "presence: w = (t*(k + 1)) / (t + k*((b*L)/A + (1 - b))) + delta\n"
    "idf = ln(N + 1) - ln(df + 0.5)";
// The same shape as BM25 with the single k replaced by one value per term. The k passed to fit is
// therefore a starting point of the search and not the saturation each term ends up with.
constexpr const char* kBM25TWeights =
    "counts:   w = (c*(k' + 1)) / (k'*((b*L)/A + (1 - b)) + c)\n"
    "presence: w = (t*(k' + 1)) / (k'*((b*L)/A + (1 - b)) + t)\n"
    "idf = ln(N + 1) - ln(df + 0.5)\n"
    "k' is the term's own saturation (optk_set), from a damped Newton search that starts at k.";
// The fields are summed into x before the saturation, so a term found in several fields saturates
// once. With k = 1.5, a field of weight 3 holding the term once and a field of weight 1 holding it
// twice, both of mean length, x = 3 + 2 = 5 and w = 12.5 / 6.5, about 1.92.
constexpr const char* kBM25FWeights =
    "x = sum over fields f of (c_f*w_f) / ((L_f*b_f)/A_f + (1 - b_f)),  w = ((k + 1)*x) / (k + x)\n"
    "c_f: the term's count in field f (presence: t_f, 1 or 0); L_f, A_f: the field's length\n"
    "and mean length. idf = ln(N + 1) - ln(n + 0.5), n the number of fields holding the term.";

// The corpus of fit: raw texts analysed by `analyzer` on `threads` workers, or token lists when
// the analyzer is None.
struct FitCorpus {
    // Holds one of two things: a TokenSnapshot when the tokens were read plainly, or a
    // CountedCorpus when the counting was done ahead. The build sees both through TokenizedCorpus.
    std::unique_ptr<TokenizedCorpus> corpus;
    // Null when fit was given token lists. fit_single_field stores it in the new model either way,
    // so a refit on token lists leaves no analyzer of an earlier fit behind.
    std::shared_ptr<const TextAnalyzer> analyzer;
    unsigned workers = 1;   // for the analysis and the build
};

// Tells a count which documents of a snapshot being read are readable.
class CountListener final : public TokenSnapshot::ReadListener {
public:
    explicit CountListener(Base::CountWhileReading& count) : count_(count) {}
    // Called from the reading loop, so this is how the counting threads learn how far they may go.
    // A document must not be announced before it is completely read.
    void documents_read(size_t documents) override { count_.documents_read(documents); }
    // Passes a failed read on to the counters, because the documents they might still be waiting
    // for will not come. It is noexcept, so an exception out of stop would end the process.
    void reading_failed() noexcept override { count_.stop(); }

private:
    Base::CountWhileReading& count_;
};

// Drops the snapshot's references (with the GIL: a pass over every token) while another thread
// joins the runs' counts (which needs no token), instead of one after the other.
void drop_while_merging(std::unique_ptr<TokenSnapshot> snapshot, Base::CountWhileReading& count) {
    // An exception that leaves a thread's function terminates the process, so the merging thread
    // parks its exception here and the calling thread rethrows it after the join.
    std::exception_ptr failure;
    // Stays empty when no thread could be started. The code below tells from this whether there is
    // anything to join.
    std::optional<std::thread> merging;
    try {
        // The thread captures count and failure by reference, so both must outlive it; the join
        // below ensures that before the function returns.
        merging.emplace([&] {
            try {
                count.merge();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: the build merges the counts itself.
    }
    // Runs on the calling thread, which holds the GIL, as dropping Python references requires.
    // From here on nothing may reach for a token, which is why the caller takes the document and
    // token totals beforehand.
    snapshot.reset();
    if (merging) {
        // The GIL is let go for the wait so that other Python threads can run while the merge
        // finishes.
        without_gil_briefly([&] { merging->join(); });
    }
    // Read only after the join, so the two threads never touch failure at the same time. With no
    // thread started it is still null.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The token lists of fit. On several workers they are counted while they are read: reading them
// needs the GIL, so it takes one thread, and the other workers count the documents read so far
// meanwhile instead of waiting. The tokens' references are then dropped before the build, which
// reads the counts only.
std::unique_ptr<TokenizedCorpus> token_corpus(const Call& call, const CorpusArg& corpus, unsigned workers,
                                              Progress& shown) {
    // Opens the snapshot without reading the tokens yet. The number of counting workers and the
    // choice of path are settled between opening and reading.
    std::unique_ptr<TokenSnapshot> snapshot =
        call.convert("corpus", [&] { return TokenSnapshot::open(corpus.handle(), "document"); });
    const unsigned count_workers = Base::counting_workers(*snapshot, workers);
    // Counting alongside needs at least two counting workers, and the document lengths known
    // before the tokens are read. Otherwise the snapshot is read in one go without a listener and
    // returned as it is, and the build does its own counting.
    if (count_workers < 2 || !snapshot->lengths_known()) {
        call.convert("corpus", [&] { snapshot->read(nullptr); });
        return snapshot;
    }
    std::unique_ptr<Base::CountWhileReading> count;
    try {
        // The counters are set up before the first document is read and refer to the snapshot. The
        // snapshot is declared earlier in the function, so if anything below throws, the count is
        // destroyed first and does not outlive what it reads.
        count = std::make_unique<Base::CountWhileReading>(*snapshot, count_workers);
    } catch (const std::system_error&) {
        // The system gives no more threads: read everything first, and the build counts it.
        call.convert("corpus", [&] { snapshot->read(nullptr); });
        return snapshot;
    }
    CountListener listener(*count);
    // Reading stays on this thread with the GIL, and the listener releases the documents to the
    // counters as they become readable. A fault in some document is still reported as one of the
    // corpus argument, as on the plain path.
    call.convert("corpus", [&] { snapshot->read(&listener); });
    // Reading is over, so the rest of the counting needs no Python object and the GIL can be
    // released for it.
    without_gil([&] { count->finish(); }, &shown);
    // Both totals are taken now because the snapshot is destroyed in drop_while_merging, and
    // CountedCorpus has to answer for them afterwards.
    const size_t docs = snapshot->size();
    const size_t tokens = snapshot->token_count();
    drop_while_merging(std::move(snapshot), *count);
    // The count moves into the returned corpus, which stands in for the snapshot in the build: it
    // brings finished counts and the two totals but no tokens.
    return std::make_unique<CountedCorpus>(std::move(count), docs, tokens);
}

// A corpus counted before the build and let go before the counts become the index (the build
// takes them as they are): analysed text's term ids and the postings being laid out are never
// held at once.
std::unique_ptr<TokenizedCorpus> counted_ahead(std::unique_ptr<TokenizedCorpus> corpus, unsigned workers, Progress& shown) {
    // Unlike in token_corpus, the whole corpus is there already, so no listener is needed and the
    // count can go straight to finish.
    auto count = std::make_unique<Base::CountWhileReading>(*corpus, Base::counting_workers(*corpus, workers));
    without_gil([&] { count->finish(); }, &shown);
    // The totals must be read before the reset below, since CountedCorpus is given them as plain
    // numbers.
    const size_t docs = corpus->size();
    const size_t tokens = corpus->token_count();
    // Only possible once finish has returned, because until then the counting still reads the
    // corpus. Freeing it here, before the caller starts the build, is what keeps the two large
    // structures from overlapping in memory.
    corpus.reset();
    return std::make_unique<CountedCorpus>(std::move(count), docs, tokens);
}

FitCorpus fit_corpus(const Call& call, const CorpusArg& corpus, const ObjectArg& analyzer, const IntArg& threads, Progress& shown) {
    FitCorpus out;
    // The analyzer is converted before the corpus because it decides how the corpus is to be
    // understood: as a list of texts or as a list of token lists.
    out.analyzer = call.convert("analyzer", [&] { return analyzer_param(analyzer.handle()); });
    // The thread count is checked before the corpus as well, so a bad value is reported without
    // first reading a large corpus.
    const auto workers = static_cast<unsigned>(call.convert("threads", [&] { return to_unsigned(threads.handle(), kMaxThreads); }));
    out.workers = workers;
    if (!out.analyzer) {
        out.corpus = token_corpus(call, corpus, workers, shown);
        return out;
    }
    // The snapshot is a local that lives until the function returns, so the texts stay in place
    // for as long as the analysis threads read them.
    const TextSnapshot texts = call.convert("corpus", [&] { return TextSnapshot(corpus.handle(), "document", false); });
    // The analysed corpus is handed over as a temporary, so counted_ahead is its sole owner and
    // can really free it before the build.
    out.corpus = counted_ahead(std::make_unique<AnalyzedCorpus>(analyze_texts(*out.analyzer, texts, workers, &shown)),
                               workers, shown);
    return out;
}


// A build from scratch; the new state keeps the object's counts switch, which `build` may change.
template <class Model, class Build>
void build_fresh(Model& self, Build&& build, Progress* progress = nullptr) {
    // All the work happens on a new object inside the callback. If the build throws, that object
    // is discarded and this function has written nothing to self.
    change_model(
        self,
        [&](Base& current) {
            auto fresh = std::make_unique<Model>();
            // Only the counts switch is carried over from the current state; everything else
            // starts as a default Model has it. It is set before build runs, so a caller that
            // brings its own choice, such as fit, simply overwrites it.
            fresh->counts = current.counts;
            build(*fresh);
            return fresh;
        },
        progress);
}

// Shared by the fit_shard of every model but BM25T, which needs the sums of ln c as a further
// argument and has its own text.
constexpr const char* kFitShardDoc =
    "Build the model (as fit) over one part of a corpus as a shard of the whole corpus that "
    "global_stats (merge_statistics) describes: its idf and every weight equal those an index over "
    "the whole corpus holds for these documents. Document ids stay local to the part.";

// A shard built from scratch: the model's own build, whose one idf and weight pass reads the
// whole corpus's figures (BM25T's also its carried sums of ln c).
template <class Model, class Build>
void build_shard(Model& self, const PartStatistics& whole, bool counts, Build&& build,
                 const CarriedLogSums* log_sums = nullptr) {
    // No progress is passed on, so shard builds run without a display. The statistics and log_sums
    // are captured by reference and must stay alive until this call returns, as the locals of the
    // fit_shard bindings do.
    build_fresh(self, [&](Model& t) {
        t.counts = counts;
        // The ordinary build runs as a callback inside build_as_shard, so the corpus-wide figures
        // are in effect while it computes. Calling build directly would weigh the part by its own
        // N, df and mean length. log_sums is null for every model but BM25T.
        t.build_as_shard(whole, log_sums, [&] { build(t); });
    });
}

// What every single-field fit does once its own parameters are checked: the weighting and progress
// arguments, the corpus read or analysed, and the model built aside by `set(model, corpus)`.
template <class Model, class Set>
Model& fit_single_field(Model& self, const Call& call, const CorpusArg& corpus, const BoolArg& counts,
                        const BoolArg& progress, const ObjectArg& analyzer, const IntArg& threads, Set&& set) {
    // Together with the callers, which check k, b and the like first, this fixes which fault is
    // reported when several arguments are bad: the model's parameters, then counts, progress,
    // analyzer, threads and last the corpus, the costly one.
    const bool cv = counts_param(call, counts);
    // Created before the corpus is read, so that one display covers analysis, counting and build.
    // The total is given as 0 here because the corpus has not been looked at yet.
    Progress shown = progress_for(counts_param(call, progress, "progress"), "fit", 0, "step");
    const FitCorpus docs = fit_corpus(call, corpus, analyzer, threads, shown);
    // The switches must be set before set(t, ...) runs, since the build works from the fields of
    // t. The corpus stays owned by docs for the whole build, and set receives only a reference to
    // it.
    build_fresh(self, [&](Model& t) {
        t.counts = cv;
        t.analyzer = docs.analyzer;
        t.build_threads = docs.workers;
        set(t, *docs.corpus);
    }, &shown);
    shown.finish();
    // Returns the same object, so Python code can chain on it, as in model = BM25().fit(corpus).
    return self;
}

// For changes that start from the existing state, such as set_tf and set_idf, as opposed to
// build_fresh, which starts from nothing. The mutation is applied to a copy, so an exception
// halfway leaves no half-changed figures in self.
template <class Model, class Mutate>
void mutate_copy(Model& self, Mutate&& mutate) {
    // The cast has no run-time check: it relies on change_copy handing back a copy of the same
    // class as self.
    change_copy(self, [&](Base& copy) { mutate(static_cast<Model&>(copy)); });
}

void register_tfidf(py::module_& m) {
    py::class_<TFIDF, Base> cls(m, "TFIDF");
    // TF-IDF has no parameters of its own, so set_tf takes none and no k or b property is
    // registered below. It does offer set_idf, which among the classes here only BM25F does as
    // well.
    cls.def(py::init<>())
        .def("set_tf", [](TFIDF& self) { mutate_copy(self, [](TFIDF& t) { t.set_tf(); }); }, "Set term frequency values")
        .def("set_idf", [](TFIDF& self) { mutate_copy(self, [](TFIDF& t) { t.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "set_model",
            [](TFIDF& self, CorpusArg corpus) {
                const Call call(&self, "set_model", {{"corpus", corpus.handle()}});
                const TokenSnapshot docs = corpus_param(call, corpus);
                // The docs snapshot is read in full before the change starts, so a malformed
                // corpus is reported while the model is still untouched.
                build_fresh(self, [&](TFIDF& t) { t.set_model(docs); });
            },
            "Set a TF-IDF model", py::arg("corpus"));
    // The file, update and chunk methods come from shared helpers, instantiated per class.
    // CorpusArg tells the update helper that a document is a token list; BM25F passes
    // FieldCorpusArg there instead.
    def_model_file_methods<TFIDF>(cls, "Save a TF-IDF model", "Load a TF-IDF model");
    def_update_methods<TFIDF, CorpusArg>(cls);
    def_add_chunks<TFIDF>(cls);
    cls.def(
            "fit",
            [](TFIDF& self, CorpusArg corpus, BoolArg counts, BoolArg progress, ObjectArg analyzer, IntArg threads) -> TFIDF& {
                const Call call(&self, "fit", {{"corpus", corpus.handle()}, {"counts", counts.handle()}, {"progress", progress.handle()},
                                 {"analyzer", analyzer.handle()}, {"threads", threads.handle()}});
                // The generic lambda takes the corpus as whatever type fit_single_field passes,
                // which is TokenizedCorpus&. The same set_model therefore serves a plain snapshot
                // and a corpus that was counted ahead.
                return fit_single_field(self, call, corpus, counts, progress, analyzer, threads,
                                        [](TFIDF& t, auto& docs) { t.set_model(docs); });
            },
            fit_doc(kTfIdfWeights), py::arg("corpus"), py::kw_only(), py::arg("counts") = true, py::arg("progress") = false, py::arg("analyzer") = py::none(), py::arg("threads") = 1, py::return_value_policy::reference);
    cls.def(
        "fit_shard",
        [](TFIDF& self, CorpusArg corpus, ObjectArg global_stats, BoolArg counts) -> TFIDF& {
            const Call call(&self, "fit_shard", {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"counts", counts.handle()}});
            const TokenSnapshot docs = corpus_param(call, corpus);
            // The corpus-wide figures are converted before any building starts, so a bad
            // global_stats leaves the old model in place.
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            const bool cv = counts_param(call, counts);
            build_shard(self, whole, cv, [&](TFIDF& t) { t.set_model(docs); });
            return self;
        },
        kFitShardDoc, py::arg("corpus"), py::arg("global_stats"), py::kw_only(), py::arg("counts") = true, py::return_value_policy::reference);
}

void register_bm25(py::module_& m) {
    py::class_<BM25, Base> cls(m, "BM25");
    cls.def(py::init<>())
        .def(
            "set_tf",
            [](BM25& self, FloatArg k, FloatArg b) {
                const Call call(&self, "set_tf", {{"k", k.handle()}, {"b", b.handle()}});
                // set_tf accepts any number, negative ones included. Both values are converted
                // before mutate_copy, so a bad b cannot leave a model with only k changed.
                const double kv = float_param(call, "k", k);
                const double bv = float_param(call, "b", b);
                mutate_copy(self, [&](BM25& t) { t.set_tf(kv, bv); });
            },
            "Set term frequency values", py::arg("k"), py::arg("b"))
        .def(
            "set_model",
            [](BM25& self, CorpusArg corpus, FloatArg k, FloatArg b) {
                const Call call(&self, "set_model", {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}});
                const TokenSnapshot docs = corpus_param(call, corpus);
                const double kv = float_param(call, "k", k);
                const double bv = float_param(call, "b", b);
                // The counts switch of the object carries over here, so set_model after fit with
                // counts=True goes on weighing by counts. fit, in contrast, always sets the switch
                // from its own argument, whose default is True.
                build_fresh(self, [&](BM25& t) { t.set_model(docs, kv, bv); });
            },
            "Set a BM25 model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75);
    def_model_file_methods<BM25>(cls, "Save a BM25 model", "Load a BM25 model");
    def_update_methods<BM25, CorpusArg>(cls);
    def_add_chunks<BM25>(cls);
    cls.def(
            "fit",
            [](BM25& self, CorpusArg corpus, FloatArg k, FloatArg b, BoolArg counts, BoolArg progress, ObjectArg analyzer, IntArg threads) -> BM25& {
                const Call call(&self, "fit",
                                {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"counts", counts.handle()}, {"progress", progress.handle()},
                                 {"analyzer", analyzer.handle()}, {"threads", threads.handle()}});
                // Checked ahead of the corpus: fit(corpus, k=-1) is refused before a single
                // document is read or analysed.
                const double kv = nonnegative_param(call, "k", k);
                const double bv = nonnegative_param(call, "b", b);
                return fit_single_field(self, call, corpus, counts, progress, analyzer, threads,
                                        [&](BM25& t, auto& docs) { t.set_model(docs, kv, bv); });
            },
            fit_doc(kBM25Weights), py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::kw_only(), py::arg("counts") = true, py::arg("progress") = false, py::arg("analyzer") = py::none(), py::arg("threads") = 1,
            py::return_value_policy::reference);
    // fit_shard has no analyzer, threads or progress argument. It takes token lists only, and both
    // document and parameter checks come before the model is replaced.
    cls.def(
        "fit_shard",
        [](BM25& self, CorpusArg corpus, ObjectArg global_stats, FloatArg k, FloatArg b, BoolArg counts) -> BM25& {
            const Call call(&self, "fit_shard", {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"counts", counts.handle()}});
            const TokenSnapshot docs = corpus_param(call, corpus);
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            const double kv = nonnegative_param(call, "k", k);
            const double bv = nonnegative_param(call, "b", b);
            const bool cv = counts_param(call, counts);
            // kv and bv must be the same for every shard if scores are to be comparable, because
            // global_stats carries the corpus figures and these two are given per call.
            build_shard(self, whole, cv, [&](BM25& t) { t.set_model(docs, kv, bv); });
            return self;
        },
        kFitShardDoc, py::arg("corpus"), py::arg("global_stats"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::kw_only(), py::arg("counts") = true,
        py::return_value_policy::reference);
    // The properties reach the field through the shared helper and do not rebuild anything in this
    // file. set_tf is the method here that takes k and b to recompute the term frequency values.
    def_double_property(cls, "k", &BM25::k);
    def_double_property(cls, "b", &BM25::b);
}

// BM11 and BM15: one parameter, k.
template <class Model>
void register_k_only(py::module_& m, const char* name, const char* set_doc, const char* save_doc, const char* load_doc,
                     const char* weights) {
    // The class name and the texts are parameters because Model differs while the Python surface
    // is the same. They are string literals at both call sites and so live as long as the process.
    py::class_<Model, Base> cls(m, name);
    cls.def(py::init<>())
        .def(
            "set_tf",
            [](Model& self, FloatArg k) {
                const Call call(&self, "set_tf", {{"k", k.handle()}});
                const double kv = float_param(call, "k", k);
                // kv is captured by reference, which is fine because mutate_copy uses the lambda
                // before it returns and does not hand it on to another thread here.
                mutate_copy(self, [&](Model& t) { t.set_tf(kv); });
            },
            "Set term frequency values", py::arg("k"))
        .def(
            "set_model",
            [](Model& self, CorpusArg corpus, FloatArg k) {
                const Call call(&self, "set_model", {{"corpus", corpus.handle()}, {"k", k.handle()}});
                const TokenSnapshot docs = corpus_param(call, corpus);
                const double kv = float_param(call, "k", k);
                build_fresh(self, [&](Model& t) { t.set_model(docs, kv); });
            },
            set_doc, py::arg("corpus"), py::arg("k") = 1.5);
    def_model_file_methods<Model>(cls, save_doc, load_doc);
    def_update_methods<Model, CorpusArg>(cls);
    def_add_chunks<Model>(cls);
    cls.def(
            "fit",
            [](Model& self, CorpusArg corpus, FloatArg k, BoolArg counts, BoolArg progress, ObjectArg analyzer, IntArg threads) -> Model& {
                const Call call(&self, "fit", {{"corpus", corpus.handle()}, {"k", k.handle()}, {"counts", counts.handle()}, {"progress", progress.handle()},
                                 {"analyzer", analyzer.handle()}, {"threads", threads.handle()}});
                // Only k is checked, since neither BM11 nor BM15 takes a b. Their length handling
                // is fixed in the formula: L/A for BM11 and none for BM15.
                const double kv = nonnegative_param(call, "k", k);
                return fit_single_field(self, call, corpus, counts, progress, analyzer, threads,
                                        [&](Model& t, auto& docs) { t.set_model(docs, kv); });
            },
            fit_doc(weights), py::arg("corpus"), py::arg("k") = 1.5, py::kw_only(), py::arg("counts") = true, py::arg("progress") = false, py::arg("analyzer") = py::none(), py::arg("threads") = 1,
            py::return_value_policy::reference);
    cls.def(
        "fit_shard",
        [](Model& self, CorpusArg corpus, ObjectArg global_stats, FloatArg k, BoolArg counts) -> Model& {
            const Call call(&self, "fit_shard", {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"k", k.handle()}, {"counts", counts.handle()}});
            const TokenSnapshot docs = corpus_param(call, corpus);
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            const double kv = nonnegative_param(call, "k", k);
            const bool cv = counts_param(call, counts);
            // docs and whole are both locals of this binding, and the build refers to them without
            // copying, so the call has to finish before they go out of scope.
            build_shard(self, whole, cv, [&](Model& t) { t.set_model(docs, kv); });
            return self;
        },
        kFitShardDoc, py::arg("corpus"), py::arg("global_stats"), py::arg("k") = 1.5, py::kw_only(), py::arg("counts") = true,
        py::return_value_policy::reference);
    def_double_property(cls, "k", &Model::k);
}

// BM25L and BM25Plus: k, b and delta.
template <class Model>
void register_with_delta(py::module_& m, const char* name, const char* set_doc, const char* save_doc,
                         const char* load_doc, const char* weights) {
    // BM25L and BM25Plus share signatures and defaults, but the same delta does different work in
    // them: BM25L adds it before the saturation, BM25Plus after it. A value tuned for one does not
    // carry over to the other.
    py::class_<Model, Base> cls(m, name);
    cls.def(py::init<>())
        .def(
            "set_tf",
            [](Model& self, FloatArg k, FloatArg b, FloatArg delta) {
                const Call call(&self, "set_tf", {{"k", k.handle()}, {"b", b.handle()}, {"delta", delta.handle()}});
                const double kv = float_param(call, "k", k);
                const double bv = float_param(call, "b", b);
                const double dv = float_param(call, "delta", delta);
                mutate_copy(self, [&](Model& t) { t.set_tf(kv, bv, dv); });
            },
            "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("delta"))
        .def(
            "set_model",
            [](Model& self, CorpusArg corpus, FloatArg k, FloatArg b, FloatArg delta) {
                const Call call(&self, "set_model",
                                {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"delta", delta.handle()}});
                const TokenSnapshot docs = corpus_param(call, corpus);
                const double kv = float_param(call, "k", k);
                const double bv = float_param(call, "b", b);
                const double dv = float_param(call, "delta", delta);
                // The order kv, bv, dv matters: all three are doubles, so swapping two of them
                // would compile and quietly build a different model.
                build_fresh(self, [&](Model& t) { t.set_model(docs, kv, bv, dv); });
            },
            set_doc, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::arg("delta") = 1.0);
    def_model_file_methods<Model>(cls, save_doc, load_doc);
    def_update_methods<Model, CorpusArg>(cls);
    def_add_chunks<Model>(cls);
    cls.def(
            "fit",
            [](Model& self, CorpusArg corpus, FloatArg k, FloatArg b, FloatArg delta, BoolArg counts, BoolArg progress, ObjectArg analyzer, IntArg threads) -> Model& {
                const Call call(&self, "fit",
                                {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"delta", delta.handle()},
                                 {"counts", counts.handle()}, {"progress", progress.handle()},
                                 {"analyzer", analyzer.handle()}, {"threads", threads.handle()}});
                const double kv = nonnegative_param(call, "k", k);
                const double bv = nonnegative_param(call, "b", b);
                // delta is held to at least 0 along with k and b. A negative floor could push a
                // weight below 0, so that holding a query term would count against a document.
                const double dv = nonnegative_param(call, "delta", delta);
                return fit_single_field(self, call, corpus, counts, progress, analyzer, threads,
                                        [&](Model& t, auto& docs) { t.set_model(docs, kv, bv, dv); });
            },
            fit_doc(weights), py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::arg("delta") = 1.0, py::kw_only(),
            py::arg("counts") = true, py::arg("progress") = false, py::arg("analyzer") = py::none(), py::arg("threads") = 1, py::return_value_policy::reference);
    cls.def(
        "fit_shard",
        [](Model& self, CorpusArg corpus, ObjectArg global_stats, FloatArg k, FloatArg b, FloatArg delta, BoolArg counts) -> Model& {
            const Call call(&self, "fit_shard",
                            {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"k", k.handle()}, {"b", b.handle()},
                             {"delta", delta.handle()}, {"counts", counts.handle()}});
            const TokenSnapshot docs = corpus_param(call, corpus);
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            const double kv = nonnegative_param(call, "k", k);
            const double bv = nonnegative_param(call, "b", b);
            const double dv = nonnegative_param(call, "delta", delta);
            const bool cv = counts_param(call, counts);
            build_shard(self, whole, cv, [&](Model& t) { t.set_model(docs, kv, bv, dv); });
            return self;
        },
        kFitShardDoc, py::arg("corpus"), py::arg("global_stats"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::arg("delta") = 1.0, py::kw_only(),
        py::arg("counts") = true, py::return_value_policy::reference);
    def_double_property(cls, "k", &Model::k);
    def_double_property(cls, "b", &Model::b);
    // The one property these two classes have beyond those of BM25.
    def_double_property(cls, "delta", &Model::delta);
}

// UINT32_MAX is passed as the limit of the conversion, so the narrowing cast loses nothing.
// Without it, 4294967296 would wrap round to 0.
uint32_t u32_param(const Call& call, const char* name, const IntArg& value) {
    return static_cast<uint32_t>(call.convert(name, [&] { return to_unsigned(value.handle(), UINT32_MAX); }));
}

void register_bm25t(py::module_& m) {
    py::class_<BM25T, Base> cls(m, "BM25T");
    cls.def(py::init<>())
        .def(
            "set_tf",
            [](BM25T& self, FloatArg k, FloatArg b, FloatArg eps, IntArg max_iter) {
                const Call call(&self, "set_tf",
                                {{"k", k.handle()}, {"b", b.handle()}, {"eps", eps.handle()}, {"max_iter", max_iter.handle()}});
                const double kv = float_param(call, "k", k);
                const double bv = float_param(call, "b", b);
                const double ev = float_param(call, "eps", eps);
                const uint32_t iv = u32_param(call, "max_iter", max_iter);
                // BM25T's set_tf also takes eps and max_iter, because the saturation of each term
                // comes from a search that needs a tolerance and a bound on its steps.
                mutate_copy(self, [&](BM25T& t) { t.set_tf(kv, bv, ev, iv); });
            },
            "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("eps"), py::arg("max_iter"))
        .def(
            "compute_optimal_k",
            [](const BM25T& self, WordArg word, FloatArg k, FloatArg sum_log_c, FloatArg eps, IntArg max_iter) {
                const Call call(&self, "compute_optimal_k",
                                {{"word", word.handle()}, {"k", k.handle()}, {"sum_log_c", sum_log_c.handle()},
                                 {"eps", eps.handle()}, {"max_iter", max_iter.handle()}});
                // The word is turned into the model's own term form first, so that the lookup
                // needs no Python object.
                const std::string term = call.convert("word", [&] { return to_term(word.handle()); });
                const double kv = float_param(call, "k", k);
                const double sv = float_param(call, "sum_log_c", sum_log_c);
                const double ev = float_param(call, "eps", eps);
                const uint32_t iv = u32_param(call, "max_iter", max_iter);
                // Only reads the model, hence the const self and read_model instead of a copy. The
                // result is returned to Python and not stored in optk_set.
                return read_model(self, [&](const BM25T& t) { return t.compute_optimal_k(term, kv, sv, ev, iv); });
            },
            "Compute the optimal k", py::arg("word"), py::arg("k"), py::arg("sum_log_c"), py::arg("eps"),
            py::arg("max_iter"))
        .def(
            "set_model",
            [](BM25T& self, CorpusArg corpus, FloatArg k, FloatArg b, FloatArg eps, IntArg max_iter) {
                const Call call(&self, "set_model",
                                {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"eps", eps.handle()},
                                 {"max_iter", max_iter.handle()}});
                const TokenSnapshot docs = corpus_param(call, corpus);
                const double kv = float_param(call, "k", k);
                const double bv = float_param(call, "b", b);
                const double ev = float_param(call, "eps", eps);
                const uint32_t iv = u32_param(call, "max_iter", max_iter);
                build_fresh(self, [&](BM25T& t) { t.set_model(docs, kv, bv, ev, iv); });
            },
            "Set a BM25T model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::arg("eps") = 0.05,
            py::arg("max_iter") = 100);
    def_model_file_methods<BM25T>(cls, "Save a BM25T model", "Load a BM25T model");
    def_update_methods<BM25T, CorpusArg>(cls);
    def_add_chunks<BM25T>(cls);
    cls.def(
            "fit",
            [](BM25T& self, CorpusArg corpus, FloatArg k, FloatArg b, FloatArg eps, IntArg max_iter, BoolArg counts, BoolArg progress, ObjectArg analyzer, IntArg threads) -> BM25T& {
                const Call call(&self, "fit",
                                {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"eps", eps.handle()},
                                 {"max_iter", max_iter.handle()}, {"counts", counts.handle()}, {"progress", progress.handle()},
                                 {"analyzer", analyzer.handle()}, {"threads", threads.handle()}});
                const double kv = nonnegative_param(call, "k", k);
                const double bv = nonnegative_param(call, "b", b);
                // eps goes through float_param even in fit, so unlike k and b it is not held to at
                // least 0.
                const double ev = float_param(call, "eps", eps);
                const uint32_t iv = u32_param(call, "max_iter", max_iter);
                return fit_single_field(self, call, corpus, counts, progress, analyzer, threads,
                                        [&](BM25T& t, auto& docs) { t.set_model(docs, kv, bv, ev, iv); });
            },
            fit_doc(kBM25TWeights), py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::arg("eps") = 0.05,
            py::arg("max_iter") = 100, py::kw_only(), py::arg("counts") = true, py::arg("progress") = false, py::arg("analyzer") = py::none(), py::arg("threads") = 1, py::return_value_policy::reference);
    // One step of a chain. For parts 1, 2 and 3 the call for part 1 gets carried=None, part 2 gets
    // the result of part 1, part 3 that of part 2, and the last result goes to every fit_shard.
    // Floating-point addition depends on order, so the parts continue one running sum instead of
    // being summed apart and added up.
    cls.def(
        "shard_log_sums",
        [](const BM25T& self, CorpusArg corpus, ObjectArg global_stats, ObjectArg carried, FloatArg b, BoolArg counts) {
            const Call call(&self, "shard_log_sums",
                            {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"carried", carried.handle()},
                             {"b", b.handle()}, {"counts", counts.handle()}});
            const TokenSnapshot docs = corpus_param(call, corpus);
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            const double bv = nonnegative_param(call, "b", b);
            const bool cv = counts_param(call, counts);
            CarriedLogSums sums;
            // None marks the first part. The sums then start at 0.0 with one slot for each term of
            // global_stats, and b and counts are recorded so that later parts can be checked
            // against them.
            if (carried.handle().is_none()) {
                sums.b = bv;
                sums.counts = cv;
                sums.sums.assign(whole.terms.size(), 0.0);
            } else {
                // Later parts continue from the sums converted here. The Python object passed in
                // is not the one returned, as a new one is made at the end.
                sums = call.convert("carried", [&] { return log_sums_from_py(carried.handle()); });
                // The sums depend on b and counts, so mixing settings would give a total that
                // belongs to neither. b is compared by its bits, so it must be the very same
                // double: 0.0 and -0.0 count as different although == calls them equal. Sums taken
                // with b = 0.75 and continued with b = 0.5 raise ValueError.
                if (std::bit_cast<uint64_t>(sums.b) != std::bit_cast<uint64_t>(bv) || sums.counts != cv) {
                    throw py::value_error("shard_log_sums: the carried sums were taken with b = " + py::repr(py::float_(sums.b)).cast<std::string>() +
                                          " and counts = " + (sums.counts ? "True" : "False") + ", not b = " +
                                          py::repr(py::float_(bv)).cast<std::string>() + " and counts = " + (cv ? "True" : "False"));
                }
            }
            // Everything Python has been converted by now, so the pass over the documents can run
            // without the GIL. It adds to sums in place; converting them back needs the GIL, which
            // is held again after this call.
            without_gil([&] { BM25T::carry_log_sums(docs, whole, sums); });
            return log_sums_to_py(sums);
        },
        "BM25T's running sums of ln c carried through the parts in corpus order: the given carried sums "
        "(None for the first part) plus this part's documents, with the whole corpus's mean length; "
        "a dict of doc_n, b, counts and log_sums (one float per term of global_stats). The last "
        "part's result goes to every shard's fit_shard",
        py::arg("corpus"), py::arg("global_stats"), py::arg("carried") = py::none(), py::arg("b") = 0.75, py::kw_only(),
        py::arg("counts") = true);
    cls.def(
        "fit_shard",
        [](BM25T& self, CorpusArg corpus, ObjectArg global_stats, ObjectArg log_sums, FloatArg k, FloatArg b, FloatArg eps,
           IntArg max_iter, BoolArg counts) -> BM25T& {
            const Call call(&self, "fit_shard",
                            {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"log_sums", log_sums.handle()},
                             {"k", k.handle()}, {"b", b.handle()}, {"eps", eps.handle()}, {"max_iter", max_iter.handle()},
                             {"counts", counts.handle()}});
            const TokenSnapshot docs = corpus_param(call, corpus);
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            // Required here, with no default: the search for a term's k needs the sums over the
            // whole corpus, and a shard sees only its own documents.
            const CarriedLogSums sums = call.convert("log_sums", [&] { return log_sums_from_py(log_sums.handle()); });
            const double kv = nonnegative_param(call, "k", k);
            const double bv = nonnegative_param(call, "b", b);
            const double ev = float_param(call, "eps", eps);
            const uint32_t iv = u32_param(call, "max_iter", max_iter);
            const bool cv = counts_param(call, counts);
            // The only build_shard call that passes log_sums. sums is a local handed over by
            // address and must outlive the build, which it does because build_shard returns first.
            build_shard(self, whole, cv, [&](BM25T& t) { t.set_model(docs, kv, bv, ev, iv); }, &sums);
            return self;
        },
        "Build the model (as fit) over one part of a corpus as a shard of the whole corpus that "
        "global_stats (merge_statistics) describes, with log_sums the whole corpus's sums of ln c "
        "(shard_log_sums after the last part, taken with the same b and counts): its idf, every "
        "term's k and every weight equal those an index over the whole corpus holds for these "
        "documents. Document ids stay local to the part.",
        py::arg("corpus"), py::arg("global_stats"), py::arg("log_sums"), py::arg("k") = 1.5, py::arg("b") = 0.75,
        py::arg("eps") = 0.05, py::arg("max_iter") = 100, py::kw_only(), py::arg("counts") = true,
        py::return_value_policy::reference);
    def_double_property(cls, "k", &BM25T::k);
    def_double_property(cls, "b", &BM25T::b);
    def_double_property(cls, "eps", &BM25T::eps);
    // Written out by hand because max_iter is an integer and def_double_property covers only
    // doubles.
    cls.def_property(
           "max_iter", [](const BM25T& self) { return read_model(self, [](const BM25T& t) { return t.max_iter; }); },
           [](BM25T& self, IntArg value) {
               uint32_t v = 0;
               try {
                   v = static_cast<uint32_t>(to_unsigned(value.handle(), UINT32_MAX));
               } catch (const ArgumentFault& fault) {
                   // A property setter has no Call object to put the name in front of a conversion
                   // fault, so it is added here, and the fault reaches Python as a TypeError
                   // starting with "max_iter: ".
                   throw py::type_error(std::string("max_iter: ") + fault.what());
               }
               assign_fields(self, [&](BM25T& t) { t.max_iter = v; });
           })
        .def_property(
            "optk_set",
            [](const BM25T& self) {
                // The vocabulary and the table are taken in a single read_model call, so both
                // belong to the same state of the model. Two separate reads could pair a table
                // with the vocabulary of another build if a change came in between.
                const auto [vocab, table] = read_model(self, [](const BM25T& t) { return std::pair(t.vocab, t.optk_set); });
                return term_doubles_to_py(table, vocab);
            },
            [](BM25T& self, ObjectArg value) {
                write_field<BM25T, TermMap<double>>(self, "optk_set", value.handle(), &BM25T::optk_set);
            });
}

// Range-free list conversion. It serves set_tf and set_model, and also the field weights w in fit
// and fit_shard, which unlike b may be negative.
std::vector<double> float_list_param(const Call& call, const char* name, const FloatListArg& value) {
    return call.convert(name, [&] { return to_doubles(value.handle()); });
}

std::vector<double> nonnegative_list_param(const Call& call, const char* name, const FloatListArg& value) {
    std::vector<double> values = float_list_param(call, name, value);
    for (size_t i = 0; i < values.size(); ++i) {
        // The position goes into the name, so for b = [0.75, -0.5] the fault names b[1] and not
        // just b. The temporary string lasts until the end of the full expression, long enough for
        // the call. An empty list passes.
        call.require_nonnegative((std::string(name) + "[" + std::to_string(i) + "]").c_str(), values[i]);
    }
    return values;
}

// The views point into the snapshot and own nothing, so the FieldSnapshot must outlive every use
// of them. The callers keep it in a local until the build is done.
std::vector<const TokenizedCorpus*> field_views(const FieldSnapshot& fields) {
    std::vector<const TokenizedCorpus*> views;
    // The loop variable has to be a reference: with a copy, each pushed pointer would refer to an
    // object that dies at the end of its round.
    for (const TokenSnapshot& field : fields.fields) {
        views.push_back(&field);
    }
    return views;
}

// A BM25F build from scratch, keeping the object's counts switch unless `counts` is given.
void build_bm25f(BM25F& self, const std::vector<const TokenizedCorpus*>& views, double k, std::vector<double> b, std::vector<double> w,
                 std::optional<bool> counts, Progress* progress = nullptr, const PartStatistics* whole = nullptr,
                 std::shared_ptr<const TextAnalyzer> analyzer = nullptr, unsigned workers = 1) {
    // BM25F has its own version of build_fresh because it must carry doc_n along and can build
    // plainly or as a shard. b and w are taken by value so that they can be moved into set_model.
    change_model(
        self,
        [&](Base& current) {
            auto fresh = std::make_unique<BM25F>();
            fresh->doc_n = current.doc_n;   // a build without fields keeps the count
            // set_model passes nullopt and keeps the switch of the current state; fit and
            // fit_shard always pass a value, which then wins.
            fresh->counts = counts.value_or(current.counts);
            fresh->analyzer = analyzer;
            fresh->build_threads = workers;
            // whole is set only by fit_shard. The null second argument stands where BM25T passes
            // its sums of ln c, which BM25F does not have.
            if (whole != nullptr) {
                fresh->build_as_shard(*whole, nullptr, [&] { fresh->set_model(views, k, std::move(b), std::move(w)); });
            } else {
                fresh->set_model(views, k, std::move(b), std::move(w));
            }
            return fresh;
        },
        progress);
}

void register_bm25f(py::module_& m) {
    py::class_<BM25F, Base> cls(m, "BM25F");
    cls.def(py::init<>())
        .def(
            "set_tf",
            [](BM25F& self, IntArg field_n, FloatArg k, FloatListArg b, FloatListArg w) {
                const Call call(&self, "set_tf",
                                {{"field_n", field_n.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"w", w.handle()}});
                const size_t fields = call.convert("field_n", [&] { return to_unsigned(field_n.handle(), SIZE_MAX); });
                const double kv = float_param(call, "k", k);
                std::vector<double> bv = float_list_param(call, "b", b);
                std::vector<double> wv = float_list_param(call, "w", w);
                // bv and wv are passed as lvalues, not moved. The number of fields is given
                // explicitly because set_tf sees no corpus to take it from.
                mutate_copy(self, [&](BM25F& t) { t.set_tf(fields, kv, bv, wv); });
            },
            "Set term frequency values", py::arg("field_n"), py::arg("k"), py::arg("b"), py::arg("w"))
        .def("set_idf", [](BM25F& self) { mutate_copy(self, [](BM25F& t) { t.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "set_model",
            [](BM25F& self, FieldCorpusArg corpus, FloatArg k, FloatListArg b, FloatListArg w) {
                const Call call(&self, "set_model", {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"w", w.handle()}});
                const FieldSnapshot fields = call.convert("corpus", [&] { return FieldSnapshot(corpus.handle()); });
                const double kv = float_param(call, "k", k);
                std::vector<double> bv = float_list_param(call, "b", b);
                std::vector<double> wv = float_list_param(call, "w", w);
                // fields is a named local, so the pointers made by field_views stay valid
                // throughout the build. No progress, statistics or analyzer are passed, so this is
                // the plain build on one worker.
                build_bm25f(self, field_views(fields), kv, std::move(bv), std::move(wv), std::nullopt);
            },
            "Set a BM25F model", py::arg("corpus"), py::arg("k") = 1.5,
            py::arg("b") = std::vector<double>{0.75, 0.75}, py::arg("w") = std::vector<double>{3.0, 1.0});
    def_model_file_methods<BM25F>(cls, "Save a BM25F model", "Load a BM25F model");
    def_update_methods<BM25F, FieldCorpusArg>(cls);
    def_add_chunks<BM25F>(cls);
    cls.def(
            "fit",
            [](BM25F& self, FieldCorpusArg corpus, FloatArg k, FloatListArg b, FloatListArg w, BoolArg counts, BoolArg progress,
               ObjectArg analyzer, IntArg threads) -> BM25F& {
                const Call call(&self, "fit",
                                {{"corpus", corpus.handle()}, {"k", k.handle()}, {"b", b.handle()}, {"w", w.handle()},
                                 {"counts", counts.handle()}, {"progress", progress.handle()}, {"analyzer", analyzer.handle()},
                                 {"threads", threads.handle()}});
                // fit_single_field does not fit here because a corpus is a list of fields, so its
                // steps are repeated by hand. The order of checks differs as well: analyzer and
                // threads come before k, b and w, while the corpus is still last.
                const std::shared_ptr<const TextAnalyzer> text = call.convert("analyzer", [&] { return analyzer_param(analyzer.handle()); });
                const auto workers = static_cast<unsigned>(call.convert("threads", [&] { return to_unsigned(threads.handle(), kMaxThreads); }));
                const double kv = nonnegative_param(call, "k", k);
                std::vector<double> bv = nonnegative_list_param(call, "b", b);
                // Only converted, not range-checked, so a negative field weight is accepted where
                // a negative k or b is refused.
                std::vector<double> wv = float_list_param(call, "w", w);
                const bool cv = counts_param(call, counts);
                Progress shown = progress_for(counts_param(call, progress, "progress"), "fit", 0, "step");
                if (text) {
                    // One sequence of texts per field.
                    const py::tuple items = call.convert("corpus", [&] { return sequence_items(corpus.handle(), "a sequence of text sequences, one per field"); });
                    // Owns the analysed fields until the build has finished. Each corpus sits
                    // behind its own pointer, so growth of the vector does not move it and the raw
                    // views taken below stay valid.
                    std::vector<std::unique_ptr<TokenizedCorpus>> analysed;
                    for (size_t f = 0; f < items.size(); ++f) {
                        const TextSnapshot texts = call.convert("corpus", [&] {
                            try {
                                return TextSnapshot(items[f], "document", false);
                            } catch (const ArgumentFault& fault) {
                                // Puts the position of the field in front of the fault and throws
                                // the same type again, so call.convert still handles it as an
                                // argument fault. A bad text in the second field is reported with
                                // "field 1, " before its own message.
                                throw ArgumentFault("field " + std::to_string(f) + ", " + fault.what());
                            }
                        });
                        // The fields are analysed one after another, each on all the workers. They
                        // are kept whole rather than counted ahead as in fit_corpus, since the
                        // build needs all of them together.
                        analysed.push_back(std::make_unique<AnalyzedCorpus>(analyze_texts(*text, texts, workers, &shown)));
                    }
                    std::vector<const TokenizedCorpus*> views;
                    for (const auto& field : analysed) {
                        views.push_back(field.get());
                    }
                    // The analyzer is stored in the new model only on this branch. The token list
                    // branch below passes null, so the model does not keep one it was not built
                    // with.
                    build_bm25f(self, views, kv, std::move(bv), std::move(wv), cv, &shown, nullptr, text, workers);
                } else {
                    const FieldSnapshot fields = call.convert("corpus", [&] { return FieldSnapshot(corpus.handle()); });
                    build_bm25f(self, field_views(fields), kv, std::move(bv), std::move(wv), cv, &shown, nullptr, nullptr, workers);
                }
                shown.finish();
                return self;
            },
            fit_doc(kBM25FWeights), py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = std::vector<double>{0.75, 0.75},
            py::arg("w") = std::vector<double>{3.0, 1.0}, py::kw_only(), py::arg("counts") = true, py::arg("progress") = false, py::arg("analyzer") = py::none(), py::arg("threads") = 1,
            py::return_value_policy::reference);
    cls.def(
        "fit_shard",
        [](BM25F& self, FieldCorpusArg corpus, ObjectArg global_stats, FloatArg k, FloatListArg b, FloatListArg w, BoolArg counts) -> BM25F& {
            const Call call(&self, "fit_shard",
                            {{"corpus", corpus.handle()}, {"global_stats", global_stats.handle()}, {"k", k.handle()}, {"b", b.handle()},
                             {"w", w.handle()}, {"counts", counts.handle()}});
            const FieldSnapshot fields = call.convert("corpus", [&] { return FieldSnapshot(corpus.handle()); });
            const PartStatistics whole = global_statistics_param(call, global_stats.handle());
            const double kv = nonnegative_param(call, "k", k);
            std::vector<double> bv = nonnegative_list_param(call, "b", b);
            std::vector<double> wv = float_list_param(call, "w", w);
            const bool cv = counts_param(call, counts);
            // The address of whole selects the shard build. No worker count is passed, so it falls
            // back to 1.
            build_bm25f(self, field_views(fields), kv, std::move(bv), std::move(wv), cv, nullptr, &whole);
            return self;
        },
        kFitShardDoc, py::arg("corpus"), py::arg("global_stats"), py::arg("k") = 1.5, py::arg("b") = std::vector<double>{0.75, 0.75},
        py::arg("w") = std::vector<double>{3.0, 1.0}, py::kw_only(), py::arg("counts") = true, py::return_value_policy::reference);
    cls.def(
            "get_topk_docs",
            [](const BM25F& self, CorpusArg queries, RecordListArg docs, IntArg n) {
                const Call call(&self, "get_topk_docs", {{"queries", queries.handle()}, {"docs", docs.handle()}, {"n", n.handle()}});
                const TokenSnapshot batch = call.convert("queries", [&] { return TokenSnapshot(queries.handle(), "query"); });
                // The records are captured together with the queries before the model is read, so
                // the search works with a fixed number of them, and the indices it returns still
                // fit when the rows are filled.
                const RecordSnapshot records = call.convert("docs", [&] { return RecordSnapshot(docs.handle()); });
                const size_t count = call.convert("n", [&] { return to_unsigned(n.handle(), SIZE_MAX); });
                // The search yields positions in docs, not the records themselves. It is given the
                // number of records so that it knows how many positions exist.
                const auto indices = read_model(self, [&](const BM25F& t) { return t.get_topk_records(batch, records.size(), count); });
                // Created at full size with empty slots, so the loops below must assign every one
                // of them; the same goes for each row. The outer list has one entry per query, in
                // the order the search returned them.
                py::typing::List<py::typing::List<py::typing::Dict<py::str, py::str>>> out(indices.size());
                for (size_t q = 0; q < indices.size(); ++q) {
                    py::list row(indices[q].size());
                    for (size_t j = 0; j < indices[q].size(); ++j) {
                        // Each hit gets its own copy, so a record found by two queries appears as
                        // two separate dicts, and changing one result does not alter the other.
                        row[j] = records.copy(indices[q][j]);
                    }
                    out[q] = std::move(row);
                }
                return out;
            },
            "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5);
    def_double_property(cls, "k", &BM25F::k);
    def_vector_property(cls, "b", &BM25F::b);
    def_vector_property(cls, "w", &BM25F::w);
    // The per-field figures are lists with one entry per field, unlike the single doubles exposed
    // by the other models.
    def_vector_property(cls, "field_avgdl", &BM25F::field_avgdl);
    def_vector_property(cls, "field_dl", &BM25F::field_dl);
    cls.def_property(
           "total_df",
           [](const BM25F& self) {
               // Vocabulary and table are again read together, as for optk_set, because the table
               // can only be turned into a dict keyed by terms with the vocabulary it was built
               // on.
               const auto [vocab, table] = read_model(self, [](const BM25F& t) { return std::pair(t.vocab, t.total_df); });
               return term_doubles_to_py(table, vocab);
           },
           [](BM25F& self, ObjectArg value) {
               write_field<BM25F, TermMap<double>>(self, "total_df", value.handle(), &BM25F::total_df);
           })
        .def_property(
            "field_freq",
            [](const BM25F& self) {
                // One frequency table per field, all sharing the one vocabulary read alongside
                // them. The conversion to Python happens after read_model has returned, on the
                // copies it gave back.
                const auto [vocab, tables] = read_model(self, [](const BM25F& t) { return std::pair(t.vocab, t.field_freq); });
                return Codec<std::vector<SharedFreqTable>>::to_py(tables, vocab);
            },
            [](BM25F& self, ObjectArg value) {
                write_field<BM25F, std::vector<SharedFreqTable>>(self, "field_freq", value.handle(), &BM25F::field_freq);
            });
}

}  // namespace

// The single entry point of this file; everything above has internal linkage. The order of the
// calls is the order in which the classes appear in the module.
void register_models(py::module_& m) {
    m.doc() = py::none();
    // Must come first: each model is declared as a py::class_ with Base as its parent, and
    // pybind11 raises an error when the parent type is not registered yet.
    register_base(m);
    register_tfidf(m);
    register_bm25(m);
    // Each template call creates a separate Python class with its own C++ type, so BM11 and BM15
    // share code here but neither is a subclass of the other.
    register_k_only<BM11>(m, "BM11", "Set a BM11 model", "Save a BM11 model", "Load a BM11 model", kBM11Weights);
    register_k_only<BM15>(m, "BM15", "Set a BM15 model", "Save a BM15 model", "Load a BM15 model", kBM15Weights);
    register_with_delta<BM25L>(m, "BM25L", "Set a BM25L model", "Save a BM25L model", "Load a BM25L model", kBM25LWeights);
    register_with_delta<BM25Plus>(m, "BM25Plus", "Set a BM25Plus model", "Save a BM25Plus model",
                                  "Load a BM25Plus model", kBM25PlusWeights);
    register_bm25t(m);
    register_bm25f(m);
}

}  // namespace tarnwick
