#include "model/BM11.h"

namespace tarnwick {

std::optional<CountWeightRule> BM11::count_weight_rule() const {
    return CountWeightRule{&BM11::count_weight, {weight_avgdl(), k}, dl};
}

void BM11::set_tf(double k_) {
    const double p[] = {weight_avgdl(), k_};
    set_document_weights(true, [&](double t, double length) { return count_weight(p, t, length); });
}

void BM11::set_model(const TokenizedCorpus& corpus, double k_) {
    k = k_;
    build_statistics_and_idf(corpus);
    set_tf(k_);
}

bool BM11::parameters_unset() const { return k == 0; }

void BM11::set_default_parameters(size_t /*field_n*/) {
    k = 1.5;
}

void BM11::copy_parameters(const Base& from) {
    const auto& other = static_cast<const BM11&>(from);
    k = other.k;
}

void BM11::refresh_weights() {
    Base::set_idf();
    set_tf(k);
}

}  // namespace tarnwick
