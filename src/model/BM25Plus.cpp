#include "model/BM25Plus.h"

#include "model/ModelFile.h"

#include "model/BM25.h"

void BM25Plus::set_tf(double k_, double b_, double delta_) {
    const double mean = avgdl;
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

namespace {

const ModelFile<BM25Plus>& model_file() {
    static const ModelFile<BM25Plus> keys{
        {"k", &BM25Plus::k}, {"b", &BM25Plus::b}, {"delta", &BM25Plus::delta}, {"dl", &BM25Plus::dl},
        {"avgdl", &BM25Plus::avgdl}, {"doc_n", &BM25Plus::doc_n}, {"freq", &BM25Plus::freq},
        {"df", &BM25Plus::df}, {"tf", &BM25Plus::tf}, {"idf", &BM25Plus::idf}};
    return keys;
}

}  // namespace

void BM25Plus::save_model(const std::string& filepath) { model_file().save(*this, filepath); }

void BM25Plus::load_model(const std::string& filepath) { model_file().load(*this, filepath); }
