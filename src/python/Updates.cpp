#include "python/Updates.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "model/BM25F.h"
#include "python/Access.h"
#include "python/Progress.h"
#include "python/TextCorpus.h"

namespace tarnwick {

namespace {

// An id beyond int64 becomes INT64_MIN, which every range check refuses.
int64_t id_from_index(PyObject* item) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    return overflow != 0 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(id);
}

// The ids of an integer array, flattened in C order.
std::vector<int64_t> ids_from_array(const py::module_& numpy, const py::array& array) {
    const char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u') {
        throw ArgumentFault("expected an array of integer ids, got dtype " + py::str(array.dtype()).cast<std::string>());
    }
    std::vector<int64_t> ids;
    if (kind == 'u' && array.itemsize() == 8) {
        // uint64 ids above int64's range must not wrap to small ones.
        const py::array_t<uint64_t, py::array::c_style | py::array::forcecast> flat =
            numpy.attr("ascontiguousarray")(array.attr("ravel")(), "uint64");
        for (py::ssize_t i = 0; i < flat.size(); ++i) {
            const uint64_t id = flat.data()[i];
            ids.push_back(id > static_cast<uint64_t>(INT64_MAX) ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(id));
        }
        return ids;
    }
    const py::array_t<int64_t, py::array::c_style | py::array::forcecast> flat =
        numpy.attr("ascontiguousarray")(array.attr("ravel")(), "int64");
    ids.assign(flat.data(), flat.data() + flat.size());
    return ids;
}

// An int (anything with __index__ but a bool or a float), as a document id.
bool is_single_id(PyObject* item) {
    return PyBool_Check(item) == 0 && PyFloat_Check(item) == 0 && PyIndex_Check(item) != 0;
}

// Document ids as the caller gave them, in order: an int, a sequence of ints or an integer array.
std::vector<int64_t> ids_from_py(const Call& call, py::handle value) {
    return call.convert("ids", [&] {
        const py::module_ numpy = py::module_::import("numpy");
        if (py::isinstance(value, numpy.attr("ndarray"))) {
            return ids_from_array(numpy, py::reinterpret_borrow<py::array>(value));
        }
        if (is_single_id(value.ptr())) {
            return std::vector<int64_t>{id_from_index(value.ptr())};
        }
        const py::tuple items = sequence_items(value, "an int, a sequence of document ids or an integer array");
        std::vector<int64_t> ids;
        ids.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            if (!is_single_id(items[i].ptr())) {
                throw ArgumentFault("item " + std::to_string(i) + ": expected an int, got " + type_name(items[i]));
            }
            ids.push_back(id_from_index(items[i].ptr()));
        }
        return ids;
    });
}

std::string id_text(int64_t id) {
    return id == std::numeric_limits<int64_t>::min() ? std::string("(beyond int64)") : std::to_string(id);
}

// Throws std::out_of_range (IndexError) naming the first id not below doc_n.
void require_in_range(const std::vector<int64_t>& ids, size_t doc_n) {
    for (const int64_t id : ids) {
        if (id < 0 || static_cast<uint64_t>(id) >= doc_n) {
            throw std::out_of_range("document id " + id_text(id) + " is out of range for " + std::to_string(doc_n) +
                                    " documents");
        }
    }
}

std::vector<uint32_t> sorted_unique(const std::vector<int64_t>& ids) {
    std::vector<uint32_t> out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

constexpr uint64_t kMaxAddThreads = 1024;

// A shard's idf and weights come from the whole corpus's figures, which one shard cannot update.
void require_not_shard(const Base& model) {
    if (model.whole_corpus) {
        throw std::invalid_argument(
            "this model is a shard built with fit_shard: its figures are the whole corpus's, which a change of "
            "one shard cannot keep exact; change the parts, merge their statistics again and rebuild the shards");
    }
}

}  // namespace

std::unique_ptr<Base> spliced_model(const Base& current, const DocumentSplice& splice,
                                    std::span<const TokenizedCorpus* const> added, const TextAnalyzer* analyzer,
                                    unsigned workers) {
    require_not_shard(current);
    if (current.analyzer.get() != analyzer && !splice.inserted.empty()) {
        throw std::runtime_error("the model was rebuilt with another analyzer while the documents were analysed; "
                                 "nothing changed");
    }
    const ModelOps& ops = ops_of(current);
    std::unique_ptr<Base> fresh = ops.make();
    fresh->build_threads = workers;
    // A model fit on an empty corpus is built, with its counts switch, even when it has no
    // parameters (TFIDF).
    const bool never_built = current.never_built() && current.parameters_unset() && !current.analyzer;
    if (!never_built) {
        fresh->build_spliced(current, splice, added);
        return fresh;
    }
    const std::unique_ptr<Base> defaults = ops.make();
    defaults->set_default_parameters(added.size());
    defaults->counts = kFitCountsDefault;
    fresh->build_spliced(*defaults, splice, added);
    return fresh;
}

namespace {

// A change whose splice is made under the lock, from the document count it meets.
template <class MakeSplice>
void change_documents(Base& self, std::span<const TokenizedCorpus* const> added, const TextAnalyzer* analyzer,
                      MakeSplice&& make_splice, Progress* progress = nullptr, unsigned workers = 1) {
    change_model(
        self, [&](Base& current) { return spliced_model(current, make_splice(current.doc_n), added, analyzer, workers); },
        progress);
}

}  // namespace

std::vector<const TokenizedCorpus*> AddedDocuments::views() const {
    std::vector<const TokenizedCorpus*> out;
    for (const auto& corpus : corpora) {
        out.push_back(corpus.get());
    }
    return out;
}

