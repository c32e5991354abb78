#pragma once

#include "model/Base.h"

// BM25 with the length-normalised presence shifted by delta before saturation.
class BM25L : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    void set_tf(double k, double b, double delta);
    void set_model(const TokenizedCorpus& corpus, double k, double b, double delta);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
};
