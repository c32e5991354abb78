/*
 * Turns Python argument objects into C++ values and builds the error text when a value or a whole
 * call is refused. The converters throw ArgumentFault with only the local cause; to_doubles puts
 * the item's position in front, and Call::convert passes the text to Call::refuse, which adds the
 * method, the argument, the signature read from the docstring and the values given. A second path
 * handles calls that fail before a method body runs: lead_call_errors_with_cause swaps the method
 * table entry of bound functions for a wrapper that explains a TypeError by comparing the call
 * with the function's record. These functions use the Python API throughout, so the GIL must be
 * held.
 */
#include "python/Arguments.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwick {

namespace {

// The text of an int for a message: its digits up to 128 bits, else only its size. Printing a
// huge int costs time quadratic in its digits, and past the interpreter's digit limit it fails.
std::string abbreviated_int(py::handle value) {
    try {
        const auto bits = value.attr("bit_length")().cast<uint64_t>();
        // An int of 128 bits has at most 39 digits, so printing it is cheap.
        if (bits <= 128) {
            return py::repr(value).cast<std::string>();
        }
        // bit_length() ignores the sign, so it is asked for separately: -2**200 gives "<negative
        // int of 201 bits>".
        const bool negative = value < py::int_(0);
        return std::string(negative ? "<negative int of " : "<int of ") + std::to_string(bits) + " bits>";
    } catch (py::error_already_set&) {
        return "<" + type_name(value) + " object>";
    }
}

// repr() cut short: a refused corpus can hold millions of tokens, and the message must stay
// readable on one screen.
std::string abbreviated_repr(py::handle value) {
    constexpr size_t kMaxChars = 72;
    std::string text;
    try {
        // A fresh Repr object, so that these limits do not leak into the one reprlib shares with
        // the rest of the process.
        const py::object repr = py::module_::import("reprlib").attr("Repr")();
        // reprlib prints an int whole before cutting it.
        repr.attr("repr_int") = py::cpp_function([](py::handle number, py::handle) { return abbreviated_int(number); });
        // With two levels and three items, [1, 2, 3, 4] prints as "[1, 2, 3, ...]" and [[['a']]]
        // as "[[[...]]]", so the cost does not grow with the size of a list.
        repr.attr("maxlevel") = 2;
        repr.attr("maxlist") = 3;
        repr.attr("maxtuple") = 3;
        repr.attr("maxdict") = 3;
        repr.attr("maxset") = 3;
        repr.attr("maxstring") = 30;
        repr.attr("maxlong") = 30;
        repr.attr("maxother") = 40;
        text = repr.attr("repr")(value).cast<std::string>();
    } catch (py::error_already_set&) {
        return "<" + type_name(value) + " object>";
    }
    if (text.size() > kMaxChars) {
        text = text.substr(0, kMaxChars - 3) + "...";
    }
    return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, or the loop would not advance past matches.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Splits a parameter list at its top-level commas.
std::vector<std::string> split_parameters(std::string_view list) {
    std::vector<std::string> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        // Commas inside brackets belong to a type or a default: "a: dict[str, int], b: int" gives
        // two pieces, because the comma after "str" is met at depth 1.
        depth += (c == '[' || c == '(' || c == '{') ? 1 : (c == ']' || c == ')' || c == '}') ? -1 : 0;
        if (c == ',' && depth == 0) {
            out.emplace_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece has no comma after it. An empty list therefore gives one empty string, not an
    // empty vector.
    out.emplace_back(list.substr(start));
    for (std::string& p : out) {
        p.erase(0, p.find_first_not_of(' '));
    }
    return out;
}

// The method's signature as the binding layer writes it on the first line of the docstring,
// shortened for a message: no `self` and no result, and a parameter with a default shown by its
// default alone ("fit(corpus: list[list[str]], k=1.5, b=0.75, *, counts=True, progress=False)");
// with each default's text by parameter name.
struct CompactSignature {
    std::string text;
    std::vector<std::pair<std::string, std::string>> defaults;
};

// When the docstring is absent or not in the expected form, the result is "method(...)" with no
// defaults, so refuse() still has a message to raise and shows all the arguments.
CompactSignature compact_signature(py::handle self, const char* method) {
    std::string text;
    try {
        // A missing attribute raises error_already_set, while a __doc__ of None fails the
        // conversion to a string with cast_error; both need catching.
        text = py::type::handle_of(self).attr(method).attr("__doc__").cast<std::string>();
    } catch (py::error_already_set&) {
        return {std::string(method) + "(...)", {}};
    } catch (py::cast_error&) {
        return {std::string(method) + "(...)", {}};
    }
    text = text.substr(0, text.find('\n'));
    const size_t open = text.find('(');
    // The arrow is looked for first because the result's type may itself contain a parenthesis; a
    // plain search for the last ')' could then end the parameter list too late.
    const size_t close = text.rfind(") -> ") != std::string::npos ? text.rfind(") -> ") : text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return {std::string(method) + "(...)", {}};
    }
    CompactSignature out{text.substr(0, open + 1), {}};
    const char* separator = "";
    for (const std::string& parameter : split_parameters(std::string_view(text).substr(open + 1, close - open - 1))) {
        if (parameter.starts_with("self")) {
            continue;
        }
        const size_t colon = parameter.find(": ");
        const size_t equals = parameter.rfind(" = ");
        std::string shown = parameter;
        // "k: typing.SupportsFloat | typing.SupportsIndex = 1.5" becomes "k=1.5" and records the
        // pair k, 1.5. A parameter without a default keeps its type, and a bare "*" passes through
        // unchanged.
        if (colon != std::string::npos && equals != std::string::npos && equals > colon) {
            shown = parameter.substr(0, colon) + "=" + parameter.substr(equals + 3);
            out.defaults.emplace_back(parameter.substr(0, colon), parameter.substr(equals + 3));
        }
        // Shortens the long names that the argument tags put into signatures:
        // "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]" ends as
        // "Sequence[int]".
        replace_all(shown, "typing.SupportsFloat | typing.SupportsIndex", "float");
        replace_all(shown, "typing.SupportsInt | typing.SupportsIndex", "int");
        replace_all(shown, "collections.abc.", "");
        out.text += separator + shown;
        separator = ", ";
    }
    out.text += ")";
    return out;
}

// Being noreturn, it can end functions such as to_path and to_term that have no value left to
// return.
[[noreturn]] void fault(std::string_view expected, py::handle value) {
    throw ArgumentFault("expected " + std::string(expected) + ", got " + type_name(value));
}

}  // namespace

// Reads the name straight from the type object, so no Python code runs and no Python error can
// arise; the catch blocks above depend on that.
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::string Call::qualified_name() const {
    // The class comes from the live Python object, so an instance of a Python subclass is reported
    // under the subclass's name.
    const py::object self = find_self_(self_);
    return py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + "." + method_;
}

void Call::refuse(const char* arg, std::string_view where) const {
    // The cause first, on one line; then what the method accepts and what it was given. A fault
    // with a place in the value reads "argument 'corpus', document 3: expected ...", one without
    // "argument 'k': expected ...".
    static constexpr std::string_view kPlaces[] = {"document ", "query ", "field ", "item ", "record ", "part "};
    // to_doubles throws "item 2: expected a float, got str", which starts with a known place and
    // so follows a comma; a bare "expected an int, got str" follows a colon. A converter that
    // introduces a new kind of place must add its word to the list.
    bool placed = false;
    for (const std::string_view place : kPlaces) {
        placed = placed || where.starts_with(place);
    }
    const py::object self = find_self_(self_);
    const CompactSignature signature = compact_signature(self, method_);
    std::string message = qualified_name() + "(): argument '" + arg + (placed ? "', " : "': ") + std::string(where) +
                          "\n  accepts: " + signature.text + "\n  given: ";
    // The arguments at their defaults are in the signature already; the others are shown.
    const char* separator = "";
    for (const auto& [name, value] : args_) {
        const std::string shown = abbreviated_repr(value);
        // Defaults are compared as text, not as values: with a default of 2.0, a given 2.0 is left
        // out but an int 2 is shown, since "2" differs from "2.0".
        const bool at_default = std::any_of(signature.defaults.begin(), signature.defaults.end(), [&](const auto& d) {
            return d.first == name && d.second == shown;
        });
        // The refused argument is shown even when it equals its default, because it is the one the
        // message is about.
        if (at_default && std::string_view(name) != arg) {
            continue;
        }
        message += separator + std::string(name) + "=" + shown;
        separator = ", ";
    }
    throw py::type_error(message);
}

void Call::reject(const char* arg, std::string_view why) const {
    throw py::value_error(qualified_name() + "(): " + arg + " " + std::string(why));
}

double Call::require_nonnegative(const char* arg, double value) const {
    // NaN compares false with everything, so `value < 0.0` alone would let it through. Positive
    // infinity is accepted.
    if (std::isnan(value) || value < 0.0) {
        reject(arg, "must be a number of at least 0, got " + py::repr(py::float_(value)).cast<std::string>());
    }
    return value;
}

py::tuple sequence_items(py::handle value, std::string_view expected) {
    PyObject* o = value.ptr();
    // An exact tuple cannot change, so a new reference to it is enough. A tuple subclass may
    // define its own iteration and takes the general route below.
    if (PyTuple_CheckExact(o)) {
        return py::reinterpret_borrow<py::tuple>(value);
    }
    // Strings and bytes count as sequences in Python, so without this test "abc" would pass as the
    // three items "a", "b" and "c". Sets and generators fail the sequence check.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
        fault(expected, value);
    }
    // A list is copied (item references taken), anything else iterated: either way the tuple is
    // ours, and Python code run later (a __float__, a __len__) cannot change it.
    PyObject* items = PySequence_Tuple(o);
    // An error raised while iterating belongs to the caller's object and is passed on unchanged,
    // not turned into an ArgumentFault.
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
    // Refused by type, so a str or bytes subclass that defines __float__ does not get through
    // either.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        fault("a float", value);
    }
    // Calls __float__ or __index__, which may run any Python code: nothing is borrowed here.
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid result and the failure marker, so only a pending Python error tells
    // them apart.
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        // A TypeError means there is no usable conversion, and an OverflowError an int too large
        // for a double, such as 10**400; both become a fault. Other errors, such as a ValueError
        // from a __float__ method, go to the caller as raised. The pending error is cleared before
        // the C++ exception is thrown in its place.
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
    // Looking for the __index__ slot first separates a wrong type, which is a fault here, from an
    // __index__ that raises, whose own error is passed on below. A bool is an int in Python, so
    // True is read as 1.
    if (!PyLong_Check(o) && (Py_TYPE(o)->tp_as_number == nullptr || Py_TYPE(o)->tp_as_number->nb_index == nullptr)) {
        fault("an int", value);
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    // `overflow` is 0 when the value fits, 1 when it is too large and -1 when it is too far below
    // zero. On overflow the result is -1 with no error pending, which is why the next test also
    // asks PyErr_Occurred.
    const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        throw ArgumentFault("expected a non-negative int, got " + abbreviated_int(index));
    }
    unsigned long long v = static_cast<unsigned long long>(small);
    // Values from 2^63 to 2^64-1 overflow the signed read but fit an unsigned one, so they are
    // read a second time.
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
    // The size stays right throughout the loop because `items` is a tuple, even if a __float__
    // method changes the caller's list. An empty sequence gives an empty vector.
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
    // True and False are single objects and bool cannot be subclassed, so comparing pointers is
    // enough.
    return o == Py_True;
}

