#include "python/PyConvert.h"

#include "python/PySequence.h"

#include <limits>

namespace {

[[noreturn]] void refuse(py::handle value, std::string_view expected, std::string_view what) {
    throw ConversionError("cannot convert " + std::string(Py_TYPE(value.ptr())->tp_name) + " to " +
                          std::string(expected) + " for '" + std::string(what) + "'");
}

void require_dict(py::handle value, std::string_view expected, std::string_view what) {
    if (!PyDict_Check(value.ptr())) {
        refuse(value, expected, what);
    }
}

py::object steal_or_throw(PyObject* o) {
    if (o == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace

py::str term_to_py(std::string_view term) {
    PyObject* decoded = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), "strict");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

std::string_view term_from_py(py::handle value, std::string_view what) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) {
            PyErr_Clear();
            refuse(value, "a term", what);
        }
        return {data, static_cast<size_t>(size)};
    }
    if (PyBytes_Check(o)) {
        return {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
    }
    refuse(value, "a term", what);
}

double double_from_py(py::handle value, std::string_view what) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        refuse(value, "float", what);
    }
    return v;
}

uint64_t unsigned_from_py(py::handle value, uint64_t max, std::string_view what) {
    PyObject* o = value.ptr();
    if (PyFloat_Check(o)) {
        refuse(value, "an unsigned int", what);
    }
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) {
        PyErr_Clear();
        refuse(value, "an unsigned int", what);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (PyErr_Occurred() != nullptr) {  // negative or too large
        PyErr_Clear();
        refuse(value, "an unsigned int in range", what);
    }
    if (v > max) {
        refuse(value, "an unsigned int in range", what);
    }
    return v;
}

py::list doubles_to_py(std::span<const double> values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), steal_or_throw(PyFloat_FromDouble(values[i])).release().ptr());
    }
    return out;
}

std::vector<double> doubles_from_py(py::handle value, std::string_view what) {
    const py::object fast = require_sequence(value, "list[float]", what);
    std::vector<double> out;
    out.reserve(items_of(fast).size());
    for (PyObject* item : items_of(fast)) {
        // Exact floats (every value of a model file) are read in place, without a call.
        out.push_back(PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : double_from_py(item, what));
    }
    return out;
}

py::list u32s_to_py(std::span<const uint32_t> values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), steal_or_throw(PyLong_FromUnsignedLong(values[i])).release().ptr());
    }
    return out;
}

std::vector<uint32_t> u32s_from_py(py::handle value, std::string_view what) {
    const py::object fast = require_sequence(value, "list[int]", what);
    std::vector<uint32_t> out;
    out.reserve(items_of(fast).size());
    for (PyObject* item : items_of(fast)) {
        out.push_back(static_cast<uint32_t>(unsigned_from_py(item, std::numeric_limits<uint32_t>::max(), what)));
    }
    return out;
}

py::dict term_doubles_to_py(const TermMap<double>& map, const Vocabulary& vocab) {
    py::dict out;
    map.for_each([&](uint32_t id, double v) {
        out[term_to_py(vocab.term(id))] = steal_or_throw(PyFloat_FromDouble(v));
    });
    return out;
}

TermMap<double> term_doubles_from_py(py::handle value, Vocabulary& vocab, std::string_view what) {
    require_dict(value, "dict[str, float]", what);
    TermMap<double> out;
    for (const auto& [key, v] : py::reinterpret_borrow<py::dict>(value)) {
        const double number = double_from_py(v, what);
        out.set(vocab.intern(term_from_py(key, what)), number);
    }
    return out;
}

py::list freq_to_py(const FreqTable& freq, const Vocabulary& vocab) {
    const FreqTable::DocMajor docs = freq.to_doc_major();
    // One str per term, shared by every document that holds it.
    std::vector<py::object> keys(freq.id_bound());
    py::list out(docs.doc_count());
    for (size_t d = 0; d < docs.doc_count(); ++d) {
        py::dict counts;
        for (uint64_t j = docs.doc_offsets[d]; j < docs.doc_offsets[d + 1]; ++j) {
            const uint32_t id = docs.term_ids[j];
            if (!keys[id]) {
                keys[id] = term_to_py(vocab.term(id));
            }
            counts[keys[id]] = steal_or_throw(PyLong_FromUnsignedLong(docs.counts[j]));
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(d), counts.release().ptr());
    }
    return out;
}

SharedFreqTable freq_from_py(py::handle value, Vocabulary& vocab, std::string_view what) {
    const py::object fast = require_sequence(value, "list[dict[str, int]]", what);
    FreqTable::DocMajor docs;
    std::vector<uint64_t> seen_at;   // per id: 1 + position in the current document, if any
    for (PyObject* item : items_of(fast)) {
        const py::handle doc(item);
        require_dict(doc, "dict[str, int]", what);
        const uint64_t doc_begin = docs.term_ids.size();
        for (const auto& [key, count] : py::reinterpret_borrow<py::dict>(doc)) {
            const auto c = static_cast<uint32_t>(unsigned_from_py(count, std::numeric_limits<uint32_t>::max(), what));
            const uint32_t id = vocab.intern(term_from_py(key, what));
            if (id >= seen_at.size()) {
                seen_at.resize(vocab.size(), 0);
            }
            // A str and a bytes key may name the same term: the later one wins, as in a map.
            if (seen_at[id] > doc_begin) {
                docs.counts[seen_at[id] - 1] = c;
                continue;
            }
            docs.term_ids.push_back(id);
            docs.counts.push_back(c);
            seen_at[id] = docs.term_ids.size();
        }
        docs.end_document();
    }
    return std::make_shared<FreqTable>(docs, vocab.size());
}

py::dict weights_to_py(const WeightTable& tf, const Vocabulary& vocab) {
    py::dict out;
    tf.for_each_key([&](uint32_t id) { out[term_to_py(vocab.term(id))] = doubles_to_py(tf.dense(id)); });
    return out;
}

WeightTable weights_from_py(py::handle value, Vocabulary& vocab, std::string_view what) {
    require_dict(value, "dict[str, list[float]]", what);
    WeightTableBuilder builder(DocClasses(), vocab.size());
    for (const auto& [key, weights] : py::reinterpret_borrow<py::dict>(value)) {
        const std::vector<double> dense = doubles_from_py(weights, what);
        builder.add_dense(vocab.intern(term_from_py(key, what)), dense);
    }
    return std::move(builder).finish();
}
