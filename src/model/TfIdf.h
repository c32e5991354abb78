#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "model/Base.h"

namespace tarnwick {

// The vector-space model: idf ln(doc_n) - ln(df + 1), weight 1/dl where the term occurs.
class TFIDF : public Base {
public:
    void set_idf();
    void set_tf();
    // The weight set_tf() gives a count t in a document of `length`, under parameters
    // {} (no parameters); count_weight_rule() holds the model's own.
    static double count_weight(std::span<const double> /*p*/, double t, double length) {
        return t / length;
    }
    std::optional<CountWeightRule> count_weight_rule() const override;
    void set_model(const TokenizedCorpus& corpus);

protected:
    // Changes of the document list (Base::build_spliced): TF-IDF has no parameters.
    void refresh_weights() override;

public:
    static constexpr std::string_view class_name = "TFIDF";
    // The fields its files store, in the order they are written.
    static auto stored_fields() {
        return std::tuple{
            stored("dl", &TFIDF::dl),
            stored("doc_n", &TFIDF::doc_n),
            stored("freq", &TFIDF::freq),
            stored("df", &TFIDF::df),
            stored("tf", &TFIDF::tf),
            stored("idf", &TFIDF::idf)};
    }
};

}  // namespace tarnwick
