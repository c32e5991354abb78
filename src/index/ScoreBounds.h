#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "index/TermMap.h"
#include "index/WeightTable.h"

namespace tarnwick {

// Per term of a weight table, the largest product weight * idf over its entries, overall and per
// block of kBlock consecutive entries: what pruned ranking needs to bound a term's share of a
// score. Valid only for the table and idf it was made for. A term's bounds are built the first time
// a query needs them, so that a model pays only for the terms it is asked about (a memory-mapped
// table is then read only where queries read it). Concurrent readers may ask for the same term.
class ScoreBounds {
public:
    static constexpr size_t kBlock = 64;

    struct Term {
        double max_product = 0.0;     // largest entry product (-inf without entries)
        double max_magnitude = 0.0;   // largest |product| over the entries and the absent values
        bool finite = true;           // every entry and absent product is a finite number
    };

    // Room for the bounds of every term id of `tf`, none built yet. Reads no term's list: a term's
    // blocks are sized and filled when a query first needs them.
    explicit ScoreBounds(const WeightTable& tf);

    // The first and last document of a block of entries. Kept apart from the postings so that
    // finding the block of a document reads a few adjacent words, not a cache line per block.
    struct BlockSpan {
        uint32_t first = 0;
        uint32_t last = 0;
    };

    // Builds the bounds of key term `id` unless built already. `idf` is read as ranking reads it:
    // a term without a value weighs with idf 0.0.
    void require(uint32_t id, const WeightTable& tf, const TermMap<double>& idf);

    // The bounds of a key term, once required.
    const Term& term(uint32_t id) const { return terms_[id]; }
    // Block maxima of a term: block b covers its entries b * kBlock .. (b + 1) * kBlock - 1.
    const double* block_max(uint32_t id) const { return blocks_[id].max.get(); }
    // The same blocks' spans of documents.
    const BlockSpan* block_spans(uint32_t id) const { return blocks_[id].spans.get(); }

private:
    static constexpr size_t kStripes = 16;

    void build(uint32_t id, const WeightTable& tf, const TermMap<double>& idf);

    struct Blocks {
        std::unique_ptr<double[]> max;
        std::unique_ptr<BlockSpan[]> spans;
    };

    std::vector<Term> terms_;
    std::vector<Blocks> blocks_;   // per term id, allocated when the term's bounds are built
    // Per term: 1 once its bounds are written (release), read with acquire before they are used.
    std::unique_ptr<std::atomic<uint8_t>[]> ready_;
    std::array<std::mutex, kStripes> building_;
};

// A model's ScoreBounds, made on first use by whichever reader needs it first (readers may run
// concurrently). A copy starts empty: models change by copying, so a copy never inherits bounds
// of tables it may then replace.
class LazyScoreBounds {
public:
    LazyScoreBounds() : state_(std::make_unique<State>()) {}
    LazyScoreBounds(const LazyScoreBounds& /*other*/) : LazyScoreBounds() {}
    LazyScoreBounds& operator=(const LazyScoreBounds& other) {
        if (this != &other) {
            forget();
        }
        return *this;
    }
    // Moving carries the bounds along with the tables they describe; the source starts afresh.
    LazyScoreBounds(LazyScoreBounds&& other) : state_(std::exchange(other.state_, std::make_unique<State>())) {}
    LazyScoreBounds& operator=(LazyScoreBounds&& other) {
        if (this != &other) {
            state_ = std::exchange(other.state_, std::make_unique<State>());
        }
        return *this;
    }
    ~LazyScoreBounds() = default;

    // Drops the bounds; for a writer that changes the tables in place (no reader may be active).
    void forget() { state_ = std::make_unique<State>(); }

    // The bounds, with those of every term of `query` (key terms of tf) built.
    template <class QueryTerms>
    const ScoreBounds& get(const WeightTable& tf, const TermMap<double>& idf, const QueryTerms& query) const {
        State& s = *state_;
        std::call_once(s.once, [&] { s.bounds = std::make_unique<ScoreBounds>(tf); });
        for (const auto& term : query) {
            s.bounds->require(term.id, tf, idf);
        }
        return *s.bounds;
    }

private:
    struct State {
        std::once_flag once;
        std::unique_ptr<ScoreBounds> bounds;
    };
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick
