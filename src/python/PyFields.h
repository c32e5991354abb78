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

namespace tarnwick {

namespace py = pybind11;

py::list u32_lists_to_py(const std::vector<std::vector<uint32_t>>& lists);
std::vector<std::vector<uint32_t>> u32_lists_from_py(py::handle value, std::string_view what);

py::list field_freq_to_py(const std::vector<SharedFreqTable>& fields, const Vocabulary& vocab);
std::vector<SharedFreqTable> field_freq_from_py(py::handle value, Vocabulary& vocab, std::string_view what);

// The caller's records (a sequence of dict[str, str]; keys and values may also be bytes or
// bytearray), checked in full and held by strong references: the sequence is copied, each
// record's items are copied again when it is returned.
struct RecordSnapshot {
    py::tuple records;

    // Throws ArgumentFault naming the record at fault.
    explicit RecordSnapshot(py::handle src);
    size_t size() const { return records.size(); }
    // A new dict holding record `index`'s keys and values as str.
    py::dict copy(size_t index) const;
};

}  // namespace tarnwick
