#pragma once

#include "model/Base.h"

// BM25 with full length normalisation (b = 1).
class BM11 : public Base {
public:
    double k = 0.0;

    void set_tf(double k);
    void set_model(const TokenizedCorpus& corpus, double k);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
};
