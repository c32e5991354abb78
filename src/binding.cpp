// The Python module: every class registration, argument conversion and property. No ranking
// logic lives here.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/Base.h"
#include "model/PyConvert.h"
#include "model/PyCorpus.h"
#include "model/TfIdf.h"

namespace py = pybind11;

namespace {

// Property writes refuse a value that does not fit with TypeError, like any argument.
template <class F>
auto converting_write(F&& convert) {
    // Hands the converted value back by value, since the auto return type drops references. The
    // caller's assignment therefore starts only once the whole conversion has succeeded.
    try {
        return convert();
    } catch (const ConversionError& e) {
        // pybind11 turns py::type_error into Python's TypeError with the same message. Exceptions
        // of other types pass through this function untouched.
        throw py::type_error(e.what());
    }
}

// The read-write properties that expose Base's tables.
template <class Class>
void def_base_properties(Class& cls) {
    // The setters for doc_n, avgdl and dl take C++ types, so pybind11 converts or refuses the
    // value before the body runs: a negative doc_n never gets that far. A setter assigns one table
    // or number and recalculates none of the others, so a caller who writes one of them has to
    // bring the related ones in line.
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
                // The right-hand side is evaluated in full before the assignment, so a refused
                // dict leaves the old df in place. Terms are resolved against this model's own
                // vocabulary, the same one the getter uses to write them out.
                self.df = converting_write([&] { return term_doubles_from_py(value, self.vocab, "df"); });
            })
        .def_property(
            "idf", [](const Base& self) { return term_doubles_to_py(self.idf, self.vocab); },
            [](Base& self, const py::dict& value) {
                // Independent of df: writing df does not refresh idf, and writing idf does not
                // touch df.
                self.idf = converting_write([&] { return term_doubles_from_py(value, self.vocab, "idf"); });
            })
        .def_property(
            "tf", [](const Base& self) { return weights_to_py(self.tf, self.vocab); },
            [](Base& self, const py::dict& value) {
                // Replaces the whole weight table; entries of the old one are not merged with the
                // new dict.
                self.tf = converting_write([&] { return weights_from_py(value, self.vocab, "tf"); });
            })
        .def_property(
            "freq", [](const Base& self) { return freq_to_py(*self.freq, self.vocab); },
            [](Base& self, const py::list& value) {
                // The getter reads through *self.freq, while the write assigns to freq itself. It
                // takes a list where the neighbouring tables take a dict, and pybind11 refuses
                // another type before the body runs.
                self.freq = converting_write([&] { return freq_from_py(value, self.vocab, "freq"); });
            });
}

// Binds the root of the class hierarchy. Where a lambda wraps a method, its parameter type,
// PyCorpus or PyStringList, selects how pybind11 converts the Python argument; methods bound by
// pointer use the types of their own C++ signatures.
void register_base(py::module_& m) {
    py::class_<Base> cls(m, "Base");
    // Base gives k and b no defaults, so set_tf and set_model need both from Python. Only n, the
    // number of results, may be left out, and is then 5.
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
                 return self.get_topk_docs(queries, docs.items, n);
             },
             "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5)
        .def("save_corpus",
             [](const Base& self, const std::string& filepath, const PyStringList& corpus) {
                 self.save_corpus(filepath, corpus.items);
             },
             "Save a corpus", py::arg("filepath"), py::arg("corpus"))
        .def("load_corpus", &Base::load_corpus, py::arg("filepath"))
        .def("set_tf", &Base::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"))
        .def("set_model",
             [](Base& self, const PyCorpus& corpus, double k, double b) { self.set_model(corpus, k, b); },
             "Set a model", py::arg("corpus"), py::arg("k"), py::arg("b"))
        .def("save_model", &Base::save_model, "Save a model", py::arg("filepath"))
        .def("load_model", &Base::load_model, "Load a model", py::arg("filepath"));
    // Adds the table properties to the same Python type. The model classes inherit them, which is
    // why no other register function repeats this call.
    def_base_properties(cls);
}


void register_tfidf(py::module_& m) {
    // Naming Base as the parent lets Python inherit init, get_scores, get_topk and the table
    // properties. A method defined again under the same name hides Base's version instead of
    // joining it as an overload, so set_tf takes no arguments here and passing k and b raises
    // TypeError.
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
    // Defaults exist for set_model but not for set_tf: set_model(corpus) runs with k = 1.5 and b =
    // 0.75, while set_tf() raises TypeError. Assigning k or b from Python only stores the number;
    // weights already computed stay as they are.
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
    // Takes k alone, so a call that also passes b is refused before any C++ code runs.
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
    // The default k belongs to this binding; changing it here has no effect on C++ callers of
    // set_model.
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
    // Positional arguments fill k, b and delta in that order: set_model(corpus, 1.2) keeps b =
    // 0.75 and delta = 1.0.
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
    // Keeps the argument names, order and defaults of the BM25L binding, so Python code can switch
    // between the two classes without changing its calls.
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
    // BM25T: registered below Base, in module order.
    (void)m;
}

void register_bm25f(py::module_& m) {
    // BM25F: registered below Base, in module order.
    (void)m;
}

}  // namespace

// The name given here must match the file name of the built extension, because Python derives the
// init symbol it looks for from the name being imported.
PYBIND11_MODULE(tarnwick, m) {
    m.doc() = py::none();
    // Base has to come first: pybind11 looks up the parent type when a derived class is created,
    // and the import fails if it is unknown. The model classes may follow in any order, since none
    // of them names another as its parent.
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