py::str to_path(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        return py::reinterpret_borrow<py::str>(value);
    }
    // os.fsdecode refuses a bytearray, so both kinds are first copied into a real bytes object.
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        // As open() reads a bytes path: bytes the file system's encoding cannot decode come back
        // surrogate-escaped, and os.fsencode gives the same bytes again.
        const py::bytes bytes(to_term(value));
        return py::module_::import("os").attr("fsdecode")(bytes);
    }
    // The method is looked up on the type, as Python does for special methods, so an attribute set
    // only on the instance does not count.
    if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__") != 0) {
        // os.fspath returns a str or bytes or raises, so the recursion goes one level deep.
        return to_path(py::module_::import("os").attr("fspath")(value));
    }
    fault("str, bytes or os.PathLike", value);
}

std::string to_term(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        // The explicit size keeps embedded NUL characters. The buffer belongs to the str object,
        // so the bytes are copied into the result before returning.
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

namespace {

// The binding layer's dispatcher, which every bound function's method table entry points at.
struct BoundFunction : py::cpp_function {
    using py::cpp_function::dispatcher;
};
using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);
// The dispatcher is a protected member of py::cpp_function; the using declaration in BoundFunction
// makes its address reachable. dispatch_leading_with_cause must keep this same signature, since it
// is put in the same slot.
constexpr Dispatcher kDispatcher = &BoundFunction::dispatcher;

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Three names give "'a', 'b' and 'c'", two give "'a' and 'b'", and one is only quoted.
        out += (i == 0 ? "'" : i + 1 == names.size() ? " and '" : ", '") + names[i] + "'";
    }
    return out;
}

