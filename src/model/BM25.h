#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "model/Base.h"

namespace tarnwick {

// Okapi BM25 over term presence.
class BM25 : public Base {
public:
    double k = 0.0;
    double b = 0.0;

    void set_tf(double k, double b) override;
    // The weight set_tf(k, b) gives a count t in a document of `length`, under parameters
    // {mean length, k, b}; count_weight_rule() holds the model's own.
    static double count_weight(std::span<const double> p, double t, double length) {
        return weight(t, length, p[0], p[1], p[2]);
    }
    std::optional<CountWeightRule> count_weight_rule() const override;
    void set_model(const TokenizedCorpus& corpus, double k, double b) override;

    // Changes of the document list (Base::build_spliced).
    bool parameters_unset() const override;
    void set_default_parameters(size_t field_n) override;

protected:
    void copy_parameters(const Base& from) override;
    void refresh_weights() override;

public:
    static constexpr std::string_view class_name = "BM25";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("k", &BM25::k),
            stored("b", &BM25::b),
            stored("dl", &BM25::dl),
            stored("avgdl", &BM25::avgdl),
            stored("doc_n", &BM25::doc_n),
            stored("freq", &BM25::freq),
            stored("df", &BM25::df),
            stored("tf", &BM25::tf),
            stored("idf", &BM25::idf)};
    }

    // t(k + 1) / (t + k(bL/A + (1 - b))), in exactly this evaluation order.
    static double weight(double t, double length, double avgdl, double k, double b) {
        return (t * (k + 1.0)) / (t + k * ((b * length) / avgdl + (1.0 - b)));
    }
};

}  // namespace tarnwick
