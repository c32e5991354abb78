/*
 * Checks Python sequences of tokens when an argument is converted and then serves views into the
 * caller's own objects. Each load() turns its input into lists or tuples through fast_sequence(),
 * tests the items with token_view() and stores the result only on success. The accessors read the
 * items again at each call through checked_token_view(), so they depend on a load() that returned
 * true. The sequences are held by reference, the token bytes are not copied.
 */
#include "python/PyCorpus.h"
#include "python/PySequence.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

bool token_view(PyObject* item, std::string_view& out) {
    if (PyUnicode_CheckExact(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
        // ASCII text is its own UTF-8: read it in place without a call.
        out = {static_cast<const char*>(PyUnicode_DATA(item)), static_cast<size_t>(PyUnicode_GET_LENGTH(item))};
        return true;
    }
    if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {  // lone surrogates have no UTF-8 form
            PyErr_Clear();
            return false;
        }
        out = {data, static_cast<size_t>(size)};
        return true;
    }
    if (PyBytes_Check(item)) {
        out = {PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item))};
        return true;
    }
    // Unlike the other kinds, a bytearray can be resized, which moves its buffer. The view holds
    // only until Python code next runs.
    if (PyByteArray_Check(item)) {
        out = {PyByteArray_AS_STRING(item), static_cast<size_t>(PyByteArray_GET_SIZE(item))};
        return true;
    }
    return false;
}

namespace {

// Remembers token objects already checked, so that a token object repeated across the corpus is
// looked at once (reading each object is the main cost of checking a large corpus).
class CheckedTokens {
public:
    explicit CheckedTokens(size_t tokens) {
        const size_t size = identity_cache_size(tokens);
        seen_.resize(size);
        // Keeps the top log2(size) bits of the 64-bit product in check(). For size 1024,
        // countr_zero gives 10 and the shift is 54, leaving slots 0 to 1023. The size must be a
        // power of two above 1, since a shift by 64 is undefined.
        shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
    }

    // Each address has one slot, and a later token that lands there replaces the earlier one.
    // Because the whole pointer is compared, a collision costs only a repeated check. Refused
    // items are not remembered.
    bool check(PyObject* item) {
        PyObject*& slot = seen_[(reinterpret_cast<uintptr_t>(item) * 0x9e3779b97f4a7c15ULL) >> shift_];
        if (slot == item) {
            return true;
        }
        std::string_view ignored;
        if (!token_view(item, ignored)) {
            return false;
        }
        slot = item;
        return true;
    }

private:
    std::vector<PyObject*> seen_;
    unsigned shift_ = 0;
};

}  // namespace

bool PyCorpus::load(py::handle src) {
    py::object outer = fast_sequence(src);
    if (!outer) {
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.ptr());
    PyObject** docs = PySequence_Fast_ITEMS(outer.ptr());
    std::vector<py::object> loaded;
    loaded.reserve(static_cast<size_t>(n));
    // Sized from the first documents' lengths: a cheap estimate of the work ahead.
    size_t sampled = 0;
    const Py_ssize_t sample = std::min<Py_ssize_t>(n, 64);
    for (Py_ssize_t d = 0; d < sample; ++d) {
        // An item that is no sequence counts as 0 here and is refused by the main loop below. A
        // length that raises is left out of the estimate and its error cleared.
        const Py_ssize_t length = PySequence_Check(docs[d]) ? PySequence_Size(docs[d]) : 0;
        if (length < 0) {
            PyErr_Clear();
        } else {
            sampled += static_cast<size_t>(length);
        }
    }
    // Scales the sample to the whole corpus: 640 tokens in the first 64 of 1000 documents give 640
    // * 1000 / 64 = 10000. An empty corpus would divide by zero, hence the test.
    CheckedTokens checked(sample == 0 ? 0 : sampled * static_cast<size_t>(n) / static_cast<size_t>(sample));
    size_t tokens = 0;
    for (Py_ssize_t d = 0; d < n; ++d) {
        py::object doc = fast_sequence(docs[d]);
        if (!doc) {
            return false;
        }
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(doc.ptr());
        PyObject** items = PySequence_Fast_ITEMS(doc.ptr());
        for (Py_ssize_t j = 0; j < m; ++j) {
            if (!checked.check(items[j])) {
                return false;
            }
        }
        tokens += static_cast<size_t>(m);
        loaded.push_back(std::move(doc));
    }
    // The members change only here, once all tokens have passed, so a refused argument leaves the
    // earlier contents in place.
    outer_ = std::move(outer);
    docs_ = std::move(loaded);
    tokens_ = tokens;
    return true;
}

std::string_view checked_token_view(PyObject* item) {
    std::string_view out;
    return token_view(item, out) ? out : std::string_view();
}

// out[j] is token j of the document; the vector is resized, so a caller can reuse one buffer for
// many documents.
void PyCorpus::tokens(size_t doc, std::vector<std::string_view>& out) const {
    PyObject* seq = docs_[doc].ptr();
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    out.resize(static_cast<size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
        out[static_cast<size_t>(j)] = checked_token_view(items[j]);
    }
}

// The pointers are borrowed and follow the same order as tokens(), so position j means the same
// token in both.
bool PyCorpus::identities(size_t doc, std::vector<const void*>& out) const {
    PyObject* seq = docs_[doc].ptr();
    PyObject** items = PySequence_Fast_ITEMS(seq);
    out.assign(items, items + PySequence_Fast_GET_SIZE(seq));
    return true;
}

std::string_view PyCorpus::token(size_t doc, size_t j) const {
    return checked_token_view(PySequence_Fast_ITEMS(docs_[doc].ptr())[j]);
}

bool PyFieldCorpus::load(py::handle src) {
    py::object outer = fast_sequence(src);
    if (!outer) {
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.ptr());
    PyObject** items = PySequence_Fast_ITEMS(outer.ptr());
    // Fields load into a local vector, so one bad field leaves `fields` untouched. Their document
    // counts are not compared here.
    std::vector<PyCorpus> loaded(static_cast<size_t>(n));
    for (Py_ssize_t f = 0; f < n; ++f) {
        if (!loaded[static_cast<size_t>(f)].load(items[f])) {
            return false;
        }
    }
    fields = std::move(loaded);
    return true;
}

bool PyStringList::load(py::handle src) {
    py::object seq = fast_sequence(src);
    if (!seq) {
        return false;
    }
    std::string_view ignored;
    // Only the types and encodings are tested; the views are discarded, and views() takes fresh
    // ones later.
    for (PyObject* item : std::span(PySequence_Fast_ITEMS(seq.ptr()), static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())))) {
        if (!token_view(item, ignored)) {
            return false;
        }
    }
    items_ = std::move(seq);
    return true;
}

// items_ is null until load() succeeds, so that must come first. The length is read at the call,
// not remembered from load().
std::vector<std::string_view> PyStringList::views() const {
    PyObject** items = PySequence_Fast_ITEMS(items_.ptr());
    std::vector<std::string_view> out(static_cast<size_t>(PySequence_Fast_GET_SIZE(items_.ptr())));
    for (size_t j = 0; j < out.size(); ++j) {
        out[j] = checked_token_view(items[j]);
    }
    return out;
}
