#include "model/BM25L.h"

namespace tarnwick {

void BM25L::set_tf(double k_, double b_, double delta_) {
    const double mean = weight_avgdl();
    set_document_weights(true, [&](double t, double length) {
        const double norm = (b_ * length) / mean + (1.0 - b_);
        const double shifted = t / norm + delta_;
        return (shifted * (k_ + 1.0)) / (shifted + k_);
    });
}

void BM25L::set_model(const TokenizedCorpus& corpus, double k_, double b_, double delta_) {
    k = k_;
    b = b_;
    delta = delta_;
    build_statistics_and_idf(corpus);
    set_tf(k_, b_, delta_);
}

}  // namespace tarnwick
