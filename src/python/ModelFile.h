#pragma once

// The model file: one pickled dict whose keys each model class declares, each key carrying one
// field. The class lists its keys and fields; the Python form of a value follows from the
// field's type (Codec below), and the file steps are PickleIO's.
//
//   const ModelFile<BM25>& file() {
//       static const ModelFile<BM25> keys{{"k", &BM25::k}, {"doc_n", &BM25::doc_n}, ...};
//       return keys;
//   }
//   void BM25::save_model(const std::string& filepath) { file().save(*this, filepath); }
//
// The writer inserts the keys in their declared order. The reader looks them up in the read
// order (the declared order unless one is given) and assigns each field as soon as its value is
// converted, so on a failing key the earlier fields already hold the file's values and the
// failing and later ones are unchanged. A missing key raises KeyError, a value that does not fit
// its field RuntimeError; keys the class does not declare are ignored. Nothing is recomputed
// after a load.

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/Base.h"
#include "python/PyConvert.h"
#include "python/PySequence.h"

namespace py = pybind11;

// The dense Python form of a weight table, {term: [weight per document]}. Equal values share one
// float object where that is cheap to find (a term's absent value, a document's repeated weight),
// so most of the dense vectors cost one list slot per value.
py::dict dense_weights_to_py(const WeightTable& tf, const Vocabulary& vocab);
// Raises MemoryError, naming the number of floats, when the dense form of `tf` clearly cannot fit
// in the memory the system has available. Allocates nothing.
void require_dense_weights_fit(const WeightTable& tf, std::string_view what);

// How a field of type T becomes a Python value and back. `what` names the key in conversion
// errors; term-keyed tables are keyed through the model's vocabulary.
template <class T>
struct Codec;

template <>
struct Codec<double> {
    static py::object to_py(double v, const Vocabulary&) { return py::float_(v); }
    static double from_py(py::handle v, Vocabulary&, std::string_view what) { return double_from_py(v, what); }
};

template <>
struct Codec<uint32_t> {
    static py::object to_py(uint32_t v, const Vocabulary&) { return py::int_(v); }
    static uint32_t from_py(py::handle v, Vocabulary&, std::string_view what) {
        return static_cast<uint32_t>(unsigned_from_py(v, std::numeric_limits<uint32_t>::max(), what));
    }
};

template <>
struct Codec<size_t> {
    static py::object to_py(size_t v, const Vocabulary&) { return py::int_(v); }
    static size_t from_py(py::handle v, Vocabulary&, std::string_view what) {
        return static_cast<size_t>(unsigned_from_py(v, std::numeric_limits<size_t>::max(), what));
    }
};

template <>
struct Codec<std::vector<double>> {
    static py::object to_py(const std::vector<double>& v, const Vocabulary&) { return doubles_to_py(v); }
    static std::vector<double> from_py(py::handle v, Vocabulary&, std::string_view what) {
        return doubles_from_py(v, what);
    }
};

template <>
struct Codec<std::vector<uint32_t>> {
    static py::object to_py(const std::vector<uint32_t>& v, const Vocabulary&) { return u32s_to_py(v); }
    static std::vector<uint32_t> from_py(py::handle v, Vocabulary&, std::string_view what) {
        return u32s_from_py(v, what);
    }
};

template <>
struct Codec<TermMap<double>> {
    static py::object to_py(const TermMap<double>& v, const Vocabulary& vocab) { return term_doubles_to_py(v, vocab); }
    static TermMap<double> from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        return term_doubles_from_py(v, vocab, what);
    }
};

template <>
struct Codec<SharedFreqTable> {
    static py::object to_py(const SharedFreqTable& v, const Vocabulary& vocab) { return freq_to_py(*v, vocab); }
    static SharedFreqTable from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        return freq_from_py(v, vocab, what);
    }
};

template <>
struct Codec<WeightTable> {
    static void check_fits(const WeightTable& v, std::string_view what) { require_dense_weights_fit(v, what); }
    static py::object to_py(const WeightTable& v, const Vocabulary& vocab) { return dense_weights_to_py(v, vocab); }
    static WeightTable from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        return weights_from_py(v, vocab, what);
    }
};

// One element per field of a multi-field model.
template <class T>
struct Codec<std::vector<T>> {
    static py::object to_py(const std::vector<T>& v, const Vocabulary& vocab) {
        py::list out(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), Codec<T>::to_py(v[i], vocab).release().ptr());
        }
        return out;
    }
    static std::vector<T> from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        const py::object items = require_sequence(v, "list", what);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        std::vector<T> out;
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            out.push_back(Codec<T>::from_py(PySequence_Fast_GET_ITEM(items.ptr(), i), vocab, what));
        }
        return out;
    }
};

// A key and its field, with the field's type erased.
struct FieldKey {
    std::string_view name;
    std::function<py::object(const Base&)> write;
    std::function<void(Base&, py::handle)> read;
    std::function<void(const Base&)> check_fits;  // empty for fields that are small by nature
};

void save_model_file(std::span<const FieldKey> keys, const Base& model, const std::string& filepath);
void load_model_file(std::span<const FieldKey> keys, std::span<const size_t> read_order, Base& model,
                     const std::string& filepath);

template <class Model>
class ModelFile {
public:
    // A key of Model's file and the field of Model (or of a base of Model) it carries. `name`
    // must outlive the ModelFile (a string literal).
    class Key {
    public:
        template <class Owner, class T>
            requires std::derived_from<Model, Owner>
        Key(std::string_view name, T Owner::*field) {
            key_.name = name;
            key_.write = [field](const Base& m) {
                return Codec<T>::to_py(static_cast<const Model&>(m).*field, m.vocab);
            };
            key_.read = [field, name](Base& m, py::handle value) {
                T converted = Codec<T>::from_py(value, m.vocab, name);
                static_cast<Model&>(m).*field = std::move(converted);
            };
            if constexpr (requires(const T& t) { Codec<T>::check_fits(t, name); }) {
                key_.check_fits = [field, name](const Base& m) {
                    Codec<T>::check_fits(static_cast<const Model&>(m).*field, name);
                };
            }
        }

    private:
        friend class ModelFile;
        FieldKey key_;
    };

    // `keys` in the order written; `read_order` names the same keys in the order the reader
    // assigns them, when it differs.
    ModelFile(std::initializer_list<Key> keys, std::initializer_list<std::string_view> read_order = {}) {
        for (const Key& key : keys) {
            keys_.push_back(key.key_);
        }
        if (read_order.size() == 0) {
            for (size_t i = 0; i < keys_.size(); ++i) {
                order_.push_back(i);
            }
            return;
        }
        std::vector<bool> listed(keys_.size(), false);
        for (std::string_view name : read_order) {
            size_t i = 0;
            while (i < keys_.size() && keys_[i].name != name) {
                ++i;
            }
            if (i == keys_.size() || listed[i]) {
                throw std::logic_error("read order names an undeclared or repeated key: " + std::string(name));
            }
            listed[i] = true;
            order_.push_back(i);
        }
        if (order_.size() != keys_.size()) {
            throw std::logic_error("read order leaves out a declared key");
        }
    }

    void save(const Model& model, const std::string& filepath) const { save_model_file(keys_, model, filepath); }
    void load(Model& model, const std::string& filepath) const { load_model_file(keys_, order_, model, filepath); }

private:
    std::vector<FieldKey> keys_;
    std::vector<size_t> order_;
};
