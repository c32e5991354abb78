#include "model/BM25L.h"

#include "model/ModelFile.h"

void BM25L::set_tf(double k_, double b_, double delta_) {
    const double mean = avgdl;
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

namespace {

const ModelFile<BM25L>& model_file() {
    static const ModelFile<BM25L> keys{
        {"k", &BM25L::k}, {"b", &BM25L::b}, {"delta", &BM25L::delta}, {"dl", &BM25L::dl},
        {"avgdl", &BM25L::avgdl}, {"doc_n", &BM25L::doc_n}, {"freq", &BM25L::freq}, {"df", &BM25L::df},
        {"tf", &BM25L::tf}, {"idf", &BM25L::idf}};
    return keys;
}

}  // namespace

void BM25L::save_model(const std::string& filepath) { model_file().save(*this, filepath); }

void BM25L::load_model(const std::string& filepath) { model_file().load(*this, filepath); }
