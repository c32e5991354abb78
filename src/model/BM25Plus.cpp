/*
 * Computes BM25Plus weights by adding delta outside BM25::weight, so neither k nor document length
 * scales it; set_model builds the statistics before set_tf reads the mean length.
 */
#include "model/BM25Plus.h"

#include "model/BM25.h"

namespace tarnwick {

void BM25Plus::set_tf(double k_, double b_, double delta_) {
    const double mean = weight_avgdl();
    set_document_weights(true, [&](double t, double length) {
        return BM25::weight(t, length, mean, k_, b_) + delta_;
    });
}

void BM25Plus::set_model(const TokenizedCorpus& corpus, double k_, double b_, double delta_) {
    k = k_;
    b = b_;
    delta = delta_;
    build_statistics_and_idf(corpus);
    set_tf(k_, b_, delta_);
}

}  // namespace tarnwick
