#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include <cstdint>
#include <string>

#include "model/Base.h"

namespace tarnwick {

// BM25 with a saturation value of its own for every term, found by a damped Newton search that
// starts from the caller's k.
class BM25T : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    uint32_t max_iter = 0;
    TermMap<double> optk_set;

    // One search per key of df; writes optk_set and tf for those keys only.
    void set_tf(double k, double b, double eps, uint32_t max_iter);
    // The search for `word`, whose document frequency is read from df (0 when it is not a key).
    double compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                             uint32_t max_iter) const;
    void set_model(const TokenizedCorpus& corpus, double k, double b, double eps, uint32_t max_iter);

    // Changes of the document list (Base::build_spliced).
    bool parameters_unset() const override;
    void set_default_parameters(size_t field_n) override;

protected:
    void copy_parameters(const Base& from) override;
    void refresh_weights() override;

public:
    // Adds the ln c of every document of `corpus` (the part of the whole corpus `whole` describes
    // that follows the `carried.doc_n` documents already summed) to each term's running sum, in
    // document order, with the whole corpus's mean length. Throws std::invalid_argument when
    // `whole` does not cover the part or `carried` does not fit `whole`.
    static void carry_log_sums(const TokenizedCorpus& corpus, const PartStatistics& whole, CarriedLogSums& carried);

    static constexpr std::string_view class_name = "BM25T";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("k", &BM25T::k),
            stored("b", &BM25T::b),
            stored("eps", &BM25T::eps),
            stored("max_iter", &BM25T::max_iter),
            stored("optk_set", &BM25T::optk_set),
            stored("dl", &BM25T::dl),
            stored("avgdl", &BM25T::avgdl),
            stored("doc_n", &BM25T::doc_n),
            stored("freq", &BM25T::freq),
            stored("df", &BM25T::df),
            stored("tf", &BM25T::tf),
            stored("idf", &BM25T::idf)};
    }

protected:
    // The whole corpus's sums of ln c when this model is a shard (nullptr otherwise). Throws
    // std::invalid_argument when they were taken with another b or counts switch.
    const TermMap<double>* whole_log_sums(double norm_b) const;
    // Base's figures plus the whole corpus's sums of ln c, which must cover all its documents.
    void set_whole_corpus(const PartStatistics& whole) override;

public:
    // The search itself, for a term of document frequency `df_value`.
    static double optimal_k(double k, double df_value, double sum_log_c, double eps, uint32_t max_iter);

    // t(k + 1) / (k(bL/A + (1 - b)) + t) given norm = bL/A + (1 - b); evaluated in exactly this
    // order, so that a term's weights equal BM25's when its value is the start k.
    static double weight(double t, double optk, double norm) { return (t * (optk + 1.0)) / (optk * norm + t); }
};

}  // namespace tarnwick