// Why a call cannot match the parameters of `rec` by their number and names, or "" when it could
// (then a value was refused, and the binding layer's message says which). Only for a function
// without overloads, *args or **kwargs, whose parameters are all named.
std::string mismatch_cause(const py::detail::function_record& rec, size_t given, PyObject* keywords) {
    // With overloads there is no single parameter list to compare with, and *args or **kwargs
    // accept surplus arguments. The sizes differ when parameters were bound without names.
    if (rec.next != nullptr || rec.has_args || rec.has_kwargs || rec.args.size() != rec.nargs) {
        return {};
    }
    for (const py::detail::argument_record& a : rec.args) {
        if (a.name == nullptr || a.name[0] == '\0') {
            return {};
        }
    }
    // The object itself fills slot 0 but is not something the caller counts: with nargs_pos 3 and
    // 5 given, the message says at most 2, got 4.
    const size_t self = rec.is_method || rec.is_constructor ? 1 : 0;
    if (given > rec.nargs_pos) {
        return "takes at most " + std::to_string(rec.nargs_pos - self) + " positional arguments, got " +
               std::to_string(given - self);
    }
    std::vector<bool> named(rec.args.size(), false);
    const size_t keyword_count = keywords != nullptr ? static_cast<size_t>(PyTuple_GET_SIZE(keywords)) : 0;
    for (size_t k = 0; k < keyword_count; ++k) {
        const char* keyword = PyUnicode_AsUTF8(PyTuple_GET_ITEM(keywords, k));
        if (keyword == nullptr) {
            PyErr_Clear();
            return {};
        }
        // The search starts after the object's slot, so a keyword named "self" is reported as
        // unexpected.
        size_t i = self;
        while (i < rec.args.size() && std::strcmp(rec.args[i].name, keyword) != 0) {
            ++i;
        }
        if (i == rec.args.size() || i < rec.nargs_pos_only) {
            return std::string("unexpected keyword argument '") + keyword + "'";
        }
        // The first `given` slots are filled by position, so a keyword that lands on one of them
        // is a duplicate.
        if (i < given) {
            return std::string("argument '") + keyword + "' given by position and by keyword";
        }
        named[i] = true;
    }
    std::vector<std::string> missing;
    // Whatever position did not fill must come from a keyword or a default; a null `value` means
    // the parameter has no default.
    for (size_t i = given; i < rec.args.size(); ++i) {
        if (!named[i] && !rec.args[i].value) {
            missing.emplace_back(rec.args[i].name);
        }
    }
    if (!missing.empty()) {
        return std::string(missing.size() == 1 ? "missing argument " : "missing arguments ") + quoted_list(missing);
    }
    return {};
}

