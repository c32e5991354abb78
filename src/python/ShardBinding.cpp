// Sharded indexes: the statistics of a corpus part, their merge, and a shard built with the
// figures of the whole corpus (docs/sharding.md).

#include "python/Bindings.h"
#include "python/Shards.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/BM25F.h"
#include "model/Shard.h"
#include "python/Access.h"
#include "python/Arguments.h"
#include "python/PyConvert.h"
#include "python/TokenSnapshot.h"

namespace tarnwick {

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Fetches a required key and names it in the fault when it is absent, so a caller learns which
// entry the dict lacks. The result is an owned reference.
py::object item_of(const py::dict& stats, const char* key) {
    if (!stats.contains(key)) {
        throw ArgumentFault(std::string("the statistics lack '") + key + "'");
    }
    return stats[key];
}

// The document frequencies as a C-ordered int64 array of `rows` x `columns` (1-D when flat).
std::vector<uint64_t> counts_from_py(py::handle value, size_t rows, size_t columns, bool flat) {
    // Integers only: a cast from floats would truncate a fractional count without a word.
    const auto given = py::array::ensure(value);
    if (!given) {
        PyErr_Clear();
        throw ArgumentFault("the document frequencies are not an integer array");
    }
    // The kind is read from the value's own dtype, before the forced cast below can hide it. An
    // empty array passes with whatever dtype it has, because NumPy turns an empty Python list into
    // float64.
    const char kind = given.dtype().kind();
    if (given.size() > 0 && kind != 'i' && kind != 'u') {
        throw ArgumentFault("the document frequencies are not integers (dtype " +
                            std::string(py::str(given.dtype())) + ")");
    }
    // The c_style flag makes the data contiguous and row by row, which the flat loop below relies
    // on: with 2 columns, the count of term 1 in field 1 is data[1 * 2 + 1], the fourth entry.
    const auto array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw ArgumentFault("the document frequencies are not an integer array");
    }
    // The shape has to be settled before the data is read, since the loop below takes rows *
    // columns entries without looking at it again. The flat form compares rows alone and so relies
    // on columns being 1.
    const bool shaped = flat ? array.ndim() == 1 && static_cast<size_t>(array.shape(0)) == rows
                             : array.ndim() == 2 && static_cast<size_t>(array.shape(0)) == rows &&
                                   static_cast<size_t>(array.shape(1)) == columns;
    if (!shaped) {
        throw ArgumentFault("the document frequencies need one " + std::string(flat ? "entry" : "row of per-field entries") +
                            " per term (" + std::to_string(rows) + " terms)");
    }
    std::vector<uint64_t> out;
    out.reserve(rows * columns);
    const int64_t* data = array.data();
    for (size_t i = 0; i < rows * columns; ++i) {
        // This also catches an unsigned count beyond the int64 range, which the cast has turned
        // negative.
        if (data[i] < 0) {
            throw ArgumentFault("a document frequency is negative");
        }
        out.push_back(static_cast<uint64_t>(data[i]));
    }
    return out;
}

// Accepts both dict forms, flat and per field. Lengths and terms are read before the frequencies
// because their counts give the shape that counts_from_py demands.
PartStatistics statistics_from_py(py::handle value) {
    if (!py::isinstance<py::dict>(value)) {
        throw ArgumentFault("the statistics are a dict as shard_statistics returns, not " + type_name(value));
    }
    const auto stats = py::reinterpret_borrow<py::dict>(value);
    PartStatistics part;
    // This one key decides the form. With it, field_df must be a table of terms by fields; without
    // it, total_length and a 1-D df are required.
    part.per_field = stats.contains("field_total_length");
    part.doc_n = unsigned_from_py(item_of(stats, "doc_n"), kMaxStatisticsCount, "doc_n");
    if (part.per_field) {
        for (const py::handle length : items_from_py(stats["field_total_length"], "a list of ints", "field_total_length")) {
            part.field_length.push_back(unsigned_from_py(length, kMaxCount, "field_total_length"));
        }
    } else {
        // A flat part is stored as a single field: a total_length of 120 becomes the one-entry
        // list {120}.
        part.field_length.push_back(unsigned_from_py(item_of(stats, "total_length"), kMaxCount, "total_length"));
    }
    for (const py::handle term : items_from_py(item_of(stats, "terms"), "a list of terms", "terms")) {
        part.terms.emplace_back(term_from_py(term, "terms"));
    }
    part.field_df = counts_from_py(item_of(stats, part.per_field ? "field_df" : "df"), part.terms.size(),
                                   part.field_n(), !part.per_field);
    return part;
}

