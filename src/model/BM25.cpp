#include "model/BM25.h"

#include "model/ModelFile.h"

void BM25::set_tf(double k_, double b_) {
    const double mean = avgdl;
    set_document_weights(true, [&](double t, double length) { return weight(t, length, mean, k_, b_); });
}

void BM25::set_model(const TokenizedCorpus& corpus, double k_, double b_) {
    k = k_;
    b = b_;
    build_statistics_and_idf(corpus);
    set_tf(k_, b_);
}

namespace {

const ModelFile<BM25>& model_file() {
    static const ModelFile<BM25> keys{
        {"k", &BM25::k}, {"b", &BM25::b}, {"dl", &BM25::dl}, {"avgdl", &BM25::avgdl},
        {"doc_n", &BM25::doc_n}, {"freq", &BM25::freq}, {"df", &BM25::df}, {"tf", &BM25::tf},
        {"idf", &BM25::idf}};
    return keys;
}

}  // namespace

void BM25::save_model(const std::string& filepath) { model_file().save(*this, filepath); }

void BM25::load_model(const std::string& filepath) { model_file().load(*this, filepath); }
