#pragma once

// The model file: one pickled dict whose keys are a model's stored fields (Model::stored_fields(),
// in that order). The Python form of a value follows from the field's type (Codec below); the file
// steps are PickleIO's.
//
// Saving converts a copy of the model taken under the shared lock. Loading converts every key the
// class reads, in its read order, into values keyed by a vocabulary of their own, before the model
// is touched: a missing key raises KeyError, a value that does not fit RuntimeError, and either
// leaves the object as it was. The values are then installed together on a copy of the model,
// which replaces it whole. Keys the class does not read are ignored; nothing is recomputed.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model/Base.h"
#include "python/PickleIO.h"
#include "python/PyConvert.h"
#include "python/PyFields.h"

namespace tarnwick {

namespace py = pybind11;

// The dense Python form of a weight table, {term: [weight per document]}. Equal values share one
// float object where that is cheap to find, so most of the dense vectors cost one list slot each.
py::dict dense_weights_to_py(const WeightTable& tf, const Vocabulary& vocab);
// Raises MemoryError, naming the number of floats and their size, when the dense form of `tf`
// clearly cannot fit in the memory the system has available. Allocates nothing.
void require_dense_weights_fit(const WeightTable& tf, std::string_view what);
// Hands the memory of a freed dense table back to the system.
void release_memory_of_dense_tables();

// How a field of type T becomes a Python value and back. `from_py` keys term tables by `local`;
// `remap` then moves them to the model's ids.
template <class T>
struct Codec;

template <>
struct Codec<double> {
    static py::object to_py(double v, const Vocabulary&) { return py::float_(v); }
    static double from_py(py::handle v, Vocabulary&, std::string_view what) { return double_from_py(v, what); }
    static void remap(double&, const IdMap&, size_t) {}
};

template <>
struct Codec<uint32_t> {
    static py::object to_py(uint32_t v, const Vocabulary&) { return py::int_(v); }
    static uint32_t from_py(py::handle v, Vocabulary&, std::string_view what) {
        return static_cast<uint32_t>(unsigned_from_py(v, std::numeric_limits<uint32_t>::max(), what));
    }
    static void remap(uint32_t&, const IdMap&, size_t) {}
};

// The only size_t field is the document count.
template <>
struct Codec<size_t> {
    static py::object to_py(size_t v, const Vocabulary&) { return py::int_(v); }
    static size_t from_py(py::handle v, Vocabulary&, std::string_view what) {
        return static_cast<size_t>(unsigned_from_py(v, kMaxDocuments, what));
    }
    static void remap(size_t&, const IdMap&, size_t) {}
};

template <>
struct Codec<std::vector<double>> {
    static py::object to_py(const std::vector<double>& v, const Vocabulary&) { return doubles_to_py(v); }
    static std::vector<double> from_py(py::handle v, Vocabulary&, std::string_view what) {
        return doubles_from_py(v, what);
    }
    static void remap(std::vector<double>&, const IdMap&, size_t) {}
};

template <>
struct Codec<StoredArray<uint32_t>> {
    static py::object to_py(const StoredArray<uint32_t>& v, const Vocabulary&) { return u32s_to_py(v); }
    static StoredArray<uint32_t> from_py(py::handle v, Vocabulary&, std::string_view what) {
        return u32s_from_py(v, what);
    }
    static void remap(StoredArray<uint32_t>&, const IdMap&, size_t) {}
};

template <>
struct Codec<std::vector<uint32_t>> {
    static py::object to_py(const std::vector<uint32_t>& v, const Vocabulary&) { return u32s_to_py(v); }
    static std::vector<uint32_t> from_py(py::handle v, Vocabulary&, std::string_view what) {
        return u32s_from_py(v, what);
    }
    static void remap(std::vector<uint32_t>&, const IdMap&, size_t) {}
};

template <>
struct Codec<TermMap<double>> {
    static py::object to_py(const TermMap<double>& v, const Vocabulary& vocab) { return term_doubles_to_py(v, vocab); }
    static TermMap<double> from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        return term_doubles_from_py(v, vocab, what);
    }
    static void remap(TermMap<double>& v, const IdMap& to, size_t) { v = tarnwick::remap(v, to); }
};

