/*
 * Builds, one term at a time, the product bounds that pruned ranking reads. The constructor only
 * makes empty slots; require() fills a term's slot under a lock and then sets its ready flag, so a
 * reader must call it before using that term's bounds.
 */
#include "index/ScoreBounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

ScoreBounds::ScoreBounds(const WeightTable& tf)
    : terms_(tf.id_bound()), blocks_(tf.id_bound()), ready_(std::make_unique<std::atomic<uint8_t>[]>(tf.id_bound())) {}

void ScoreBounds::require(uint32_t id, const WeightTable& tf, const TermMap<double>& idf) {
    if (ready_[id].load(std::memory_order_acquire) != 0) {
        return;
    }
    // Terms 3 and 19 share a mutex (19 % 16 = 3), so unrelated builds may wait for each other.
    const std::lock_guard<std::mutex> hold(building_[id % kStripes]);
    // Another thread may have built the term during the wait; building again would free block
    // arrays that readers already hold. The mutex gives the ordering, so relaxed is enough.
    if (ready_[id].load(std::memory_order_relaxed) == 0) {
        build(id, tf, idf);
        ready_[id].store(1, std::memory_order_release);
    }
}

void ScoreBounds::build(uint32_t id, const WeightTable& tf, const TermMap<double>& idf) {
    const WeightTable::TermView v = tf.view(id);
    const double* found = idf.find(id);
    const double term_idf = found != nullptr ? *found : 0.0;
    Term& t = terms_[id];
    t.max_product = -std::numeric_limits<double>::infinity();
    // Absent products count towards finite and max_magnitude, but not max_product, which covers
    // entries only.
    for (double absent : v.absent.first(tf.classes().count())) {
        const double p = absent * term_idf;
        t.finite = t.finite && std::isfinite(p);
        t.max_magnitude = std::max(t.max_magnitude, std::fabs(p));
    }
    // Rounds up: 130 entries give 3 blocks, the last holding 2.
    const size_t block_count = (v.docs.size() + kBlock - 1) / kBlock;
    Blocks& blocks = blocks_[id];
    blocks.max = std::make_unique_for_overwrite<double[]>(block_count);
    blocks.spans = std::make_unique_for_overwrite<BlockSpan[]>(block_count);
    double* out = blocks.max.get();
    BlockSpan* span = blocks.spans.get();
    for (size_t lo = 0; lo < v.docs.size(); lo += kBlock) {
        const size_t hi = std::min(lo + kBlock, v.docs.size());
        double block = -std::numeric_limits<double>::infinity();
        v.for_each_entry(lo, hi, [&](size_t, uint32_t, double w) {
            const double p = w * term_idf;
            // NaN fails every comparison: record it as not finite, never as a maximum.
            t.finite = t.finite && std::isfinite(p);
            // The order of arguments matters: std::max returns its first when the comparison
            // fails, so a NaN p leaves block unchanged.
            block = std::max(block, p);
            t.max_magnitude = std::max(t.max_magnitude, std::fabs(p));
        });
        *out++ = block;
        *span++ = {v.docs[lo], v.docs[hi - 1]};
        t.max_product = std::max(t.max_product, block);
    }
}

}  // namespace tarnwick