// "BM25.search", "BM25F" for a constructor, or the function's name.
std::string called_name(const py::detail::function_record& rec, PyObject* const* args, size_t given) {
    std::string owner;
    if ((rec.is_method || rec.is_constructor) && given > 0) {
        owner = Py_TYPE(args[0])->tp_name;
        // A constructor is named after the class that declares it, not after the type of the
        // object being built, which may be a subclass.
        if (rec.is_constructor && PyType_Check(rec.scope.ptr())) {
            owner = reinterpret_cast<PyTypeObject*>(rec.scope.ptr())->tp_name;
        }
    } else if (PyType_Check(rec.scope.ptr())) {
        owner = reinterpret_cast<PyTypeObject*>(rec.scope.ptr())->tp_name;
    }
    // "tarnwick.BM25" becomes "BM25". Without a dot, rfind gives npos, and npos + 1 wraps to 0,
    // which keeps the whole name.
    owner = owner.substr(owner.rfind('.') + 1);
    if (rec.is_constructor) {
        return owner;
    }
    return owner.empty() ? std::string(rec.name) : owner + "." + rec.name;
}

PyObject* dispatch_leading_with_cause(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* keywords) {
    // The real call runs first, so a successful call pays only for one extra function call and the
    // test of its result.
    PyObject* result = kDispatcher(self, args, nargsf, keywords);
    if (result != nullptr || PyErr_ExceptionMatches(PyExc_TypeError) == 0) {
        return result;
    }
    try {
        const py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(self);
        // The count word may carry a flag bit besides the number of positional arguments; the
        // macro removes it. Keyword values come after those positions and are not counted.
        const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
        const std::string cause = rec != nullptr ? mismatch_cause(*rec, given, keywords) : std::string();
        // A TypeError raised by refuse() inside a method also arrives here. Its arguments matched
        // the parameters, so no cause is found and the error stays pending as it was.
        if (cause.empty()) {
            return nullptr;
        }
        // Converting the old error to text runs Python code, which must not happen with an error
        // pending, so the error is taken out first and a new one set after.
        py::error_already_set raised;   // takes the pending error
        std::string message = called_name(*rec, args, given) + "(): " + cause + "\n" +
                              py::str(raised.value()).cast<std::string>();
        PyErr_SetString(PyExc_TypeError, message.c_str());
    } catch (py::error_already_set& other) {
        // Python calls this function through a C pointer, so no C++ exception may leave it; a
        // failure while building the message becomes the Python error instead.
        other.restore();
    } catch (const std::exception& other) {
        PyErr_SetString(PyExc_TypeError, other.what());
    }
    return nullptr;
}

