#pragma once

#include "model/Base.h"

// The vector-space model: idf ln(doc_n) - ln(df + 1), weight 1/dl where the term occurs.
class TFIDF : public Base {
public:
    void set_idf();
    void set_tf();
    void set_model(const TokenizedCorpus& corpus);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
};
