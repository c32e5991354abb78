/*
 * Weights each term count as BM25 plus delta, with set_tf computing the weights both for a fresh
 * build and after a document change.
 */
#include "model/BM25Plus.h"

#include "model/BM25.h"

namespace tarnwick {

std::optional<CountWeightRule> BM25Plus::count_weight_rule() const {
    return CountWeightRule{&BM25Plus::count_weight, {weight_avgdl(), k, b, delta}, dl};
}

void BM25Plus::set_tf(double k_, double b_, double delta_) {
    // Order matters: count_weight reads mean length, k, b and delta by position.
    const double p[] = {weight_avgdl(), k_, b_, delta_};
    set_document_weights(true, [&](double t, double length) { return count_weight(p, t, length); });
}

void BM25Plus::set_model(const TokenizedCorpus& corpus, double k_, double b_, double delta_) {
    // Stored because set_tf keeps none of its arguments, while count_weight_rule and
    // refresh_weights read the fields.
    k = k_;
    b = b_;
    delta = delta_;
    build_statistics_and_idf(corpus);
    set_tf(k_, b_, delta_);
}

bool BM25Plus::parameters_unset() const { return k == 0 && b == 0 && delta == 0; }

void BM25Plus::set_default_parameters(size_t /*field_n*/) {
    k = 1.5;
    b = 0.75;
    delta = 1.0;
}

void BM25Plus::copy_parameters(const Base& from) {
    // Unchecked cast: from must be a BM25Plus.
    const auto& other = static_cast<const BM25Plus&>(from);
    k = other.k;
    b = other.b;
    delta = other.delta;
}

void BM25Plus::refresh_weights() {
    Base::set_idf();
    set_tf(k, b, delta);
}

}  // namespace tarnwick
