#include "python/Arguments.h"

#include <limits>

namespace tarnwick {

namespace {

// The text of an int for a message: its digits up to 128 bits, else only its size. Printing a
// huge int costs time quadratic in its digits, and past the interpreter's digit limit it fails.
std::string abbreviated_int(py::handle value) {
    try {
        const auto bits = value.attr("bit_length")().cast<uint64_t>();
        if (bits <= 128) {
            return py::repr(value).cast<std::string>();
        }
        const bool negative = value < py::int_(0);
        return std::string(negative ? "<negative int of " : "<int of ") + std::to_string(bits) + " bits>";
    } catch (py::error_already_set&) {
        return "<" + type_name(value) + " object>";
    }
}

// repr() cut to a few hundred characters: a refused corpus can hold millions of tokens.
std::string abbreviated_repr(py::handle value) {
    try {
        const py::object repr = py::module_::import("reprlib").attr("Repr")();
        // reprlib prints an int whole before cutting it.
        repr.attr("repr_int") = py::cpp_function([](py::handle number, py::handle) { return abbreviated_int(number); });
        repr.attr("maxlevel") = 3;
        repr.attr("maxlist") = 4;
        repr.attr("maxtuple") = 4;
        repr.attr("maxdict") = 4;
        repr.attr("maxset") = 4;
        repr.attr("maxstring") = 40;
        repr.attr("maxlong") = 40;
        repr.attr("maxother") = 60;
        return repr.attr("repr")(value).cast<std::string>();
    } catch (py::error_already_set&) {
        return "<" + type_name(value) + " object>";
    }
}

// "(self: tarnwick.BM25, corpus: list[list[str]], ...) -> None", from the method's docstring.
std::string signature_of(py::handle self, const char* method) {
    try {
        const py::object doc = py::type::handle_of(self).attr(method).attr("__doc__");
        std::string text = doc.cast<std::string>();
        const size_t line_end = text.find('\n');
        text = text.substr(0, line_end);
        const size_t open = text.find('(');
        return open == std::string::npos ? text : text.substr(open);
    } catch (py::error_already_set&) {
        return "(...)";
    } catch (py::cast_error&) {
        return "(...)";
    }
}

[[noreturn]] void fault(std::string_view expected, py::handle value) {
    throw ArgumentFault("expected " + std::string(expected) + ", got " + type_name(value));
}

}  // namespace

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void Call::refuse(const char* arg, std::string_view where) const {
    std::string message = std::string(method_) +
                          "(): incompatible function arguments. The following argument types are supported:\n"
                          "    1. " + signature_of(find_self_(self_), method_) + "\n\nInvoked with: " + abbreviated_repr(find_self_(self_));
    for (const auto& [name, value] : args_) {
        message += ", " + std::string(name) + "=" + abbreviated_repr(value);
    }
    message += "\n\nRefused: argument '" + std::string(arg) + "', " + std::string(where);
    throw py::type_error(message);
}

py::tuple sequence_items(py::handle value, std::string_view expected) {
    PyObject* o = value.ptr();
    if (PyTuple_CheckExact(o)) {
        return py::reinterpret_borrow<py::tuple>(value);
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
        fault(expected, value);
    }
    // A list is copied (item references taken), anything else iterated: either way the tuple is
    // ours, and Python code run later (a __float__, a __len__) cannot change it.
    PyObject* items = PySequence_Tuple(o);
    if (items == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::tuple>(items);
}

double to_double(py::handle value) {
    PyObject* o = value.ptr();
    if (PyFloat_CheckExact(o)) {
        return PyFloat_AS_DOUBLE(o);
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        fault("a float", value);
    }
    // Calls __float__ or __index__, which may run any Python code: nothing is borrowed here.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) != 0 || PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
            PyErr_Clear();
            fault("a float", value);
        }
        throw py::error_already_set();
    }
    return v;
}

uint64_t to_unsigned(py::handle value, uint64_t max) {
    PyObject* o = value.ptr();
    if (PyFloat_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) {
        fault("an int", value);
    }
    if (!PyLong_Check(o) && (Py_TYPE(o)->tp_as_number == nullptr || Py_TYPE(o)->tp_as_number->nb_index == nullptr)) {
        fault("an int", value);
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        throw ArgumentFault("expected a non-negative int, got " + abbreviated_int(index));
    }
    unsigned long long v = static_cast<unsigned long long>(small);
    if (overflow > 0) {
        v = PyLong_AsUnsignedLongLong(index.ptr());
        if (PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            v = std::numeric_limits<unsigned long long>::max();
        }
    }
    if (v > max) {
        throw ArgumentFault("expected an int of at most " + std::to_string(max) + ", got " + abbreviated_int(index));
    }
    return v;
}

std::vector<double> to_doubles(py::handle value) {
    const py::tuple items = sequence_items(value, "a sequence of floats");
    std::vector<double> out(items.size());
    for (size_t i = 0; i < out.size(); ++i) {
        try {
            out[i] = to_double(items[i]);
        } catch (const ArgumentFault& f) {
            throw ArgumentFault("item " + std::to_string(i) + ": " + f.what());
        }
    }
    return out;
}

bool to_bool(py::handle value) {
    PyObject* o = value.ptr();
    if (!PyBool_Check(o)) {
        fault("a bool", value);
    }
    return o == Py_True;
}

py::str to_path(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        return py::reinterpret_borrow<py::str>(value);
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        const std::string bytes = to_term(value);
        PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
        if (decoded == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::str>(decoded);
    }
    if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__") != 0) {
        return to_path(py::module_::import("os").attr("fspath")(value));
    }
    fault("str, bytes or os.PathLike", value);
}

std::string to_term(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) {
            PyErr_Clear();
            throw ArgumentFault("a str with no UTF-8 form (lone surrogates)");
        }
        return {data, static_cast<size_t>(size)};
    }
    if (PyBytes_Check(o)) {
        return {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
    }
    if (PyByteArray_Check(o)) {
        return {PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o))};
    }
    fault("str, bytes or bytearray", value);
}

}  // namespace tarnwick
