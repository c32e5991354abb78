#include "model/BM25.h"

namespace tarnwick {

std::optional<CountWeightRule> BM25::count_weight_rule() const {
    return CountWeightRule{&BM25::count_weight, {weight_avgdl(), k, b}, dl};
}

void BM25::set_tf(double k_, double b_) {
    const double p[] = {weight_avgdl(), k_, b_};
    set_document_weights(true, [&](double t, double length) { return count_weight(p, t, length); });
}

void BM25::set_model(const TokenizedCorpus& corpus, double k_, double b_) {
    k = k_;
    b = b_;
    build_statistics_and_idf(corpus);
    set_tf(k_, b_);
}

bool BM25::parameters_unset() const { return k == 0 && b == 0; }

void BM25::set_default_parameters(size_t /*field_n*/) {
    k = 1.5;
    b = 0.75;
}

void BM25::copy_parameters(const Base& from) {
    const auto& other = static_cast<const BM25&>(from);
    k = other.k;
    b = other.b;
}

void BM25::refresh_weights() {
    Base::set_idf();
    set_tf(k, b);
}

}  // namespace tarnwick
