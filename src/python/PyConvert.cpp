/*
 * Moves the model's tables between Python objects and native form. Readers first take a snapshot
 * of the container, a tuple of items or a list of dict pairs, then convert element by element, so
 * Python code run by a conversion cannot disturb the walk; a list or tuple of exact floats is read
 * directly. A value that does not fit ends in refuse(), which names the field. Term-keyed readers
 * intern into the vocabulary they are given; afterwards intern_all() builds the id map and the
 * remap() overloads rewrite each table to the target's ids.
 */
#include "python/PyConvert.h"

#include <limits>

namespace tarnwick {

namespace {

// Being noreturn, this lets a converter end in a refusal without returning a value. `expected` and
// `what` go straight into the text: "float" and "k" give "... to float for 'k'".
[[noreturn]] void refuse(py::handle value, std::string_view expected, std::string_view what) {
    throw ConversionError("cannot convert " + type_name(value) + " to " + std::string(expected) + " for '" +
                          std::string(what) + "'");
}

// For C API calls that return a new reference. On null the Python error is already set, and
// error_already_set carries it on unchanged. A borrowed reference must not come through here,
// since the result would later drop a count it never took.
py::object steal_or_throw(PyObject* o) {
    if (o == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(o);
}

// True when every item is an exact float: such a list is read in place, since reading it runs
// no Python code that could change it.
bool all_exact_floats(PyObject* seq) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A term that entered as bytes was never checked for valid UTF-8, so this can raise for a term
// that term_from_py accepted.
py::str term_to_py(std::string_view term) {
    PyObject* decoded = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), "strict");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

// The view points into the Python object's own buffer (for a str, the UTF-8 form cached inside
// it), so it lasts only as long as that object. The callers here intern it at once, while their
// list of pairs still holds the key. Bytes are taken as they are; a bytearray is refused.
std::string_view term_from_py(py::handle value, std::string_view what) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) {
            // The encoding error is dropped so that the ConversionError is the only error under
            // way.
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
    try {
        return to_double(value);
    } catch (const ArgumentFault&) {
        refuse(value, "float", what);
    }
}

uint64_t unsigned_from_py(py::handle value, uint64_t max, std::string_view what) {
    try {
        return to_unsigned(value, max);
    } catch (const ArgumentFault&) {
        refuse(value, max == std::numeric_limits<uint32_t>::max() ? "an unsigned 32-bit int" : "an unsigned int in range",
               what);
    }
}

py::tuple items_from_py(py::handle value, std::string_view expected, std::string_view what) {
    try {
        return sequence_items(value, expected);
    } catch (const ArgumentFault&) {
        refuse(value, expected, what);
    }
}

// Accepts dict subclasses but no other kind of mapping. Changes made to the dict afterwards do not
// reach the returned list.
py::list dict_items_from_py(py::handle value, std::string_view expected, std::string_view what) {
    if (!PyDict_Check(value.ptr())) {
        refuse(value, expected, what);
    }
    // Reads the dict's own storage (no Python code); the pairs then hold their own references.
    return steal_or_throw(PyDict_Items(value.ptr())).cast<py::list>();
}

py::list doubles_to_py(std::span<const double> values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // PyList_SET_ITEM takes over the reference, hence release(). The slots of a new list are
        // null, so nothing is overwritten, and a list left half filled by an exception can still
        // be destroyed.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), steal_or_throw(PyFloat_FromDouble(values[i])).release().ptr());
    }
    return out;
}

