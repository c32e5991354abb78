#pragma once

// Argument conversion for tokenized corpora, query batches and string lists. The generic STL
// casters copy every token into a std::string; these read the UTF-8 buffers of the caller's
// objects in place. Validation happens in full when the argument is converted, so a refused
// argument raises TypeError before the call changes anything.

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

#include "index/Corpus.h"

namespace py = pybind11;

// A corpus that views the caller's sequence of sequences of str / bytes / bytearray. Valid while
// the Python call that produced it runs (the caller's objects stay referenced and no Python code
// runs while native code reads it).
class PyCorpus final : public TokenizedCorpus {
public:
    // Returns false (with no Python error set) when `src` is not such a sequence.
    bool load(py::handle src);

    size_t size() const override { return docs_.size(); }
    size_t token_count() const override { return tokens_; }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override;
    // The token objects themselves: str and bytes are immutable, and no Python code runs (so no
    // bytearray changes) while a native call reads the corpus.
    bool identities(size_t doc, std::vector<const void*>& out) const override;
    std::string_view token(size_t doc, size_t j) const override;

private:
    std::vector<py::object> docs_;   // each a list or tuple (PySequence_Fast)
    py::object outer_;
    size_t tokens_ = 0;
};

// A sequence of corpora, one per field.
struct PyFieldCorpus {
    std::vector<PyCorpus> fields;
    bool load(py::handle src);
};

// A sequence of strings, viewed in place.
class PyStringList {
public:
    bool load(py::handle src);
    // Views of the strings, taken when called: converting a later argument of the same call may
    // run Python code (an __index__ method, say) that resizes a bytearray.
    std::vector<std::string_view> views() const;

private:
    py::object items_;   // a list or tuple (PySequence_Fast)
};

// Bytes of a str (UTF-8), bytes or bytearray; false for anything else.
bool token_view(PyObject* item, std::string_view& out);
// As token_view, for an item checked when its argument was converted. Python code run while
// later arguments convert may have replaced it since; such an item reads as empty rather than
// as memory that may be gone.
std::string_view checked_token_view(PyObject* item);

namespace pybind11::detail {

template <>
struct type_caster<PyCorpus> {
    PYBIND11_TYPE_CASTER(PyCorpus, const_name("list[list[str]]"));
    bool load(handle src, bool /*convert*/) { return value.load(src); }
};

template <>
struct type_caster<PyFieldCorpus> {
    PYBIND11_TYPE_CASTER(PyFieldCorpus, const_name("list[list[list[str]]]"));
    bool load(handle src, bool /*convert*/) { return value.load(src); }
};

template <>
struct type_caster<PyStringList> {
    PYBIND11_TYPE_CASTER(PyStringList, const_name("list[str]"));
    bool load(handle src, bool /*convert*/) { return value.load(src); }
};

}  // namespace pybind11::detail
