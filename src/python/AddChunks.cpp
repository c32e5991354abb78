#include "python/AddChunks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/BM25F.h"
#include "python/Access.h"
#include "python/Progress.h"
#include "python/TextCorpus.h"
#include "python/TokenSnapshot.h"
#include "python/Updates.h"

namespace tarnwick {

namespace {

constexpr uint64_t kMaxChunkThreads = 1024;

// One corpus of a chunk as the model reads it: token lists, or texts analysed by `analyzer`.
std::unique_ptr<TokenizedCorpus> chunk_corpus(py::handle corpus, const TextAnalyzer* analyzer, unsigned workers) {
    if (analyzer == nullptr) {
        return std::make_unique<TokenSnapshot>(corpus, "document");
    }
    const TextSnapshot texts(corpus, "document", false);
    return std::make_unique<AnalyzedCorpus>(analyze_texts(*analyzer, texts, workers, nullptr));
}

// A chunk's corpora: one, or one per field (BM25F), each field listing as many documents.
std::vector<std::unique_ptr<TokenizedCorpus>> chunk_corpora(py::handle chunk, bool fields, const TextAnalyzer* analyzer,
                                                            unsigned workers) {
    std::vector<std::unique_ptr<TokenizedCorpus>> out;
    if (!fields) {
        out.push_back(chunk_corpus(chunk, analyzer, workers));
        return out;
    }
    const py::tuple items = sequence_items(chunk, "a sequence of corpora, one per field");
    for (size_t f = 0; f < items.size(); ++f) {
        try {
            out.push_back(chunk_corpus(items[f], analyzer, workers));
        } catch (const ArgumentFault& fault) {
            throw ArgumentFault("field " + std::to_string(f) + ", " + fault.what());
        }
        if (out[f]->size() != out[0]->size()) {
            throw ArgumentFault("every field must list the same number of documents: field 0 lists " +
                                std::to_string(out[0]->size()) + ", field " + std::to_string(f) + " lists " +
                                std::to_string(out[f]->size()));
        }
    }
    return out;
}

// The next item of `iterator`, or a null object at its end; raises what the iterator raised.
py::object next_item(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace

py::array_t<int64_t> add_chunks(Base& self, py::handle chunks, py::handle progress, py::handle threads) {
    const Call call(&self, "add_chunks", {{"chunks", chunks}, {"progress", progress}, {"threads", threads}});
    const bool shown_on = call.convert("progress", [&] { return to_bool(progress); });
    const auto workers =
        static_cast<unsigned>(call.convert("threads", [&] { return to_unsigned(threads, kMaxChunkThreads); }));
    const py::object iterator = call.convert("chunks", [&] {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(chunks.ptr()));
        if (!it) {
            PyErr_Clear();
            throw ArgumentFault("expected an iterable of chunks, got " + type_name(chunks));
        }
        return it;
    });
    const bool fields = dynamic_cast<const BM25F*>(&self) != nullptr;
    // Every chunk is read with the analyzer the model had at the start; the change refuses a
    // model given another one since.
    const std::shared_ptr<const TextAnalyzer> analyzer = read_model(self, [](const Base& m) { return m.analyzer; });
    Progress shown = progress_for(shown_on, "add_chunks", 0, "document");
    const InterruptCheck::Report report = shown.report();

    std::vector<std::unique_ptr<Base::ChunkedCount>> counts;   // one per field
    size_t documents = 0;
    for (size_t c = 0;; ++c) {
        py::object chunk = next_item(iterator);
        if (!chunk) {
            break;
        }
        std::vector<std::unique_ptr<TokenizedCorpus>> corpora = call.convert("chunks", [&] {
            try {
                return chunk_corpora(chunk, fields, analyzer.get(), workers);
            } catch (const ArgumentFault& fault) {
                throw ArgumentFault("chunk " + std::to_string(c) + ", " + fault.what());
            }
        });
        if (c == 0) {
            for (size_t f = 0; f < corpora.size(); ++f) {
                counts.push_back(std::make_unique<Base::ChunkedCount>());
            }
        } else if (corpora.size() != counts.size()) {
            call.reject("chunks", "chunk " + std::to_string(c) + " holds " + std::to_string(corpora.size()) +
                                      " fields, the first chunk " + std::to_string(counts.size()));
        }
        without_gil([&] {
            for (size_t f = 0; f < corpora.size(); ++f) {
                counts[f]->add(*corpora[f]);
            }
        });
        documents += corpora.empty() ? 0 : corpora[0]->size();
        // The chunk's lists go before the next chunk is made.
        corpora.clear();
        chunk = py::object();
        if (report && report(documents)) {
            shown.rethrow_failure();
        }
    }
    if (counts.empty()) {
        // No chunk: as add of an empty corpus, with as many fields as the model reads.
        const size_t field_n = fields ? read_model(self, [](const Base& m) { return m.field_count(); }) : 1;
        for (size_t f = 0; f < field_n; ++f) {
            counts.push_back(std::make_unique<Base::ChunkedCount>());
        }
    }
    std::vector<ChunkCountedCorpus> counted;
    counted.reserve(counts.size());
    for (auto& count : counts) {
        counted.emplace_back(std::move(count));
    }
    std::vector<const TokenizedCorpus*> views;
    for (const ChunkCountedCorpus& corpus : counted) {
        views.push_back(&corpus);
    }
    size_t before = 0;
    change_model(self, [&](Base& current) {
        before = current.doc_n;
        return spliced_model(current, DocumentSplice::append(current.doc_n, documents), views, analyzer.get(), workers);
    });
    shown.record_steps(documents);
    shown.finish();
    py::array_t<int64_t> ids(static_cast<py::ssize_t>(documents));
    int64_t* out = ids.mutable_data();
    for (size_t i = 0; i < documents; ++i) {
        out[i] = static_cast<int64_t>(before + i);
    }
    return ids;
}

}  // namespace tarnwick
