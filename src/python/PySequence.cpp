/*
 * Turns a Python sequence into a list or tuple that the PySequence_Fast macros can read;
 * fast_sequence() answers a refusal with an empty object and no Python error set, which
 * require_sequence() turns into a ConversionError.
 */
#include "python/PySequence.h"

#include <string>

#include "python/PyConvert.h"

py::object fast_sequence(py::handle value) {
    PyObject* o = value.ptr();
    // Strings and byte strings are sequences too, so without these tests "abc" would pass as three
    // one-letter tokens.
    if (o == nullptr || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
        return {};
    }
    PyObject* fast = PySequence_Fast(o, "expected a sequence");
    if (fast == nullptr) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(fast);
}

py::object require_sequence(py::handle value, std::string_view expected, std::string_view what) {
    py::object fast = fast_sequence(value);
    if (!fast) {
        throw ConversionError("cannot convert " + std::string(Py_TYPE(value.ptr())->tp_name) + " to " +
                              std::string(expected) + " for '" + std::string(what) + "'");
    }
    return fast;
}