void lead_with_cause(py::handle function) {
    PyObject* f = function.ptr();
    // Methods in a class's __dict__ are wrapped so that they bind to an instance, and static
    // methods sit in a staticmethod object; the builtin function to change is inside.
    if (PyInstanceMethod_Check(f)) {
        f = PyInstanceMethod_GET_FUNCTION(f);
    } else if (Py_IS_TYPE(f, &PyStaticMethod_Type)) {
        const py::object inner = function.attr("__func__");
        lead_with_cause(inner);
        return;
    }
    if (!PyCFunction_Check(f) || PyCFunction_GET_SELF(f) == nullptr) {
        return;
    }
    py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(f));
    // Only functions that still point at the binding layer's dispatcher are changed. Other
    // builtins are left alone, and a function met twice, for example under an alias, is skipped
    // the second time.
    if (rec != nullptr && rec->def != nullptr &&
        rec->def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kDispatcher))) {
        // Only the function pointer changes, not the calling flags, so Python goes on passing the
        // four arguments the dispatcher takes. The cast through void (*)() is needed because the
        // slot is declared with a two-argument type.
        rec->def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_leading_with_cause));
    }
}

}  // namespace

void lead_call_errors_with_cause(py::module_& m) {
    for (const auto item : m.attr("__dict__").cast<py::dict>()) {
        const py::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            // A class's __dict__ is a read-only proxy, so the cast builds a copy. The copy holds
            // the same function objects, so changing their records still reaches the class.
            // Inherited members are not listed here; they are handled with the base class that
            // defines them, if it is in the module.
            for (const auto member : value.attr("__dict__").cast<py::dict>()) {
                lead_with_cause(member.second);
            }
        } else {
            lead_with_cause(value);
        }
    }
}

}  // namespace tarnwick