std::vector<double> doubles_from_py(py::handle value, std::string_view what) {
    PyObject* o = value.ptr();
    std::vector<double> out;
    // The PySequence_Fast macros need a real list or tuple. [1.0, 2.5] is copied straight out; [1,
    // 2.5] has an int in it, so it takes the path below, where each item goes through
    // double_from_py and may run Python code.
    if ((PyList_CheckExact(o) || PyTuple_CheckExact(o)) && all_exact_floats(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject** items = PySequence_Fast_ITEMS(o);
        out.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(items[i]);
        }
        return out;
    }
    const py::tuple items = items_from_py(value, "list[float]", what);
    out.reserve(items.size());
    for (const py::handle item : items) {
        out.push_back(double_from_py(item, what));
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
    const py::tuple items = items_from_py(value, "list[int]", what);
    std::vector<uint32_t> out;
    out.reserve(items.size());
    for (const py::handle item : items) {
        // The cast loses nothing, because the limit passed along is the largest uint32_t.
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
    const py::list pairs = dict_items_from_py(value, "dict[str, float]", what);
    TermMap<double> out;
    for (const py::handle pair : pairs) {
        // The number is converted before its key is interned, so a refused number adds no term for
        // its pair.
        const double number = double_from_py(PyTuple_GET_ITEM(pair.ptr(), 1), what);
        out.set(vocab.intern(term_from_py(PyTuple_GET_ITEM(pair.ptr(), 0), what)), number);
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
        // Document d owns the entries from doc_offsets[d] up to, not including, doc_offsets[d +
        // 1]. With offsets 0, 2, 3, document 0 has entries 0 and 1 and document 1 has entry 2;
        // equal neighbours give an empty dict.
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
    const py::tuple docs_in = items_from_py(value, "list[dict[str, int]]", what);
    // Checked before the first term is interned, so an overlong list leaves the vocabulary as it
    // was.
    if (docs_in.size() > kMaxDocuments) {
        throw ConversionError("'" + std::string(what) + "' lists " + std::to_string(docs_in.size()) +
                              " documents, more than the " + std::to_string(kMaxDocuments) + " a model holds");
    }
    FreqTable::DocMajor docs;
    std::vector<uint64_t> seen_at;   // per id: 1 + position in the current document, if any
    for (const py::handle doc : docs_in) {
        const py::list pairs = dict_items_from_py(doc, "dict[str, int]", what);
        // Marks where this document's entries start, which saves clearing seen_at between
        // documents. If document 0 stores two terms, their marks are 1 and 2; document 1 then
        // begins at 2, neither mark is above 2, and both terms count as new. Its first entry gets
        // mark 3, which is above 2, so a repeat of that term is recognised.
        const uint64_t doc_begin = docs.term_ids.size();
        for (const py::handle pair : pairs) {
            const auto c = static_cast<uint32_t>(
                unsigned_from_py(PyTuple_GET_ITEM(pair.ptr(), 1), std::numeric_limits<uint32_t>::max(), what));
            const uint32_t id = vocab.intern(term_from_py(PyTuple_GET_ITEM(pair.ptr(), 0), what));
            // Interning may have just added the term, so the table grows with the vocabulary. New
            // slots hold 0, which is never above doc_begin and so means not seen.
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
        // Runs for an empty dict as well, so that document numbers keep matching list positions.
        docs.end_document();
    }
    // The size is read after all interning, so the bound covers each id stored above.
    return std::make_shared<FreqTable>(docs, vocab.size());
}

WeightTable weights_from_py(py::handle value, Vocabulary& vocab, std::string_view what) {
    const py::list pairs = dict_items_from_py(value, "dict[str, list[float]]", what);
    WeightTableBuilder builder(DocClasses(), vocab.size());
    for (const py::handle pair : pairs) {
        // The whole list is converted before the key is interned, so a refused weight adds no term
        // for its pair.
        const std::vector<double> dense = doubles_from_py(PyTuple_GET_ITEM(pair.ptr(), 1), what);
        builder.add_dense(vocab.intern(term_from_py(PyTuple_GET_ITEM(pair.ptr(), 0), what)), dense);
    }
    return std::move(builder).finish();
}

// Terms the target already holds keep their ids and the others are added. If local id 1 is "a" and
// the target knows "a" as 5, to[1] becomes 5.
IdMap intern_all(const Vocabulary& local, Vocabulary& target) {
    IdMap to(local.size());
    for (uint32_t id = 0; id < local.size(); ++id) {
        to[id] = target.intern(local.term(id));
    }
    return to;
}

// `to` is indexed without a check, so it must cover each id in the map.
TermMap<double> remap(const TermMap<double>& map, const IdMap& to) {
    TermMap<double> out;
    map.for_each([&](uint32_t id, double v) { out.set(to[id], v); });
    return out;
}

// Works on a doc-major copy, so other holders of the shared table see no change. Only the ids are
// rewritten: with `to` = {5, 2}, the ids 0, 1, 0 become 5, 2, 5, while counts and document offsets
// stay. `id_bound` must lie above each mapped id.
SharedFreqTable remap(const SharedFreqTable& freq, const IdMap& to, size_t id_bound) {
    FreqTable::DocMajor docs = freq->to_doc_major();
    for (uint32_t& id : docs.term_ids) {
        id = to[id];
    }
    return std::make_shared<FreqTable>(docs, id_bound);
}

WeightTable remap(const WeightTable& tf, const IdMap& to, size_t id_bound) {
    const size_t classes = tf.classes().count();
    WeightTableBuilder builder(tf.classes(), id_bound);
    std::vector<double> weights;
    tf.for_each_key([&](uint32_t id) {
        const WeightTable::TermView v = tf.view(id);
        weights.resize(v.docs.size());
        // Unpacks the term's weights so that weights[j] belongs to v.docs[j], the parallel form
        // that add() is given. The buffer is reused from term to term, which is why it is resized
        // to the current term's document count first.
        v.for_each_entry(0, v.docs.size(), [&](size_t j, uint32_t, double w) { weights[j] = w; });
        builder.add(to[id], v.length, v.absent.first(classes), v.docs, weights);
    });
    return std::move(builder).finish();
}

}  // namespace tarnwick
