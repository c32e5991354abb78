#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/Base.h"

namespace tarnwick {

// BM25F over documents made of several fields, each given as its own tokenized corpus, all
// aligned by document index. Per-field statistics live in the field tables; the Base statistics
// (dl, df, freq) stay empty after a build.
class BM25F : public Base {
public:
    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<uint32_t>> field_dl;
    std::vector<double> field_avgdl;
    TermMap<double> total_df;
    std::vector<TermMap<double>> field_df;
    std::vector<SharedFreqTable> field_freq;

    // `fields[f]` is field f's corpus. Throws std::invalid_argument, before anything changes,
    // when the fields list different numbers of documents. Starts from empty tables.
    void set_model(std::span<const TokenizedCorpus* const> fields, double k, std::vector<double> b,
                   std::vector<double> w);

    // The statistics of a corpus given as fields, as one part of a larger corpus (per-field form).
    // Throws std::invalid_argument when the fields list different numbers of documents.
    static PartStatistics field_part_statistics(std::span<const TokenizedCorpus* const> fields);

    static constexpr std::string_view class_name = "BM25F";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("k", &BM25F::k),
            stored("b", &BM25F::b),
            stored("w", &BM25F::w),
            stored("doc_n", &BM25F::doc_n),
            stored("field_dl", &BM25F::field_dl),
            stored("field_avgdl", &BM25F::field_avgdl),
            stored("field_freq", &BM25F::field_freq),
            stored("field_df", &BM25F::field_df),
            stored("total_df", &BM25F::total_df),
            stored("tf", &BM25F::tf),
            stored("idf", &BM25F::idf)};
    }
    // The model file reads its keys in this order.
    static constexpr std::array<std::string_view, 11> read_order{"k", "b", "w", "field_dl", "field_avgdl", "doc_n", "field_freq", "total_df", "field_df", "tf", "idf"};
    // Adds the contributions of fields 0 .. field_n - 1 to tf and saturates every weight in tf.
    // Throws (std::invalid_argument, std::length_error) before anything changes when the field
    // tables, b, w or the vectors already in tf do not cover field_n fields and doc_n documents.
    void set_tf(size_t field_n, double k, std::vector<double> b, std::vector<double> w);
    // idf from the number of fields that hold each term.
    void set_idf();
    // Indices of the records to return for every query, best first, from `record_count` records.
    // Throws std::out_of_range when n exceeds doc_n or when fewer than doc_n records are given.
    std::vector<std::vector<uint32_t>> get_topk_records(const TokenizedCorpus& queries, size_t record_count,
                                                        size_t n) const;

    // Changes of the document list (Base::build_spliced): one added corpus per field.
    size_t field_count() const override { return field_freq.size(); }
    bool parameters_unset() const override { return k == 0.0 && b.empty() && w.empty(); }
    void set_default_parameters(size_t field_n) override;

protected:
    void copy_parameters(const Base& from) override;
    void splice_statistics(const Base& before, const DocumentSplice& splice,
                           std::span<const TokenizedCorpus* const> added) override;
    void refresh_weights() override;
    std::vector<const TermMap<double>*> part_df_tables() const override;
    bool counts_fields() const override { return true; }
    void set_whole_corpus(const PartStatistics& whole) override;

private:
    double avgdl_of(size_t field) const { return whole_corpus ? whole_corpus->field_avgdl[field] : field_avgdl[field]; }
    bool field_holds(size_t field, uint32_t id) const {
        return whole_corpus ? whole_corpus->field_df[field].contains(id) : field_df[field].contains(id);
    }
    static void require_same_document_count(std::span<const TokenizedCorpus* const> fields);
    void require_fields_cover(size_t field_n, const std::vector<double>& b, const std::vector<double>& w) const;
};

}  // namespace tarnwick
