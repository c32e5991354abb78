#pragma once

// Reading Python sequences the way every argument, property and file value is read: any
// sequence except a string (str, bytes, bytearray), viewed as a list or tuple.

#include <pybind11/pybind11.h>

#include <span>
#include <string_view>

namespace py = pybind11;

// A list or tuple view of `value`, or null (no Python error set) when it is a string or not a
// sequence.
py::object fast_sequence(py::handle value);
// As fast_sequence, throwing ConversionError (naming `expected` and `what`) instead of null.
py::object require_sequence(py::handle value, std::string_view expected, std::string_view what);
// The items of a fast_sequence result.
inline std::span<PyObject*> items_of(const py::object& fast) {
    return {PySequence_Fast_ITEMS(fast.ptr()), static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.ptr()))};
}
