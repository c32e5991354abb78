#include "model/BM25.h"

namespace tarnwick {

void BM25::set_tf(double k_, double b_) {
    const double mean = weight_avgdl();
    set_document_weights(true, [&](double t, double length) { return weight(t, length, mean, k_, b_); });
}

void BM25::set_model(const TokenizedCorpus& corpus, double k_, double b_) {
    k = k_;
    b = b_;
    build_statistics_and_idf(corpus);
    set_tf(k_, b_);
}

}  // namespace tarnwick
