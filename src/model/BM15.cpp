#include "model/BM15.h"

namespace tarnwick {

std::optional<CountWeightRule> BM15::count_weight_rule() const {
    return CountWeightRule{&BM15::count_weight, {k}, dl};
}

void BM15::set_tf(double k_) {
    const double p[] = {k_};
    set_document_weights(false, [&](double t, double length) { return count_weight(p, t, length); });
}

void BM15::set_model(const TokenizedCorpus& corpus, double k_) {
    k = k_;
    build_statistics_and_idf(corpus);
    set_tf(k_);
}

bool BM15::parameters_unset() const { return k == 0; }

void BM15::set_default_parameters(size_t /*field_n*/) {
    k = 1.5;
}

void BM15::copy_parameters(const Base& from) {
    const auto& other = static_cast<const BM15&>(from);
    k = other.k;
}

void BM15::refresh_weights() {
    Base::set_idf();
    set_tf(k);
}

}  // namespace tarnwick
