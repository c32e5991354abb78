#include "model/BM11.h"

#include "model/ModelFile.h"

void BM11::set_tf(double k_) {
    const double mean = avgdl;
    set_document_weights(true, [&](double t, double length) {
        return (t * (k_ + 1.0)) / (t + k_ * (length / mean));
    });
}

void BM11::set_model(const TokenizedCorpus& corpus, double k_) {
    k = k_;
    build_statistics_and_idf(corpus);
    set_tf(k_);
}

namespace {

const ModelFile<BM11>& model_file() {
    static const ModelFile<BM11> keys{
        {"k", &BM11::k}, {"dl", &BM11::dl}, {"avgdl", &BM11::avgdl}, {"doc_n", &BM11::doc_n},
        {"freq", &BM11::freq}, {"df", &BM11::df}, {"tf", &BM11::tf}, {"idf", &BM11::idf}};
    return keys;
}

}  // namespace

void BM11::save_model(const std::string& filepath) { model_file().save(*this, filepath); }

void BM11::load_model(const std::string& filepath) { model_file().load(*this, filepath); }
