#pragma once

// Python conversions of the per-field tables (one table per field, in field order) and of the
// field records that BM25F returns. Like PyConvert, reading builds new Python objects and writing
// converts the whole value first, so a refused value leaves the field unchanged.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "index/FreqTable.h"
#include "index/Vocabulary.h"

namespace py = pybind11;

py::list u32_lists_to_py(const std::vector<std::vector<uint32_t>>& lists);
std::vector<std::vector<uint32_t>> u32_lists_from_py(py::handle value, std::string_view what);

py::list field_freq_to_py(const std::vector<SharedFreqTable>& fields, const Vocabulary& vocab);
std::vector<SharedFreqTable> field_freq_from_py(py::handle value, Vocabulary& vocab, std::string_view what);

// The caller's records (a sequence of dict[str, str]; keys and values may also be bytes or
// bytearray), checked in full when the argument is converted and read in place.
struct PyRecordList {
    // Owned references: converting a later argument may run Python code that empties the
    // caller's list, and the records must outlive that.
    std::vector<py::object> records;

    bool load(py::handle src);
    size_t size() const { return records.size(); }
    // A new dict holding record `index`'s keys and values as str.
    py::dict copy(size_t index) const;
};

namespace pybind11::detail {

template <>
struct type_caster<PyRecordList> {
    PYBIND11_TYPE_CASTER(PyRecordList, const_name("list[dict[str, str]]"));
    bool load(handle src, bool /*convert*/) { return value.load(src); }
};

}  // namespace pybind11::detail