namespace {

// One corpus per field of a field corpus (`fields` the items of the outer sequence): token lists,
// or texts analysed by `analyzer`.
void add_fields(AddedDocuments& added, const py::tuple& fields, const TextAnalyzer* analyzer, Progress* progress,
                unsigned workers) {
    for (size_t f = 0; f < fields.size(); ++f) {
        try {
            if (analyzer != nullptr) {
                const TextSnapshot texts(fields[f], "document", false);
                added.corpora.push_back(std::make_unique<AnalyzedCorpus>(analyze_texts(*analyzer, texts, workers, progress)));
            } else {
                added.corpora.push_back(std::make_unique<TokenSnapshot>(fields[f], "document"));
            }
        } catch (const ArgumentFault& fault) {
            throw ArgumentFault("field " + std::to_string(f) + ", " + fault.what());
        }
        if (added.corpora[f]->size() != added.corpora[0]->size()) {
            throw ArgumentFault("every field must list the same number of documents: field 0 lists " +
                                std::to_string(added.corpora[0]->size()) + ", field " + std::to_string(f) + " lists " +
                                std::to_string(added.corpora[f]->size()));
        }
    }
}

}  // namespace

AddedDocuments added_documents_param(const Call& call, const Base& self, py::handle corpus, Progress* progress,
                                     unsigned workers) {
    AddedDocuments added;
    added.analyzer = read_model(self, [](const Base& m) { return m.analyzer; });
    const TextAnalyzer* analyzer = added.analyzer.get();
    call.convert("corpus", [&] {
        if (dynamic_cast<const BM25F*>(&self) != nullptr) {
            add_fields(added, sequence_items(corpus, "a sequence of corpora, one per field"), analyzer, progress, workers);
        } else if (analyzer != nullptr) {
            const TextSnapshot texts(corpus, "document", false);
            added.corpora.push_back(std::make_unique<AnalyzedCorpus>(analyze_texts(*analyzer, texts, workers, progress)));
        } else {
            added.corpora.push_back(std::make_unique<TokenSnapshot>(corpus, "document"));
        }
        return 0;
    });
    return added;
}

py::array_t<int64_t> add_documents(Base& self, py::handle corpus, py::handle progress, py::handle threads) {
    const Call call(&self, "add", {{"corpus", corpus}, {"progress", progress}, {"threads", threads}});
    const bool shown_on = call.convert("progress", [&] { return to_bool(progress); });
    const auto workers = static_cast<unsigned>(call.convert("threads", [&] { return to_unsigned(threads, kMaxAddThreads); }));
    Progress shown = progress_for(shown_on, "add", 0, "step");
    const AddedDocuments added = added_documents_param(call, self, corpus, &shown, workers);
    size_t before = 0;
    const size_t count = added.size();
    change_documents(self, added.views(), added.analyzer.get(), [&](size_t doc_n) {
        before = doc_n;
        return DocumentSplice::append(doc_n, count);
    }, &shown, workers);
    shown.finish();
    py::array_t<int64_t> ids(static_cast<py::ssize_t>(count));
    int64_t* out = ids.mutable_data();
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<int64_t>(before + i);
    }
    return ids;
}

void delete_documents(Base& self, py::handle ids) {
    const Call call(&self, "delete", {{"ids", ids}});
    const std::vector<int64_t> wanted = ids_from_py(call, ids);
    if (wanted.empty()) {
        return;   // nothing leaves: no change to make
    }
    change_model(self, [&](Base& current) {
        require_in_range(wanted, current.doc_n);
        // No documents come in: an empty corpus for each field the model reads.
        const std::vector<OwnedCorpus> none(std::max<size_t>(current.field_count(), 1));
        std::vector<const TokenizedCorpus*> views;
        for (const OwnedCorpus& field : none) {
            views.push_back(&field);
        }
        return spliced_model(current, DocumentSplice::remove(current.doc_n, sorted_unique(wanted)), views,
                             current.analyzer.get());
    });
}

void replace_documents(Base& self, py::handle ids, py::handle corpus) {
    const Call call(&self, "replace", {{"ids", ids}, {"corpus", corpus}});
    const std::vector<int64_t> wanted = ids_from_py(call, ids);
    const AddedDocuments given = added_documents_param(call, self, corpus, nullptr);
    if (given.size() != wanted.size()) {
        throw py::value_error("replace: " + std::to_string(wanted.size()) + " ids but " + std::to_string(given.size()) +
                              " documents");
    }
    // The documents in ascending order of their ids, as the splice inserts them.
    std::vector<uint32_t> order(wanted.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return wanted[x] < wanted[y]; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (wanted[order[i]] == wanted[order[i - 1]]) {
            throw py::value_error("replace: document id " + id_text(wanted[order[i]]) + " is given twice");
        }
    }
    std::vector<ReorderedCorpus> reordered;
    reordered.reserve(given.corpora.size());
    for (const auto& corpus_field : given.corpora) {
        reordered.emplace_back(*corpus_field, order);
    }
    std::vector<const TokenizedCorpus*> views;
    for (const ReorderedCorpus& r : reordered) {
        views.push_back(&r);
    }
    if (wanted.empty()) {
        return;
    }
    change_documents(self, views, given.analyzer.get(), [&](size_t doc_n) {
        require_in_range(wanted, doc_n);
        return DocumentSplice::put(doc_n, sorted_unique(wanted));
    });
}

}  // namespace tarnwick
