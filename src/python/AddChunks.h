#pragma once

// add_chunks: documents appended from an iterable of chunks (each a corpus as add takes), so that
// a corpus too large for Python lists builds with one chunk's lists alive at a time. Each chunk is
// counted (GIL released) and its lists dropped before the next is asked for; the postings table
// is laid out once, at the end, and swapped in as one change (Updates.h).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "model/Base.h"
#include "python/Arguments.h"

namespace tarnwick {

namespace py = pybind11;

struct ChunksTag {
    static constexpr auto name = py::detail::const_name("collections.abc.Iterable[typing.Any]");
};
using ChunksArg = Arg<ChunksTag>;

py::array_t<int64_t> add_chunks(Base& self, py::handle chunks, py::handle progress, py::handle threads);

constexpr const char* kAddChunksDoc =
    "Append the documents of every chunk from an iterable of chunks (each a corpus as add takes: token lists, "
    "raw texts when the model has an analyzer, a field corpus for BM25F) and return their ids, an int64 array "
    "from the document count before the call onwards. Only one chunk is held at a time: each is counted and "
    "dropped before the next is taken, and the postings table is laid out once at the end. The model then "
    "equals a fresh fit over all its documents with the same parameters, bit for bit; a model never built is "
    "built with the class's default parameters. A chunk that fails (or the iterable raising) leaves the model "
    "as it was, and searches see the old model until the call ends. progress=True shows the documents counted "
    "on stderr; `threads` worker threads (0: one per core) analyse raw text and build the weights.";

template <class Model, class Class>
void def_add_chunks(Class& cls) {
    cls.def(
        "add_chunks",
        [](Model& self, ChunksArg chunks, BoolArg progress, IntArg threads) {
            return add_chunks(self, chunks.handle(), progress.handle(), threads.handle());
        },
        kAddChunksDoc, py::arg("chunks"), py::kw_only(), py::arg("progress") = false, py::arg("threads") = 1);
}

}  // namespace tarnwick
