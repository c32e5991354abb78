#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "model/Base.h"

namespace tarnwick {

// BM25 with full length normalisation (b = 1).
class BM11 : public Base {
public:
    double k = 0.0;

    void set_tf(double k);
    // The weight set_tf(k) gives a count t in a document of `length`, under parameters
    // {mean length, k}; count_weight_rule() holds the model's own.
    static double count_weight(std::span<const double> p, double t, double length) {
        return (t * (p[1] + 1.0)) / (t + p[1] * (length / p[0]));
    }
    std::optional<CountWeightRule> count_weight_rule() const override;
    void set_model(const TokenizedCorpus& corpus, double k);

    // Changes of the document list (Base::build_spliced).
    bool parameters_unset() const override;
    void set_default_parameters(size_t field_n) override;

protected:
    void copy_parameters(const Base& from) override;
    void refresh_weights() override;

public:
    static constexpr std::string_view class_name = "BM11";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("k", &BM11::k),
            stored("dl", &BM11::dl),
            stored("avgdl", &BM11::avgdl),
            stored("doc_n", &BM11::doc_n),
            stored("freq", &BM11::freq),
            stored("df", &BM11::df),
            stored("tf", &BM11::tf),
            stored("idf", &BM11::idf)};
    }
};

}  // namespace tarnwick
