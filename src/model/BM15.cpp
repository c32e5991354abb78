#include "model/BM15.h"

#include "model/ModelFile.h"

void BM15::set_tf(double k_) {
    set_document_weights(false, [&](double t, double) { return (t * (k_ + 1.0)) / (t + k_); });
}

void BM15::set_model(const TokenizedCorpus& corpus, double k_) {
    k = k_;
    build_statistics_and_idf(corpus);
    set_tf(k_);
}

namespace {

const ModelFile<BM15>& model_file() {
    static const ModelFile<BM15> keys{
        {"k", &BM15::k}, {"dl", &BM15::dl}, {"avgdl", &BM15::avgdl}, {"doc_n", &BM15::doc_n},
        {"freq", &BM15::freq}, {"df", &BM15::df}, {"tf", &BM15::tf}, {"idf", &BM15::idf}};
    return keys;
}

}  // namespace

void BM15::save_model(const std::string& filepath) { model_file().save(*this, filepath); }

void BM15::load_model(const std::string& filepath) { model_file().load(*this, filepath); }
