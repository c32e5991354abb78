#include "python/ModelFile.h"

#include "index/Memory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

namespace tarnwick {

namespace {

// Float objects for the dense weight lists. Python floats are immutable, so one object can fill
// every slot that holds the same bits. The repeats are cheap to find: the absent values (one per
// document class, or per term once loaded from a file) and, per document, its last two distinct
// weights (a document's present weight is the same for every term under the per-document
// models, and a loaded table keeps a document's absent weight as an entry where it is not the
// term's most common value). In counting mode no object is made; created() tells how many would.
class FloatPool {
public:
    FloatPool(size_t doc_bound, bool make_objects) : recent_(doc_bound), make_objects_(make_objects) {}

    // Borrowed; null in counting mode.
    PyObject* absent(double v) {
        auto [it, inserted] = absent_.try_emplace(std::bit_cast<uint64_t>(v));
        if (inserted) {
            it->second = make(v);
        }
        return it->second.ptr();
    }

    PyObject* entry(size_t doc, double v) {
        Recent& r = recent_[doc];
        const auto bits = std::bit_cast<uint64_t>(v);
        for (uint8_t s = 0; s < r.filled; ++s) {
            if (r.bits[s] == bits) {
                return r.objects[s].ptr();
            }
        }
        uint8_t s = r.oldest;
        if (r.filled < 2) {
            s = r.filled++;
        } else {
            r.oldest ^= 1;
        }
        r.bits[s] = bits;
        r.objects[s] = make(v);
        return r.objects[s].ptr();
    }

    uint64_t created() const { return created_; }

private:
    struct Recent {
        uint64_t bits[2] = {0, 0};
        py::object objects[2];
        uint8_t filled = 0;
        uint8_t oldest = 0;
    };

    py::object make(double v) {
        ++created_;
        return make_objects_ ? py::object(py::float_(v)) : py::object();
    }

    std::unordered_map<uint64_t, py::object> absent_;
    std::vector<Recent> recent_;
    bool make_objects_;
    uint64_t created_ = 0;
};

size_t longest_vector(const WeightTable& tf) {
    size_t longest = 0;
    tf.for_each_key([&](uint32_t id) { longest = std::max(longest, tf.view(id).length); });
    return longest;
}

struct DenseFootprint {
    uint64_t floats = 0;
    uint64_t objects = 0;
    uint64_t terms = 0;
};

// What dense_weights_to_py will allocate, found by walking the compact table only: one step per
// term, document class and entry, never per dense value.
DenseFootprint dense_footprint(const WeightTable& tf) {
    DenseFootprint f;
    FloatPool pool(longest_vector(tf), false);
    const size_t classes = tf.classes().count();
    tf.for_each_key([&](uint32_t id) {
        const WeightTable::TermView v = tf.view(id);
        f.floats += v.length;
        ++f.terms;
        for (size_t c = 0; c < classes; ++c) {
            pool.absent(v.absent[c]);
        }
        v.for_each_entry(0, v.docs.size(), [&](size_t, uint32_t d, double w) { pool.entry(d, w); });
    });
    f.objects = pool.created();
    return f;
}

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

}  // namespace

namespace {

// Bytes of Python objects for a dense table: a list slot per value, a float object per value
// that shares none, and per term its list, its key and its dict entry.
double dense_bytes(const DenseFootprint& f) {
    constexpr double per_term = 160.0;
    return static_cast<double>(sizeof(PyObject*)) * static_cast<double>(f.floats) +
           static_cast<double>(sizeof(PyFloatObject)) * static_cast<double>(f.objects) +
           per_term * static_cast<double>(f.terms);
}

void refuse_unless_available(const DenseFootprint& f, std::string_view what) {
    const double bytes = dense_bytes(f);
    const uint64_t available = available_memory();
    if (available == 0 || bytes <= static_cast<double>(available)) {
        return;
    }
    const std::string message = "the model file would hold " + std::to_string(f.floats) + " floats in '" +
                                std::string(what) + "' (" + std::to_string(f.terms) + " terms x their document count), about " +
                                gib(bytes) + " as Python objects, more than the " + gib(static_cast<double>(available)) +
                                " of memory available";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

}  // namespace

void require_dense_weights_fit(const WeightTable& tf, std::string_view what) {
    // The list slots alone first, counted without allocating: counting the float objects takes
    // a small record per document of the longest vector.
    DenseFootprint slots;
    tf.for_each_key([&](uint32_t id) {
        slots.floats += tf.view(id).length;
        ++slots.terms;
    });
    refuse_unless_available(slots, what);
    refuse_unless_available(dense_footprint(tf), what);
}

py::dict dense_weights_to_py(const WeightTable& tf, const Vocabulary& vocab) {
    const DocClasses& classes = tf.classes();
    const size_t class_count = classes.count();
    FloatPool pool(longest_vector(tf), true);
    std::vector<PyObject*> absent(class_count);
    py::dict out;
    tf.for_each_key([&](uint32_t id) {
        const WeightTable::TermView v = tf.view(id);
        for (size_t c = 0; c < class_count; ++c) {
            absent[c] = pool.absent(v.absent[c]);
        }
        PyObject* raw = PyList_New(static_cast<Py_ssize_t>(v.length));
        if (raw == nullptr) {
            throw py::error_already_set();
        }
        const py::object list = py::reinterpret_steal<py::object>(raw);  // unset slots are null until filled
        WeightOverrides::RunningRank rank;
        size_t j = 0;
        for (size_t d = 0; d < v.length; ++d) {
            PyObject* value = nullptr;
            if (j < v.docs.size() && v.docs[j] == d) {
                value = pool.entry(d, v.weight(j, rank));
                ++j;
            } else {
                value = absent[class_count == 1 ? 0 : classes.of(d)];
            }
            Py_INCREF(value);
            PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(d), value);
        }
        out[term_to_py(vocab.term(id))] = list;
    });
    return out;
}

void release_memory_of_dense_tables() { release_freed_memory(SIZE_MAX); }

}  // namespace tarnwick