template <>
struct Codec<SharedFreqTable> {
    static py::object to_py(const SharedFreqTable& v, const Vocabulary& vocab) { return freq_to_py(*v, vocab); }
    static SharedFreqTable from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        return freq_from_py(v, vocab, what);
    }
    static void remap(SharedFreqTable& v, const IdMap& to, size_t bound) { v = tarnwick::remap(v, to, bound); }
};

template <>
struct Codec<WeightTable> {
    static void check_fits(const WeightTable& v, std::string_view what) { require_dense_weights_fit(v, what); }
    static py::object to_py(const WeightTable& v, const Vocabulary& vocab) { return dense_weights_to_py(v, vocab); }
    static WeightTable from_py(py::handle v, Vocabulary& vocab, std::string_view what) {
        return weights_from_py(v, vocab, what);
    }
    static void remap(WeightTable& v, const IdMap& to, size_t bound) { v = tarnwick::remap(v, to, bound); }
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
        const py::tuple items = items_from_py(v, "list", what);
        std::vector<T> out;
        out.reserve(items.size());
        for (const py::handle item : items) {
            out.push_back(Codec<T>::from_py(item, vocab, what));
        }
        return out;
    }
    static void remap(std::vector<T>& v, const IdMap& to, size_t bound) {
        for (T& item : v) {
            Codec<T>::remap(item, to, bound);
        }
    }
};

// Calls f(field) for each stored field of Model, in the order written.
template <class Model, class F>
void for_each_stored_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Model::stored_fields());
}

// Model's keys in the order its reader takes them.
template <class Model>
std::vector<std::string_view> read_order() {
    if constexpr (requires { Model::read_order; }) {
        return {Model::read_order.begin(), Model::read_order.end()};
    } else {
        std::vector<std::string_view> names;
        for_each_stored_field<Model>([&](const auto& field) { names.push_back(field.name); });
        return names;
    }
}

// The dict a model file holds, built from `model` (a copy nobody else sees).
template <class Model>
py::dict model_file_dict(const Model& model) {
    for_each_stored_field<Model>([&](const auto& field) {
        using T = typename std::decay_t<decltype(field)>::Type;
        if constexpr (requires(const T& t) { Codec<T>::check_fits(t, field.name); }) {
            Codec<T>::check_fits(model.*field.member, field.name);
        }
    });
    py::dict data;
    for_each_stored_field<Model>([&](const auto& field) {
        using T = typename std::decay_t<decltype(field)>::Type;
        const py::object value = Codec<T>::to_py(model.*field.member, model.vocab);
        data[py::str(field.name.data(), field.name.size())] = value;
    });
    return data;
}

// A model file's values, converted and waiting to be installed on a model.
template <class Model>
class LoadedModelFile {
public:
    // Reads `data` in Model's read order. Raises KeyError for a missing key and RuntimeError for a
    // value that does not fit its field.
    explicit LoadedModelFile(const py::dict& data) {
        for (const std::string_view name : read_order<Model>()) {
            const py::object value = pickle_item(data, name);
            for_each_stored_field<Model>([&](const auto& field) {
                if (field.name == name) {
                    convert(field, value);
                }
            });
        }
    }

    // Installs the values on `model` (a copy nobody else sees). No Python object is touched.
    void install(Model& model) const {
        const IdMap to = intern_all(vocab_, model.vocab);
        for (const auto& step : steps_) {
            step(model, to, model.vocab.size());
        }
        model.built = true;
    }

private:
    template <class Field>
    void convert(const Field& field, const py::object& value) {
        using T = typename Field::Type;
        auto converted = std::make_shared<T>();
        try {
            *converted = Codec<T>::from_py(value, vocab_, field.name);
        } catch (const ConversionError& e) {
            throw std::runtime_error(e.what());
        }
        steps_.push_back([field, converted](Model& model, const IdMap& to, size_t bound) {
            T installed = *converted;
            Codec<T>::remap(installed, to, bound);
            model.*field.member = std::move(installed);
        });
    }

    Vocabulary vocab_;
    std::vector<std::function<void(Model&, const IdMap&, size_t)>> steps_;
};

}  // namespace tarnwick
