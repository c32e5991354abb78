#pragma once

#include "model/Base.h"

// BM25 plus a floor delta in every document.
class BM25Plus : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    void set_tf(double k, double b, double delta);
    void set_model(const TokenizedCorpus& corpus, double k, double b, double delta);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
};
