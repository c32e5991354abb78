#include "model/BM25T.h"

#include "index/Interrupt.h"
#include "index/TokenReader.h"

#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What a term's sum of ln c needs from each document, which depends on the document alone.
struct DocumentLogs {
    std::vector<double> log_c;   // ln c of a term present once, or NaN when c > 0 fails
    std::vector<double> c_norm;  // (L/A)b + (1 - b), the divisor of c
};

DocumentLogs document_logs(std::span<const uint32_t> lengths, size_t docs, double mean, double norm_b) {
    constexpr double skip = std::numeric_limits<double>::quiet_NaN();
    DocumentLogs logs{std::vector<double>(docs), std::vector<double>(docs)};
    for (size_t d = 0; d < docs; ++d) {
        const auto length = static_cast<double>(lengths[d]);
        logs.c_norm[d] = (length / mean) * norm_b + (1.0 - norm_b);
        const double c = 1.0 / logs.c_norm[d];
        logs.log_c[d] = c > 0.0 ? std::log(c) : skip;
    }
    return logs;
}

// `sum` plus the ln c of every document (below `docs`) that holds term `id`, in ascending document
// order, as the sum is defined; NaN values (c > 0 fails) are left out. With counts,
// c = count / ((L/A)b + (1 - b)) is evaluated as one division (not count times the presence c,
// which rounds twice); a count of 1 gives the presence c itself.
double add_log_c(const FreqTable& freq, uint32_t id, size_t docs, bool counts, const DocumentLogs& logs, double sum) {
    const std::span<const uint32_t> present = freq.docs_below(id, docs);
    for (size_t j = 0; j < present.size(); ++j) {
        const uint32_t d = present[j];
        const double t = counts ? static_cast<double>(freq.count_of(id, j)) : 1.0;
        double log_value = logs.log_c[d];
        if (t != 1.0) {
            const double c = t / logs.c_norm[d];
            log_value = c > 0.0 ? std::log(c) : std::numeric_limits<double>::quiet_NaN();
        }
        if (!std::isnan(log_value)) {
            sum += log_value;
        }
    }
    return sum;
}

std::string switch_text(bool value) { return value ? "True" : "False"; }

