// The Python module: every class registration, argument conversion and property. No ranking
// logic lives here.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "python/PyConvert.h"
#include "python/PyCorpus.h"
#include "python/PyFields.h"
#include "model/TfIdf.h"

namespace py = pybind11;

namespace {

// Property writes refuse a value that does not fit with TypeError, like any argument.
template <class F>
auto converting_write(F&& convert) {
    try {
        return convert();
    } catch (const ConversionError& e) {
        throw py::type_error(e.what());
    }
}

// The read-write properties that expose Base's tables.
template <class Class>
void def_base_properties(Class& cls) {
    cls.def_property(
           "doc_n", [](const Base& self) { return self.doc_n; },
           [](Base& self, size_t value) { self.doc_n = value; })
        .def_property(
            "avgdl", [](const Base& self) { return self.avgdl; },
            [](Base& self, double value) { self.avgdl = value; })
        .def_property(
            "dl", [](const Base& self) { return u32s_to_py(self.dl); },
            [](Base& self, std::vector<uint32_t> value) { self.dl = std::move(value); })
        .def_property(
            "df", [](const Base& self) { return term_doubles_to_py(self.df, self.vocab); },
            [](Base& self, const py::dict& value) {
                self.df = converting_write([&] { return term_doubles_from_py(value, self.vocab, "df"); });
            })
        .def_property(
            "idf", [](const Base& self) { return term_doubles_to_py(self.idf, self.vocab); },
            [](Base& self, const py::dict& value) {
                self.idf = converting_write([&] { return term_doubles_from_py(value, self.vocab, "idf"); });
            })
        .def_property(
            "tf", [](const Base& self) { return weights_to_py(self.tf, self.vocab); },
            [](Base& self, const py::dict& value) {
                self.tf = converting_write([&] { return weights_from_py(value, self.vocab, "tf"); });
            })
        .def_property(
            "freq", [](const Base& self) { return freq_to_py(*self.freq, self.vocab); },
            [](Base& self, const py::list& value) {
                self.freq = converting_write([&] { return freq_from_py(value, self.vocab, "freq"); });
            });
}

void register_base(py::module_& m) {
    py::class_<Base> cls(m, "Base");
    cls.def(py::init<>())
        .def("init", [](Base& self, const PyCorpus& corpus) { self.init(corpus); }, "Initialize the corpus",
             py::arg("corpus"))
        .def("set_idf", &Base::set_idf, "Calculate the IDF values")
        .def("get_scores", [](const Base& self, const PyCorpus& queries) { return self.get_scores(queries); },
             "Get scores for queries", py::arg("queries"))
        .def("get_topk", [](const Base& self, const PyCorpus& queries, size_t n) { return self.get_topk(queries, n); },
             "Get top-k scores and indices", py::arg("queries"), py::arg("n") = 5)
        .def("get_topk_docs",
             [](const Base& self, const PyCorpus& queries, const PyStringList& docs, size_t n) {
                 return self.get_topk_docs(queries, docs.views(), n);
             },
             "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5)
        .def("save_corpus",
             [](const Base& self, const std::string& filepath, const PyStringList& corpus) {
                 self.save_corpus(filepath, corpus.views());
             },
             "Save a corpus", py::arg("filepath"), py::arg("corpus"))
        .def("load_corpus", &Base::load_corpus, py::arg("filepath"))
        .def("set_tf", &Base::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"))
        .def("set_model",
             [](Base& self, const PyCorpus& corpus, double k, double b) { self.set_model(corpus, k, b); },
             "Set a model", py::arg("corpus"), py::arg("k"), py::arg("b"))
        .def("save_model", &Base::save_model, "Save a model", py::arg("filepath"))
        .def("load_model", &Base::load_model, "Load a model", py::arg("filepath"));
    def_base_properties(cls);
}


void register_tfidf(py::module_& m) {
    py::class_<TFIDF, Base>(m, "TFIDF")
        .def(py::init<>())
        .def("set_tf", &TFIDF::set_tf, "Set term frequency values")
        .def("set_idf", &TFIDF::set_idf, "Calculate the IDF values")
        .def("set_model", [](TFIDF& self, const PyCorpus& corpus) { self.set_model(corpus); },
             "Set a TF-IDF model", py::arg("corpus"))
        .def("save_model", &TFIDF::save_model, "Save a TF-IDF model", py::arg("filepath"))
        .def("load_model", &TFIDF::load_model, "Load a TF-IDF model", py::arg("filepath"));
}

void register_bm25(py::module_& m) {
    py::class_<BM25, Base>(m, "BM25")
        .def(py::init<>())
        .def("set_tf", &BM25::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"))
        .def("set_model",
             [](BM25& self, const PyCorpus& corpus, double k, double b) { self.set_model(corpus, k, b); },
             "Set a BM25 model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75)
        .def("save_model", &BM25::save_model, "Save a BM25 model", py::arg("filepath"))
        .def("load_model", &BM25::load_model, "Load a BM25 model", py::arg("filepath"))
        .def_readwrite("k", &BM25::k)
        .def_readwrite("b", &BM25::b);
}

void register_bm11(py::module_& m) {
    py::class_<BM11, Base>(m, "BM11")
        .def(py::init<>())
        .def("set_tf", &BM11::set_tf, "Set term frequency values", py::arg("k"))
        .def("set_model", [](BM11& self, const PyCorpus& corpus, double k) { self.set_model(corpus, k); },
             "Set a BM11 model", py::arg("corpus"), py::arg("k") = 1.5)
        .def("save_model", &BM11::save_model, "Save a BM11 model", py::arg("filepath"))
        .def("load_model", &BM11::load_model, "Load a BM11 model", py::arg("filepath"))
        .def_readwrite("k", &BM11::k);
}

void register_bm15(py::module_& m) {
    py::class_<BM15, Base>(m, "BM15")
        .def(py::init<>())
        .def("set_tf", &BM15::set_tf, "Set term frequency values", py::arg("k"))
        .def("set_model", [](BM15& self, const PyCorpus& corpus, double k) { self.set_model(corpus, k); },
             "Set a BM15 model", py::arg("corpus"), py::arg("k") = 1.5)
        .def("save_model", &BM15::save_model, "Save a BM15 model", py::arg("filepath"))
        .def("load_model", &BM15::load_model, "Load a BM15 model", py::arg("filepath"))
        .def_readwrite("k", &BM15::k);
}

void register_bm25l(py::module_& m) {
    py::class_<BM25L, Base>(m, "BM25L")
        .def(py::init<>())
        .def("set_tf", &BM25L::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("delta"))
        .def("set_model",
             [](BM25L& self, const PyCorpus& corpus, double k, double b, double delta) {
                 self.set_model(corpus, k, b, delta);
             },
             "Set a BM25L model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("delta") = 1.0)
        .def("save_model", &BM25L::save_model, "Save a BM25L model", py::arg("filepath"))
        .def("load_model", &BM25L::load_model, "Load a BM25L model", py::arg("filepath"))
        .def_readwrite("k", &BM25L::k)
        .def_readwrite("b", &BM25L::b)
        .def_readwrite("delta", &BM25L::delta);
}

void register_bm25plus(py::module_& m) {
    py::class_<BM25Plus, Base>(m, "BM25Plus")
        .def(py::init<>())
        .def("set_tf", &BM25Plus::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("delta"))
        .def("set_model",
             [](BM25Plus& self, const PyCorpus& corpus, double k, double b, double delta) {
                 self.set_model(corpus, k, b, delta);
             },
             "Set a BM25Plus model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("delta") = 1.0)
        .def("save_model", &BM25Plus::save_model, "Save a BM25Plus model", py::arg("filepath"))
        .def("load_model", &BM25Plus::load_model, "Load a BM25Plus model", py::arg("filepath"))
        .def_readwrite("k", &BM25Plus::k)
        .def_readwrite("b", &BM25Plus::b)
        .def_readwrite("delta", &BM25Plus::delta);
}

void register_bm25t(py::module_& m) {
    py::class_<BM25T, Base>(m, "BM25T")
        .def(py::init<>())
        .def("set_tf", &BM25T::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("eps"),
             py::arg("max_iter"))
        .def("compute_optimal_k", &BM25T::compute_optimal_k, "Compute the optimal k", py::arg("word"), py::arg("k"),
             py::arg("sum_log_c"), py::arg("eps"), py::arg("max_iter"))
        .def("set_model",
             [](BM25T& self, const PyCorpus& corpus, double k, double b, double eps, uint32_t max_iter) {
                 self.set_model(corpus, k, b, eps, max_iter);
             },
             "Set a BM25T model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("eps") = 0.05, py::arg("max_iter") = 100)
        .def("save_model", &BM25T::save_model, "Save a BM25T model", py::arg("filepath"))
        .def("load_model", &BM25T::load_model, "Load a BM25T model", py::arg("filepath"))
        .def_readwrite("k", &BM25T::k)
        .def_readwrite("b", &BM25T::b)
        .def_readwrite("eps", &BM25T::eps)
        .def_readwrite("max_iter", &BM25T::max_iter)
        .def_property(
            "optk_set", [](const BM25T& self) { return term_doubles_to_py(self.optk_set, self.vocab); },
            [](BM25T& self, const py::object& value) {
                self.optk_set = converting_write([&] { return term_doubles_from_py(value, self.vocab, "optk_set"); });
            });
}

void register_bm25f(py::module_& m) {
    py::class_<BM25F, Base>(m, "BM25F")
        .def(py::init<>())
        .def("set_tf", &BM25F::set_tf, "Set term frequency values", py::arg("field_n"), py::arg("k"), py::arg("b"),
             py::arg("w"))
        .def("set_idf", &BM25F::set_idf, "Calculate the IDF values")
        .def("set_model",
             [](BM25F& self, const PyFieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w) {
                 std::vector<const TokenizedCorpus*> fields;
                 fields.reserve(corpus.fields.size());
                 for (const PyCorpus& field : corpus.fields) {
                     fields.push_back(&field);
                 }
                 self.set_model(fields, k, std::move(b), std::move(w));
             },
             "Set a BM25F model", py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = std::vector<double>{0.75, 0.75}, py::arg("w") = std::vector<double>{3.0, 1.0})
        .def("save_model", &BM25F::save_model, "Save a BM25F model", py::arg("filepath"))
        .def("load_model", &BM25F::load_model, "Load a BM25F model", py::arg("filepath"))
        .def("get_topk_docs",
             [](const BM25F& self, const PyCorpus& queries, const PyRecordList& docs, size_t n) {
                 const auto indices = self.get_topk_records(queries, docs.size(), n);
                 py::typing::List<py::typing::List<py::typing::Dict<py::str, py::str>>> out(indices.size());
                 for (size_t q = 0; q < indices.size(); ++q) {
                     py::list row(indices[q].size());
                     for (size_t j = 0; j < indices[q].size(); ++j) {
                         row[j] = docs.copy(indices[q][j]);
                     }
                     out[q] = std::move(row);
                 }
                 return out;
             },
             "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5)
        .def_readwrite("k", &BM25F::k)
        .def_property(
            "b", [](const BM25F& self) { return doubles_to_py(self.b); },
            [](BM25F& self, const py::object& value) {
                self.b = converting_write([&] { return doubles_from_py(value, "b"); });
            })
        .def_property(
            "w", [](const BM25F& self) { return doubles_to_py(self.w); },
            [](BM25F& self, const py::object& value) {
                self.w = converting_write([&] { return doubles_from_py(value, "w"); });
            })
        .def_property(
            "field_avgdl", [](const BM25F& self) { return doubles_to_py(self.field_avgdl); },
            [](BM25F& self, const py::object& value) {
                self.field_avgdl = converting_write([&] { return doubles_from_py(value, "field_avgdl"); });
            })
        .def_property(
            "field_dl", [](const BM25F& self) { return u32_lists_to_py(self.field_dl); },
            [](BM25F& self, const py::object& value) {
                self.field_dl = converting_write([&] { return u32_lists_from_py(value, "field_dl"); });
            })
        .def_property(
            "total_df", [](const BM25F& self) { return term_doubles_to_py(self.total_df, self.vocab); },
            [](BM25F& self, const py::object& value) {
                self.total_df = converting_write([&] { return term_doubles_from_py(value, self.vocab, "total_df"); });
            })
        .def_property(
            "field_freq", [](const BM25F& self) { return field_freq_to_py(self.field_freq, self.vocab); },
            [](BM25F& self, const py::object& value) {
                self.field_freq = converting_write([&] { return field_freq_from_py(value, self.vocab, "field_freq"); });
            });
}

}  // namespace

PYBIND11_MODULE(tarnwick, m) {
    m.doc() = py::none();
    register_base(m);
    register_tfidf(m);
    register_bm25(m);
    register_bm11(m);
    register_bm15(m);
    register_bm25l(m);
    register_bm25plus(m);
    register_bm25t(m);
    register_bm25f(m);
}
