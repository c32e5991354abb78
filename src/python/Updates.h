#pragma once

// add, delete and replace: a model behaves as a list of documents that can change. Every change
// builds the new state aside from the kept postings and the new documents (Base::build_spliced)
// and swaps it in whole, so readers see the old list or the new one.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "model/Base.h"
#include "python/Arguments.h"
#include "python/Progress.h"
#include "python/TokenSnapshot.h"

namespace tarnwick {

namespace py = pybind11;

struct DocumentIdsTag {
    static constexpr auto name = py::detail::const_name("collections.abc.Sequence[int] | numpy.ndarray | int");
};
using DocumentIdsArg = Arg<DocumentIdsTag>;

// fit's default of the counts switch, which add uses on a model never built.
inline constexpr bool kFitCountsDefault = true;

// The documents a change adds, as the model reads them: one corpus, or one per field (BM25F);
// token lists, or raw texts analysed by the model's analyzer when it has one. All conversion of
// a change's corpus argument happens here.
struct AddedDocuments {
    std::vector<std::unique_ptr<TokenizedCorpus>> corpora;
    std::shared_ptr<const TextAnalyzer> analyzer;   // the one that analysed them, if any
    std::vector<const TokenizedCorpus*> views() const;
    size_t size() const { return corpora.empty() ? 0 : corpora[0]->size(); }
};
// `workers`: threads of the analysis (0: one per core).
AddedDocuments added_documents_param(const Call& call, const Base& self, py::handle corpus, Progress* progress,
                                     unsigned workers = 1);

// The model `current` becomes after `splice`, built aside (GIL released, under the writer lock).
// A model never built takes the class's default parameters and fit's default counts switch first.
// `analyzer`: the one that analysed `added` (null for tokens); a model since given another refuses.
std::unique_ptr<Base> spliced_model(const Base& current, const DocumentSplice& splice,
                                    std::span<const TokenizedCorpus* const> added, const TextAnalyzer* analyzer,
                                    unsigned workers = 1);

// The three changes, for any model class.
py::array_t<int64_t> add_documents(Base& self, py::handle corpus, py::handle progress, py::handle threads);
void delete_documents(Base& self, py::handle ids);
void replace_documents(Base& self, py::handle ids, py::handle corpus);

constexpr const char* kAddDoc =
    "Append documents (a field corpus for BM25F; raw texts when the model has an analyzer) and return their ids, an int64 array from the "
    "document count before the call onwards. Every statistic, weight and score then equals a "
    "fresh fit over the whole list with the same parameters. A model never built is built with "
    "the class's default parameters. progress=True shows the steps done on stderr; the work is spread over "
    "`threads` worker threads (0: one per core), with the same results on any number.";
constexpr const char* kDeleteDoc =
    "Remove the documents at these ids (positions): later documents move down, as after del "
    "docs[i] on a list. Repeated ids count once; an id out of range raises IndexError and nothing "
    "changes. Every statistic, weight and score then equals a fresh fit over the remaining list.";
constexpr const char* kReplaceDoc =
    "Put new documents (a field corpus for BM25F, one document per id) at these ids, in place of "
    "the documents there; ids must be distinct and in range (IndexError otherwise, and nothing "
    "changes). Every statistic, weight and score then equals a fresh fit over the changed list.";

// `Corpus`: the argument type a build of the class takes (FieldCorpusArg for BM25F).
template <class Model, class Corpus, class Class>
void def_update_methods(Class& cls) {
    cls.def(
           "add",
           [](Model& self, Corpus corpus, BoolArg progress, IntArg threads) {
               return add_documents(self, corpus.handle(), progress.handle(), threads.handle());
           },
           kAddDoc, py::arg("corpus"), py::kw_only(), py::arg("progress") = false, py::arg("threads") = 1)
        .def(
            "delete", [](Model& self, DocumentIdsArg ids) { delete_documents(self, ids.handle()); }, kDeleteDoc,
            py::arg("ids"))
        .def(
            "replace",
            [](Model& self, DocumentIdsArg ids, Corpus corpus) { replace_documents(self, ids.handle(), corpus.handle()); },
            kReplaceDoc, py::arg("ids"), py::arg("corpus"));
}

}  // namespace tarnwick