std::string number_text(double value) {
    std::ostringstream out;
    out << std::setprecision(17) << value;
    return out.str();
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

const TermMap<double>* BM25T::whole_log_sums(double norm_b) const {
    if (!whole_corpus) {
        return nullptr;
    }
    if (!same_bits(whole_corpus->log_sums_b, norm_b) || whole_corpus->log_sums_counts != counts) {
        throw std::invalid_argument("this shard holds the whole corpus's sums of ln c for b = " +
                                    number_text(whole_corpus->log_sums_b) + " and counts = " +
                                    switch_text(whole_corpus->log_sums_counts) +
                                    ": another b or counts needs new sums (shard_log_sums over every part, then fit_shard)");
    }
    return &whole_corpus->log_sums;
}

void BM25T::set_tf(double start, double norm_b, double tolerance, uint32_t iterations) {
    require_statistics_cover_documents();
    const TermMap<double>* carried_sums = whole_log_sums(norm_b);
    const size_t docs = doc_n;
    const double mean = weight_avgdl();

    // Everything a term's weights need from a document depends on the document alone. A shard
    // reads the whole corpus's sums instead of taking its own.
    const DocumentLogs logs = carried_sums == nullptr ? document_logs(dl, docs, mean, norm_b) : DocumentLogs{};
    std::vector<double> norm(docs);    // bL/A + (1 - b), in the weight's evaluation order
    std::vector<uint64_t> keys(docs);
    for (size_t d = 0; d < docs; ++d) {
        const auto length = static_cast<double>(dl[d]);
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
    idf_df().for_each([&](uint32_t id, double df_value) {
        check_interrupt();
        const std::span<const uint32_t> present = freq->docs_below(id, docs);
        // t of posting j: the count with counts, else the presence 1.0.
        term_t.resize(present.size());
        for (size_t j = 0; j < present.size(); ++j) {
            term_t[j] = counts ? static_cast<double>(freq->count_of(id, j)) : 1.0;
        }
        double sum_log_c = 0.0;
        if (carried_sums == nullptr) {
            sum_log_c = add_log_c(*freq, id, docs, counts, logs, 0.0);
        } else {
            const double* carried = carried_sums->find(id);
            if (carried == nullptr) {
                throw std::invalid_argument("the whole corpus's sums of ln c lack the term '" + std::string(vocab.term(id)) + "'");
            }
            sum_log_c = *carried;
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

bool BM25T::parameters_unset() const { return k == 0 && b == 0 && eps == 0 && max_iter == 0; }

void BM25T::set_default_parameters(size_t /*field_n*/) {
    k = 1.5;
    b = 0.75;
    eps = 0.05;
    max_iter = 100;
}

void BM25T::copy_parameters(const Base& from) {
    const auto& other = static_cast<const BM25T&>(from);
    k = other.k;
    b = other.b;
    eps = other.eps;
    max_iter = other.max_iter;
}

void BM25T::refresh_weights() {
    Base::set_idf();
    optk_set.clear();
    set_tf(k, b, eps, max_iter);
}

}  // namespace tarnwick

namespace tarnwick {

void BM25T::set_whole_corpus(const PartStatistics& whole) {
    const CarriedLogSums* carried = pending_shard_.log_sums;
    if (carried == nullptr) {
        throw std::invalid_argument("a BM25T shard needs the whole corpus's sums of ln c (shard_log_sums)");
    }
    if (carried->sums.size() != whole.terms.size()) {
        throw std::invalid_argument("the sums of ln c list " + std::to_string(carried->sums.size()) +
                                    " terms, the global statistics " + std::to_string(whole.terms.size()));
    }
    if (carried->doc_n != whole.doc_n) {
        throw std::invalid_argument("the sums of ln c cover " + std::to_string(carried->doc_n) + " of the whole corpus's " +
                                    std::to_string(whole.doc_n) + " documents: every part must add its documents, in order");
    }
    if (!same_bits(carried->b, b) || carried->counts != counts) {
        throw std::invalid_argument("the sums of ln c were taken with b = " + number_text(carried->b) + " and counts = " +
                                    switch_text(carried->counts) + ", this shard is built with b = " + number_text(b) +
                                    " and counts = " + switch_text(counts));
    }
    Base::set_whole_corpus(whole);
    WholeCorpus& figures = *whole_corpus;
    for (size_t t = 0; t < whole.terms.size(); ++t) {
        figures.log_sums.set(vocab.intern(whole.terms[t]), carried->sums[t]);
    }
    figures.log_sums_b = carried->b;
    figures.log_sums_counts = carried->counts;
}

void BM25T::carry_log_sums(const TokenizedCorpus& corpus, const PartStatistics& whole, CarriedLogSums& carried) {
    const size_t known = whole.terms.size();
    if (carried.sums.size() != known) {
        throw std::invalid_argument("the carried sums of ln c list " + std::to_string(carried.sums.size()) +
                                    " terms, the global statistics " + std::to_string(known));
    }
    if (whole.per_field || whole.field_n() != 1) {
        throw std::invalid_argument("the global statistics count " + std::to_string(whole.field_n()) +
                                    " fields (BM25F's form), this model 1");
    }
    const size_t docs = corpus.size();
    if (carried.doc_n > whole.doc_n || docs > whole.doc_n - carried.doc_n) {
        throw std::invalid_argument("the carried sums of ln c cover " + std::to_string(carried.doc_n) + " documents and this part " +
                                    std::to_string(docs) + ", more than the whole corpus's " + std::to_string(whole.doc_n));
    }
    // Term ids are the rows of the global statistics, so a term's id indexes its sum.
    Vocabulary rows;
    for (const std::string& term : whole.terms) {
        rows.intern(term);
    }
    if (rows.size() != known) {
        throw std::invalid_argument("the global statistics list a term twice");
    }
    const auto uncovered = [](std::string_view term) {
        return std::invalid_argument("the global statistics do not cover this shard: term '" + std::string(term) +
                                     "' is in fewer documents there than here");
    };
    // Documents in order, and within one the sum of each term it holds: every term's documents are
    // thus added in ascending order, as set_tf adds them from the postings (add_log_c).
    const double mean = whole_mean_length(whole, 0);
    const double norm_b = carried.b;
    std::vector<uint32_t> last_doc_plus_1(known, 0);
    std::vector<uint32_t> count_here(known, 0);
    std::vector<uint64_t> documents(known, 0);
    std::vector<uint32_t> distinct;
    TokenReader reader(corpus);
    for (size_t d = 0; d < docs; ++d) {
        check_interrupt();
        const std::vector<uint32_t>& ids = reader.find(d, rows);
        const auto mark = static_cast<uint32_t>(d + 1);
        distinct.clear();
        for (size_t j = 0; j < ids.size(); ++j) {
            const uint32_t id = ids[j];
            if (id == Vocabulary::npos) {
                throw uncovered(corpus.token(d, j));
            }
            if (last_doc_plus_1[id] == mark) {
                ++count_here[id];
            } else {
                last_doc_plus_1[id] = mark;
                count_here[id] = 1;
                distinct.push_back(id);
            }
        }
        // As document_logs and add_log_c evaluate them, from the length dl would hold.
        const auto length = static_cast<double>(static_cast<uint32_t>(ids.size()));
        const double c_norm = (length / mean) * norm_b + (1.0 - norm_b);
        const double presence_c = 1.0 / c_norm;
        const double presence_log = presence_c > 0.0 ? std::log(presence_c) : std::numeric_limits<double>::quiet_NaN();
        for (const uint32_t id : distinct) {
            const double t = carried.counts ? static_cast<double>(count_here[id]) : 1.0;
            double log_value = presence_log;
            if (t != 1.0) {
                const double c = t / c_norm;
                log_value = c > 0.0 ? std::log(c) : std::numeric_limits<double>::quiet_NaN();
            }
            if (!std::isnan(log_value)) {
                carried.sums[id] += log_value;
            }
            ++documents[id];
        }
    }
    for (size_t t = 0; t < known; ++t) {
        if (documents[t] > whole.df(t, 0)) {
            throw uncovered(whole.terms[t]);
        }
    }
    carried.doc_n += docs;
}

}  // namespace tarnwick
