#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "model/Base.h"

namespace tarnwick {

// BM25 with the length-normalised presence shifted by delta before saturation.
class BM25L : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    void set_tf(double k, double b, double delta);
    // The weight set_tf(k, b, delta) gives a count t in a document of `length`, under parameters
    // {mean length, k, b, delta}; count_weight_rule() holds the model's own.
    static double count_weight(std::span<const double> p, double t, double length) {
        const double norm = (p[2] * length) / p[0] + (1.0 - p[2]);
        const double shifted = t / norm + p[3];
        return (shifted * (p[1] + 1.0)) / (shifted + p[1]);
    }
    std::optional<CountWeightRule> count_weight_rule() const override;
    void set_model(const TokenizedCorpus& corpus, double k, double b, double delta);

    // Changes of the document list (Base::build_spliced).
    bool parameters_unset() const override;
    void set_default_parameters(size_t field_n) override;

protected:
    void copy_parameters(const Base& from) override;
    void refresh_weights() override;

public:
    static constexpr std::string_view class_name = "BM25L";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("k", &BM25L::k),
            stored("b", &BM25L::b),
            stored("delta", &BM25L::delta),
            stored("dl", &BM25L::dl),
            stored("avgdl", &BM25L::avgdl),
            stored("doc_n", &BM25L::doc_n),
            stored("freq", &BM25L::freq),
            stored("df", &BM25L::df),
            stored("tf", &BM25L::tf),
            stored("idf", &BM25L::idf)};
    }
};

}  // namespace tarnwick
