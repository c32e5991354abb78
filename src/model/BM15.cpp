#include "model/BM15.h"

namespace tarnwick {

void BM15::set_tf(double k_) {
    set_document_weights(false, [&](double t, double) { return (t * (k_ + 1.0)) / (t + k_); });
}

void BM15::set_model(const TokenizedCorpus& corpus, double k_) {
    k = k_;
    build_statistics_and_idf(corpus);
    set_tf(k_);
}

}  // namespace tarnwick
