#pragma once

// A tokenized corpus or query batch taken from Python: every token object held by a strong
// reference, so that native code can read the tokens with the GIL released while the caller's
// lists change or go away. A token is a compact ASCII str or a bytes object, both immutable with
// their bytes inside the object; any other str (non-ASCII, a subclass) is replaced by a bytes
// object of its UTF-8 form, and a bytearray by a bytes copy.
//
// Made and destroyed with the GIL held; read without it.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "index/Corpus.h"

namespace tarnwick {

namespace py = pybind11;

class TokenSnapshot final : public TokenizedCorpus {
public:
    // Throws ArgumentFault naming the document (and token) at fault. `nested` names what an item
    // of the outer sequence is ("document" for a corpus, "query" for a batch).
    TokenSnapshot(py::handle src, const char* item_name);
    ~TokenSnapshot() override;
    TokenSnapshot(const TokenSnapshot&) = delete;
    TokenSnapshot& operator=(const TokenSnapshot&) = delete;
    TokenSnapshot(TokenSnapshot&& other) noexcept;
    TokenSnapshot& operator=(TokenSnapshot&&) = delete;

    size_t size() const override { return offsets_.size() - 1; }
    size_t token_count() const override { return tokens_.size(); }
    void tokens(size_t doc, std::vector<std::string_view>& out) const override;
    bool identities(size_t doc, std::vector<const void*>& out) const override;
    std::string_view token(size_t doc, size_t j) const override { return view(tokens_[offsets_[doc] + j]); }
    size_t length_hint(size_t doc) const override { return offsets_[doc + 1] - offsets_[doc]; }

private:
    // Bit 0 set: a bytes object; clear: a compact ASCII str.
    static std::string_view view(uintptr_t token);
    void reserve_for(const py::tuple& docs);
    void add_document(py::handle doc, size_t index, const char* item_name);
    void add_token(PyObject* item, size_t doc, size_t j, const char* item_name);
    void release() noexcept;

    std::vector<uintptr_t> tokens_;    // each holds one strong reference
    std::vector<size_t> offsets_{0};
};

// A snapshot of a sequence of corpora, one per field.
struct FieldSnapshot {
    std::vector<TokenSnapshot> fields;
    explicit FieldSnapshot(py::handle src);
};

}  // namespace tarnwick
