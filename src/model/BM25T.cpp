#include "model/BM25T.h"

#include "index/Interrupt.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace tarnwick {

namespace {

double g_value(double k) { return k > 1.0 ? (k / (k - 1.0)) * std::log(k) : k; }

double g_prime(double k) { return k > 1.0 ? ((k - 1.0) - std::log(k)) / ((k - 1.0) * (k - 1.0)) : 0.0; }

bool same_bits(double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }

// The weight of an absent term, 0(k + 1) / (k·norm + 0), is the same in two documents whenever
// their norms are bit-identical, and for finite nonzero norms of one sign it is a zero of fixed
// sign unless k·norm underflows to 0 (then 0/0). So documents are keyed by the norm's bits when it
// is zero, infinite or NaN, and by its sign otherwise; underflow is checked per term (set_tf).
// The tags 1 and 2 are bit patterns of subnormal numbers, which never take the first branch.
uint64_t absent_class_key(double norm) {
    if (std::isfinite(norm) && norm != 0.0) {
        return std::signbit(norm) ? 2 : 1;
    }
    return std::bit_cast<uint64_t>(norm);
}

}  // namespace

double BM25T::optimal_k(double start, double df_value, double sum_log_c, double tolerance, uint32_t iterations) {
    double current = start;
    double alpha = 1.0;
    double upper_bound = start;
    const double target = (sum_log_c + 1.0) / df_value;
    for (uint32_t i = 0; i < iterations; ++i) {
        const double g = g_value(current);
        const double g_slope = g_prime(current);
        if (std::fabs(g_slope) < tolerance) {
            return current;
        }
        const double gap = g - target;
        const double f_value = gap * gap;
        const double f_prime = (gap + gap) * g_slope;
        // Signed on purpose: g below the target (f' < 0) ends the search too.
        if (f_prime < tolerance) {
            return current;
        }
        const double step = f_value / f_prime;
        const double next = current - step;
        const double moved = std::fabs(next - current);
        if (moved < tolerance) {
            return next;
        }
        if (moved < upper_bound) {
            upper_bound = moved;
            current = next;
        } else {
            // alpha is never reset: every rejected step is damped harder than the last one.
            alpha = alpha * 0.5;
            current = current - alpha * step;
        }
    }
    return current;
}

double BM25T::compute_optimal_k(const std::string& word, double start, double sum_log_c, double tolerance,
                                uint32_t iterations) const {
    const uint32_t id = vocab.find(word);
    const double* count = id == Vocabulary::npos ? nullptr : df.find(id);
    return optimal_k(start, count != nullptr ? *count : 0.0, sum_log_c, tolerance, iterations);
}

void BM25T::set_tf(double start, double norm_b, double tolerance, uint32_t iterations) {
    require_statistics_cover_documents();
    const size_t docs = doc_n;
    const double mean = avgdl;

    // Everything a term's weights need from a document depends on the document alone.
    constexpr double skip = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> log_c(docs);   // ln c of a term present once, or NaN when c > 0 fails
    std::vector<double> c_norm(docs);  // (L/A)b + (1 - b), the divisor of c
    std::vector<double> norm(docs);    // bL/A + (1 - b), in the weight's evaluation order
    std::vector<uint64_t> keys(docs);
    for (size_t d = 0; d < docs; ++d) {
        const auto length = static_cast<double>(dl[d]);
        c_norm[d] = (length / mean) * norm_b + (1.0 - norm_b);
        const double c = 1.0 / c_norm[d];
        log_c[d] = c > 0.0 ? std::log(c) : skip;
        norm[d] = (norm_b * length) / mean + (1.0 - norm_b);
        keys[d] = absent_class_key(norm[d]);
    }
    const DocClasses classes = DocClasses::from_keys(keys);
    const size_t class_n = classes.count();
    // Per class, the members of smallest and largest |norm|: if a term's absent weight is the same
    // at both, k·norm underflows for no member or for all of them, so it is the same for every one.
    std::vector<size_t> smallest(class_n, docs);
    std::vector<size_t> largest(class_n, docs);
    for (size_t d = 0; d < docs; ++d) {
        const uint32_t c = classes.of(d);
        if (smallest[c] == docs || std::fabs(norm[d]) < std::fabs(norm[smallest[c]])) {
            smallest[c] = d;
        }
        if (largest[c] == docs || std::fabs(norm[d]) > std::fabs(norm[largest[c]])) {
            largest[c] = d;
        }
    }

    WeightTableBuilder builder(classes, vocab.size());
    std::vector<double> absent(class_n);
    std::vector<uint32_t> entry_docs;
    std::vector<double> entry_weights;
    std::vector<double> term_t;
    df.for_each([&](uint32_t id, double df_value) {
        check_interrupt();
        const std::span<const uint32_t> present = freq->docs_below(id, docs);
        // t of posting j: the count with counts, else the presence 1.0.
        term_t.resize(present.size());
        for (size_t j = 0; j < present.size(); ++j) {
            term_t[j] = counts ? static_cast<double>(freq->count_of(id, j)) : 1.0;
        }
        // Ascending document order, as the sum is defined. With counts, c = count / ((L/A)b + (1 - b))
        // is evaluated as one division (not count times the presence c, which rounds twice); a
        // count of 1 gives the presence c itself.
        double sum_log_c = 0.0;
        for (size_t j = 0; j < present.size(); ++j) {
            const uint32_t d = present[j];
            double log_value = log_c[d];
            if (term_t[j] != 1.0) {
                const double c = term_t[j] / c_norm[d];
                log_value = c > 0.0 ? std::log(c) : skip;
            }
            if (!std::isnan(log_value)) {
                sum_log_c += log_value;
            }
        }
        const double optk = optimal_k(start, df_value, sum_log_c, tolerance, iterations);
        optk_set.set(id, optk);

        bool uniform = true;
        for (size_t c = 0; c < class_n; ++c) {
            if (largest[c] == docs) {  // no documents at all
                absent[c] = 0.0;
                continue;
            }
            absent[c] = weight(0.0, optk, norm[largest[c]]);
            uniform = uniform && same_bits(absent[c], weight(0.0, optk, norm[smallest[c]]));
        }
        entry_docs.clear();
        entry_weights.clear();
        if (uniform) {
            for (size_t j = 0; j < present.size(); ++j) {
                entry_weights.push_back(weight(term_t[j], optk, norm[present[j]]));
            }
            builder.add(id, docs, absent, present, entry_weights);
            return;
        }
        // optk·norm underflows to 0 in some documents of a class but not in others: list every
        // document whose weight differs from its class's absent weight.
        size_t j = 0;
        for (size_t d = 0; d < docs; ++d) {
            const bool here = j < present.size() && present[j] == d;
            const double value = weight(here ? term_t[j] : 0.0, optk, norm[d]);
            j += here ? 1 : 0;
            if (here || !same_bits(value, absent[classes.of(d)])) {
                entry_docs.push_back(static_cast<uint32_t>(d));
                entry_weights.push_back(value);
            }
        }
        builder.add(id, docs, absent, entry_docs, entry_weights);
    });
    install_weights(std::move(builder).finish());
}

void BM25T::set_model(const TokenizedCorpus& corpus, double start, double norm_b, double tolerance,
                      uint32_t iterations) {
    k = start;
    b = norm_b;
    eps = tolerance;
    max_iter = iterations;
    optk_set.clear();
    build_statistics_and_idf(corpus);
    set_tf(start, norm_b, tolerance, iterations);
}

}  // namespace tarnwick
