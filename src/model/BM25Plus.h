#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "model/BM25.h"
#include "model/Base.h"

namespace tarnwick {

// BM25 plus a floor delta in every document.
class BM25Plus : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    void set_tf(double k, double b, double delta);
    // The weight set_tf(k, b, delta) gives a count t in a document of `length`, under parameters
    // {mean length, k, b, delta}; count_weight_rule() holds the model's own.
    static double count_weight(std::span<const double> p, double t, double length) {
        return BM25::weight(t, length, p[0], p[1], p[2]) + p[3];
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
    static constexpr std::string_view class_name = "BM25Plus";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("k", &BM25Plus::k),
            stored("b", &BM25Plus::b),
            stored("delta", &BM25Plus::delta),
            stored("dl", &BM25Plus::dl),
            stored("avgdl", &BM25Plus::avgdl),
            stored("doc_n", &BM25Plus::doc_n),
            stored("freq", &BM25Plus::freq),
            stored("df", &BM25Plus::df),
            stored("tf", &BM25Plus::tf),
            stored("idf", &BM25Plus::idf)};
    }
};

}  // namespace tarnwick
