#pragma once

// Conversion of the model tables to and from Python objects, shared by the properties of every
// class and by the model file. Reading a table builds new Python objects; writing one converts
// the whole value first, so a refused value leaves the field unchanged.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "index/Corpus.h"
#include "index/FreqTable.h"
#include "python/Arguments.h"
#include "index/TermMap.h"
#include "index/Vocabulary.h"
#include "index/WeightTable.h"

namespace tarnwick {

namespace py = pybind11;

// A Python value that does not fit a field. Surfaces as RuntimeError from a model file, TypeError
// from a property write.
using ConversionError = ArgumentFault;

// Term-keyed values convert into a vocabulary of their own (nothing of the model is touched while
// Python code may run); `remap` then moves them to the model's ids: to[local id] is the model id.
using IdMap = std::vector<uint32_t>;
IdMap intern_all(const Vocabulary& local, Vocabulary& target);
TermMap<double> remap(const TermMap<double>& map, const IdMap& to);
SharedFreqTable remap(const SharedFreqTable& freq, const IdMap& to, size_t id_bound);
WeightTable remap(const WeightTable& tf, const IdMap& to, size_t id_bound);

// Strict UTF-8 decoding; raises the interpreter's UnicodeDecodeError.
py::str term_to_py(std::string_view term);
std::string_view term_from_py(py::handle value, std::string_view what);

double double_from_py(py::handle value, std::string_view what);
uint64_t unsigned_from_py(py::handle value, uint64_t max, std::string_view what);
// The items of a sequence or the (key, value) pairs of a dict, by strong references.
py::tuple items_from_py(py::handle value, std::string_view expected, std::string_view what);
py::list dict_items_from_py(py::handle value, std::string_view expected, std::string_view what);

py::list doubles_to_py(std::span<const double> values);
std::vector<double> doubles_from_py(py::handle value, std::string_view what);
py::list u32s_to_py(std::span<const uint32_t> values);
std::vector<uint32_t> u32s_from_py(py::handle value, std::string_view what);

py::dict term_doubles_to_py(const TermMap<double>& map, const Vocabulary& vocab);
TermMap<double> term_doubles_from_py(py::handle value, Vocabulary& vocab, std::string_view what);

py::list freq_to_py(const FreqTable& freq, const Vocabulary& vocab);
SharedFreqTable freq_from_py(py::handle value, Vocabulary& vocab, std::string_view what);

WeightTable weights_from_py(py::handle value, Vocabulary& vocab, std::string_view what);

}  // namespace tarnwick
