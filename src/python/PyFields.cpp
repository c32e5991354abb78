#include "python/PyFields.h"

#include "python/PyConvert.h"
#include "python/PyCorpus.h"
#include "python/PySequence.h"

namespace {

// A record's key or value as a str: the caller's str itself, or bytes decoded as UTF-8.
py::object text_as_str(PyObject* item) {
    if (PyUnicode_Check(item)) {
        return py::reinterpret_borrow<py::object>(item);
    }
    return term_to_py(checked_token_view(item));
}

}  // namespace

py::list u32_lists_to_py(const std::vector<std::vector<uint32_t>>& lists) {
    py::list out(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), u32s_to_py(lists[i]).release().ptr());
    }
    return out;
}

std::vector<std::vector<uint32_t>> u32_lists_from_py(py::handle value, std::string_view what) {
    const py::object fast = require_sequence(value, "list[list[int]]", what);
    std::vector<std::vector<uint32_t>> out;
    out.reserve(items_of(fast).size());
    for (PyObject* item : items_of(fast)) {
        out.push_back(u32s_from_py(item, what));
    }
    return out;
}

py::list field_freq_to_py(const std::vector<SharedFreqTable>& fields, const Vocabulary& vocab) {
    py::list out(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), freq_to_py(*fields[i], vocab).release().ptr());
    }
    return out;
}

std::vector<SharedFreqTable> field_freq_from_py(py::handle value, Vocabulary& vocab, std::string_view what) {
    const py::object fast = require_sequence(value, "list[list[dict[str, int]]]", what);
    std::vector<SharedFreqTable> out;
    out.reserve(items_of(fast).size());
    for (PyObject* item : items_of(fast)) {
        out.push_back(freq_from_py(item, vocab, what));
    }
    return out;
}

bool PyRecordList::load(py::handle src) {
    py::object fast = fast_sequence(src);
    if (!fast) {
        return false;
    }
    std::vector<py::object> loaded;
    loaded.reserve(items_of(fast).size());
    std::string_view ignored;
    for (PyObject* record : items_of(fast)) {
        if (!PyDict_Check(record)) {
            return false;
        }
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(record, &pos, &key, &item)) {
            if (!token_view(key, ignored) || !token_view(item, ignored)) {
                return false;
            }
        }
        loaded.push_back(py::reinterpret_borrow<py::object>(record));
    }
    records = std::move(loaded);
    return true;
}

py::dict PyRecordList::copy(size_t index) const {
    py::dict out;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(records[index].ptr(), &pos, &key, &item)) {
        const py::object k = text_as_str(key);
        const py::object v = text_as_str(item);
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return out;
}
