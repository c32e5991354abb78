#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// A partition of the documents into classes that share how absent terms weigh in them. Under
// every model a term's weight in a document that lacks it depends only on the document's class,
// and almost every corpus has a single class, so the weight table keeps one absent value per
// class and term instead of one per document and term.
class DocClasses {
public:
    // One class for every document.
    DocClasses() = default;
    // Documents with equal keys share a class; the most common key becomes class 0.
    static DocClasses from_keys(std::span<const uint64_t> keys);
    // Documents whose values have equal bit patterns share a class.
    static DocClasses from_values(std::span<const double> values);

    size_t count() const { return keys_.empty() ? 1 : keys_.size(); }
    // Documents past the classified range belong to class 0.
    uint32_t of(size_t doc) const { return doc < of_doc_.size() ? of_doc_[doc] : 0; }
    // The key that formed class `c` (0 for the single class of a default partition).
    uint64_t key(size_t c) const { return keys_.empty() ? 0 : keys_[c]; }
    // Ascending members of class `c`, for c >= 1 (class 0 is everything else).
    std::span<const uint32_t> members(size_t c) const { return members_[c]; }
    // A document of class `c`, or doc_limit if none below it is known.
    size_t representative(size_t c, size_t doc_limit) const;

    // The stored arrays: the class of each classified document and the key of each class.
    std::span<const uint32_t> classes_of_documents() const { return of_doc_; }
    std::span<const uint64_t> keys() const { return keys_; }
    // A partition from those arrays, read back from a file. Throws std::invalid_argument unless
    // every class id is below the number of keys (and a partition of several classes classifies
    // its documents).
    static DocClasses from_parts(std::vector<uint32_t> of_doc, std::vector<uint64_t> keys);

private:
    std::vector<uint32_t> of_doc_;
    std::vector<uint64_t> keys_;
    std::vector<std::vector<uint32_t>> members_;
};

}  // namespace tarnwick
