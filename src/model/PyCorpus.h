#pragma once

// Argument conversion for tokenized corpora, query batches and string lists. The generic STL
// casters copy every token into a std::string; these read the UTF-8 buffers of the caller's
// objects in place. Validation happens in full when the argument is converted, so a refused
// argument raises TypeError before the call changes anything.

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

#include "model/Corpus.h"

namespace py = pybind11;

// A corpus that views the caller's sequence of sequences of str / bytes / bytearray. Valid while
// the Python call that produced it runs (the caller's objects stay referenced and no Python code
// runs while it is read).
class PyCorpus final : public TokenizedCorpus {
public:
    // Returns false (with no Python error set) when `src` is not such a sequence.
    bool load(py::handle src);

    size_t size() const override { return docs_.size(); }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override;
    // The token objects themselves: str and bytes are immutable, and no Python code runs (so no
    // bytearray changes) while a native call reads the corpus.
    bool identities(size_t doc, std::vector<const void*>& out) const override;
    std::string_view token(size_t doc, size_t j) const override;

private:
    std::vector<py::object> docs_;   // each a list or tuple (PySequence_Fast)
    py::object outer_;
};

// A sequence of corpora, one per field.
struct PyFieldCorpus {
    std::vector<PyCorpus> fields;
    bool load(py::handle src);
};

// A sequence of strings, viewed in place.
struct PyStringList {
    std::vector<std::string_view> items;
    py::object keep_alive;
    bool load(py::handle src);
};

// Bytes of a str (UTF-8), bytes or bytearray; false for anything else.
bool token_view(PyObject* item, std::string_view& out);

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
