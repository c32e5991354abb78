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

}  // namespace tarnwick
