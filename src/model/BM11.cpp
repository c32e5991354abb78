#include "model/BM11.h"

namespace tarnwick {

void BM11::set_tf(double k_) {
    const double mean = weight_avgdl();
    set_document_weights(true, [&](double t, double length) {
        return (t * (k_ + 1.0)) / (t + k_ * (length / mean));
    });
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