// The inverse of statistics_from_py, so a result can be handed back to merge_statistics. It
// creates Python objects and therefore needs the GIL.
py::dict statistics_to_py(const PartStatistics& part) {
    py::dict out;
    out["doc_n"] = py::int_(part.doc_n);
    py::list terms(part.terms.size());
    for (size_t t = 0; t < part.terms.size(); ++t) {
        terms[t] = term_to_py(part.terms[t]);
    }
    // The flat form has one dimension, the other a second one for the fields: 3 terms and 2 fields
    // give (3, 2).
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(part.terms.size())};
    if (part.per_field) {
        py::list lengths;
        for (const uint64_t length : part.field_length) {
            lengths.append(py::int_(length));
        }
        out["field_total_length"] = lengths;
        shape.push_back(static_cast<py::ssize_t>(part.field_n()));
    } else {
        // Relies on a flat part having its one length entry, as statistics_from_py ensures for the
        // parts it reads.
        out["total_length"] = py::int_(part.field_length[0]);
    }
    out["terms"] = terms;
    py::array_t<int64_t> df(shape);
    int64_t* data = df.mutable_data();
    // The native counts are in row order, as the new array is, so they are copied straight
    // through. Their number must equal the product of the shape, or the writes would run past the
    // array.
    for (size_t i = 0; i < part.field_df.size(); ++i) {
        data[i] = static_cast<int64_t>(part.field_df[i]);
    }
    out[part.per_field ? "field_df" : "df"] = df;
    return out;
}

// A BM25F model takes one corpus per field, any other model a single corpus. The snapshot is taken
// with the GIL and holds the tokens, so the counting can run without it; the dict is built once
// the GIL is back.
py::dict shard_statistics(Base& self, py::handle corpus) {
    const Call call(&self, "shard_statistics", {{"corpus", corpus}});
    if (dynamic_cast<BM25F*>(&self) != nullptr) {
        const FieldSnapshot fields = call.convert("corpus", [&] { return FieldSnapshot(corpus); });
        std::vector<const TokenizedCorpus*> views;
        for (const TokenSnapshot& field : fields.fields) {
            // The views point into fields.fields, which is const and outlives the counting, so the
            // addresses stay valid.
            views.push_back(&field);
        }
        return statistics_to_py(without_gil([&] { return BM25F::field_part_statistics(views); }));
    }
    const TokenSnapshot docs = call.convert("corpus", [&] { return TokenSnapshot(corpus, "document"); });
    return statistics_to_py(without_gil([&] { return Base::part_statistics(docs); }));
}

// The parts are all converted to native form first, so the summing touches no Python object and
// can release the GIL.
py::dict merge_statistics(py::handle parts) {
    std::vector<PartStatistics> natives;
    for (const py::handle part : items_from_py(parts, "a list of statistics", "parts")) {
        try {
            natives.push_back(statistics_from_py(part));
        } catch (const ArgumentFault& fault) {
            // There is no Call object in this static method, so its name is put in front by hand
            // and the fault becomes a TypeError. Exceptions of other types pass through unchanged.
            throw py::type_error(std::string("merge_statistics: ") + fault.what());
        }
    }
    return statistics_to_py(without_gil([&] { return merge_part_statistics(natives); }));
}

}  // namespace

// Reads back the dict that log_sums_to_py writes. It sees only that dict, so whether the sums fit
// the terms of the global statistics cannot be checked here.
CarriedLogSums log_sums_from_py(py::handle value) {
    if (!py::isinstance<py::dict>(value)) {
        throw ArgumentFault("the sums of ln c are a dict as shard_log_sums returns, not " + type_name(value));
    }
    const auto carried = py::reinterpret_borrow<py::dict>(value);
    CarriedLogSums out;
    out.doc_n = unsigned_from_py(item_of(carried, "doc_n"), kMaxCount, "doc_n");
    out.b = double_from_py(item_of(carried, "b"), "b");
    out.counts = to_bool(item_of(carried, "counts"));
    // The forced cast also takes integers and other float widths, and yields contiguous doubles,
    // which the copy by pointer range below needs.
    const auto sums = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(item_of(carried, "log_sums"));
    if (!sums || sums.ndim() != 1) {
        PyErr_Clear();
        throw ArgumentFault("the sums of ln c are not a 1-D float array");
    }
    out.sums.assign(sums.data(), sums.data() + sums.shape(0));
    return out;
}

// The sums are copied into a new array, so the dict does not depend on the life of the native
// struct.
py::dict log_sums_to_py(const CarriedLogSums& carried) {
    py::dict out;
    out["doc_n"] = py::int_(carried.doc_n);
    out["b"] = py::float_(carried.b);
    out["counts"] = py::bool_(carried.counts);
    py::array_t<double> sums(static_cast<py::ssize_t>(carried.sums.size()));
    std::copy(carried.sums.begin(), carried.sums.end(), sums.mutable_data());
    out["log_sums"] = sums;
    return out;
}

// Uses the same reader as merge_statistics, but through the call's convert, with global_stats as
// the argument's name.
PartStatistics global_statistics_param(const Call& call, py::handle value) {
    return call.convert("global_stats", [&] { return statistics_from_py(value); });
}

// Merging is static because it works on the dicts alone: parts can be merged without a model at
// hand.
void def_shard_methods(py::class_<Base>& cls) {
    cls.def("shard_statistics", &shard_statistics,
            "The statistics of one part of a corpus, to merge with merge_statistics: a dict of doc_n, "
            "total_length, terms and df (BM25F: field_total_length and field_df, a row per term)",
            py::arg("corpus"))
        .def_static("merge_statistics", &merge_statistics,
                    "The statistics of the corpus made of the given parts, as exact integer sums", py::arg("parts"));
}

}  // namespace tarnwick
