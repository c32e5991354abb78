// The storage of tarnwick.Hit (python/tarnwick/collection.py) and the making of a search's hits.
//
// A search hands back one Hit per document found; made one by one in Python, a Hit cost about
// 0.4 us (a call of its __init__ and a dict lookup of its row), as much per filtered query as a
// third of the ranking itself. Hit subclasses _HitBase, whose fields live here, and _make_hits
// fills them in one pass with the interpreter lock held (it only moves references).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "python/Bindings.h"

namespace tarnwick {

namespace {

struct HitObject {
    PyObject_HEAD
    PyObject* id;
    PyObject* score;
    PyObject* text;
    PyObject* metadata;   // the decoded dict, or null until first read
    PyObject* stored;     // the metadata's stored JSON text, or None
};

int hit_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* hit = reinterpret_cast<HitObject*>(self);
    Py_VISIT(hit->id);
    Py_VISIT(hit->score);
    Py_VISIT(hit->text);
    Py_VISIT(hit->metadata);
    Py_VISIT(hit->stored);
    return 0;
}

int hit_clear(PyObject* self) {
    auto* hit = reinterpret_cast<HitObject*>(self);
    Py_CLEAR(hit->id);
    Py_CLEAR(hit->score);
    Py_CLEAR(hit->text);
    Py_CLEAR(hit->metadata);
    Py_CLEAR(hit->stored);
    return 0;
}

void hit_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    hit_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// A hit holds only strings, numbers and None until its metadata is decoded: it can be in no
// reference cycle, so a search's hits are made untracked by the collector (as CPython leaves
// tuples and dicts of such values untracked), which would otherwise traverse them at every
// collection their allocation triggers. A field given an object the collector knows tracks the hit.
template <PyObject* HitObject::*Field>
PyObject* get_field(PyObject* self, void*) {
    PyObject* value = reinterpret_cast<HitObject*>(self)->*Field;
    // Read as None while unset (a metadata dict not decoded yet).
    PyObject* shown = value != nullptr ? value : Py_None;
    Py_INCREF(shown);
    return shown;
}

template <PyObject* HitObject::*Field>
int set_field_of(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && PyObject_IS_GC(value) && !PyObject_GC_IsTracked(self)) {
        PyObject_GC_Track(self);
    }
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<HitObject*>(self)->*Field, value);
    return 0;
}

template <PyObject* HitObject::*Field>
constexpr PyGetSetDef field_def(const char* name) {
    return {name, &get_field<Field>, &set_field_of<Field>, nullptr, nullptr};
}

PyGetSetDef hit_fields[] = {
    field_def<&HitObject::id>("id"),
    field_def<&HitObject::score>("score"),
    field_def<&HitObject::text>("text"),
    field_def<&HitObject::metadata>("_metadata"),
    field_def<&HitObject::stored>("_stored"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject hit_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "tarnwick._hits._HitBase";
    type.tp_basicsize = sizeof(HitObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = "The fields of a tarnwick.Hit.";
    type.tp_traverse = hit_traverse;
    type.tp_clear = hit_clear;
    type.tp_dealloc = hit_dealloc;
    type.tp_getset = hit_fields;
    type.tp_new = PyType_GenericNew;
    return type;
}();

void set_field(PyObject*& field, PyObject* value) {
    Py_INCREF(value);
    Py_XSETREF(field, value);
}

PyObject* list_item(const py::list& list, size_t i) { return PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)); }

// The hits of a search: for each i, the row rows[keys[i]] (a tuple (key, id, text, stored
// metadata)) with score scores[i], and texts[i] for its text unless texts is None.
py::list make_hits(const py::type& cls, const py::dict& rows, const py::list& keys, const py::list& scores,
                   const py::object& texts) {
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &hit_type) == 0) {
        throw py::type_error("_make_hits: cls must subclass _HitBase");
    }
    const size_t count = keys.size();
    const bool own_texts = !texts.is_none();
    if (scores.size() != count || (own_texts && (!py::isinstance<py::list>(texts) || py::len(texts) != count))) {
        throw py::value_error("_make_hits: keys, scores and texts differ in length");
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const py::list own = own_texts ? texts.cast<py::list>() : py::list();
    py::list hits(static_cast<Py_ssize_t>(count));
    for (size_t i = 0; i < count; ++i) {
        PyObject* row = PyDict_GetItemWithError(rows.ptr(), list_item(keys, i));
        if (row == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            throw py::key_error("_make_hits: key " + std::to_string(i) + " has no row");
        }
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 4) {
            throw py::type_error("_make_hits: a row is a tuple (key, id, text, metadata)");
        }
        PyObject* made = type->tp_alloc(type, 0);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        // The list owns the hit from here, whatever happens next.
        PyList_SET_ITEM(hits.ptr(), static_cast<Py_ssize_t>(i), made);
        auto* hit = reinterpret_cast<HitObject*>(made);
        set_field(hit->id, PyTuple_GET_ITEM(row, 1));
        set_field(hit->score, list_item(scores, i));
        set_field(hit->text, own_texts ? list_item(own, i) : PyTuple_GET_ITEM(row, 2));
        set_field(hit->stored, PyTuple_GET_ITEM(row, 3));
        // A dict in the stored slot is the row's decoded metadata: JSON values only, shared by
        // the row's hits and never handed out (each hit copies it), so no cycle runs through it.
        if (!PyObject_IS_GC(hit->id) && !PyObject_IS_GC(hit->score) && !PyObject_IS_GC(hit->text) &&
            (!PyObject_IS_GC(hit->stored) || PyDict_CheckExact(hit->stored))) {
            PyObject_GC_UnTrack(made);
        }
    }
    return hits;
}

// make_hits in rows: the first counts[0] hits, the next counts[1], ... (a batch's queries).
py::list make_hit_rows(const py::type& cls, const py::dict& rows, const py::list& keys, const py::list& scores,
                       const py::object& texts, const py::list& counts) {
    const py::list hits = make_hits(cls, rows, keys, scores, texts);
    py::list out(static_cast<Py_ssize_t>(counts.size()));
    Py_ssize_t start = 0;
    for (size_t q = 0; q < counts.size(); ++q) {
        const Py_ssize_t count = py::cast<Py_ssize_t>(list_item(counts, q));
        if (count < 0 || count > PyList_GET_SIZE(hits.ptr()) - start) {
            throw py::value_error("_make_hit_rows: counts do not add up to the hits");
        }
        PyObject* row = PyList_GetSlice(hits.ptr(), start, start + count);
        if (row == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(q), row);
        start += count;
    }
    if (start != PyList_GET_SIZE(hits.ptr())) {
        throw py::value_error("_make_hit_rows: counts do not add up to the hits");
    }
    return out;
}

}  // namespace

void register_hits(py::module_& m) {
    if (PyType_Ready(&hit_type) < 0) {
        throw py::error_already_set();
    }
    Py_INCREF(&hit_type);
    m.add_object("_HitBase", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&hit_type)));
    m.def("_make_hits", &make_hits, py::arg("cls"), py::arg("rows"), py::arg("keys"), py::arg("scores"),
          py::arg("texts"),
          "Hits of class cls (a subclass of _HitBase): row rows[keys[i]] = (key, id, text, metadata)\n"
          "with score scores[i], and texts[i] as its text unless texts is None.");
    m.def("_make_hit_rows", &make_hit_rows, py::arg("cls"), py::arg("rows"), py::arg("keys"), py::arg("scores"),
          py::arg("texts"), py::arg("counts"),
          "_make_hits cut into lists of counts[0], counts[1], ... hits, in order.");
}

}  // namespace tarnwick
