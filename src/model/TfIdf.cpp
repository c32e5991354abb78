/*
 * Builds TF-IDF tables from a corpus, deriving idf and then count weights last; a refresh repeats
 * only those two steps.
 */
#include "model/TfIdf.h"

#include <cmath>

namespace tarnwick {

std::optional<CountWeightRule> TFIDF::count_weight_rule() const {
    return CountWeightRule{&TFIDF::count_weight, {}, dl};
}

void TFIDF::set_idf() {
    const double log_docs = std::log(static_cast<double>(idf_doc_n()));
    // The added 1 turns very common terms negative: 4 documents and a count of 4 give ln 4 - ln 5,
    // about -0.22.
    idf_df().for_each([&](uint32_t id, double count) { idf.set(id, log_docs - std::log(count + 1.0)); });
}

void TFIDF::set_tf() {
    set_document_weights(true, [](double t, double length) { return count_weight({}, t, length); });
}

void TFIDF::set_model(const TokenizedCorpus& corpus) {
    clear_tables();
    init(corpus);
    adopt_pending_shard();
    set_idf();
    set_tf();
}

void TFIDF::refresh_weights() {
    set_idf();
    set_tf();
}

}  // namespace tarnwick
