#pragma once

#include "model/Base.h"

// Okapi BM25 over term presence.
class BM25 : public Base {
public:
    double k = 0.0;
    double b = 0.0;

    void set_tf(double k, double b) override;
    void set_model(const TokenizedCorpus& corpus, double k, double b) override;
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    // t(k + 1) / (t + k(bL/A + (1 - b))), in exactly this evaluation order.
    static double weight(double t, double length, double avgdl, double k, double b) {
        return (t * (k + 1.0)) / (t + k * ((b * length) / avgdl + (1.0 - b)));
    }
};
