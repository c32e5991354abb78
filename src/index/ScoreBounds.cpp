#include "index/ScoreBounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

ScoreBounds ScoreBounds::build(const WeightTable& tf, const TermMap<double>& idf) {
    ScoreBounds out;
    out.terms_.resize(tf.id_bound());
    const size_t classes = tf.classes().count();
    tf.for_each_key([&](uint32_t id) {
        const WeightTable::TermView v = tf.view(id);
        const double* found = idf.find(id);
        const double term_idf = found != nullptr ? *found : 0.0;
        Term& t = out.terms_[id];
        t.first_block = out.block_max_.size();
        t.max_product = -std::numeric_limits<double>::infinity();
        for (double absent : v.absent.first(classes)) {
            const double p = absent * term_idf;
            t.finite = t.finite && std::isfinite(p);
            t.max_magnitude = std::max(t.max_magnitude, std::fabs(p));
        }
        for (size_t lo = 0; lo < v.docs.size(); lo += kBlock) {
            const size_t hi = std::min(lo + kBlock, v.docs.size());
            double block = -std::numeric_limits<double>::infinity();
            v.for_each_entry(lo, hi, [&](size_t, uint32_t, double w) {
                const double p = w * term_idf;
                // NaN fails every comparison: record it as not finite, never as a maximum.
                t.finite = t.finite && std::isfinite(p);
                block = std::max(block, p);
                t.max_magnitude = std::max(t.max_magnitude, std::fabs(p));
            });
            out.block_max_.push_back(block);
            t.max_product = std::max(t.max_product, block);
        }
    });
    return out;
}

}  // namespace tarnwick
