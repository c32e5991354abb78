// The index-file section `whole_corpus`: the figures of the whole corpus a shard keeps, so that a
// loaded shard's later idf and weight passes equal those of the shard that was saved.

#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

#include "model/IndexFile.h"

namespace tarnwick::index_file {

namespace {

std::string text(double value) {
    std::ostringstream out;
    out << std::setprecision(17) << value;
    return out.str();
}

// A document frequency (or a number of fields holding a term): a whole number from 0 to `most`.
void require_counts(PartReader& in, const TermMap<double>& table, double most, const std::string& what) {
    table.for_each([&](uint32_t id, double count) {
        if (!(count >= 0.0 && count <= most && std::floor(count) == count)) {
            in.fail(what + " of term id " + std::to_string(id) + " is " + text(count) + ", not a whole number from 0 to " +
                    text(most));
        }
    });
}

// A mean length: not negative, and finite when there are documents.
void require_mean(PartReader& in, double mean, uint64_t doc_n, const std::string& what) {
    if (mean < 0.0 || (doc_n > 0 && !std::isfinite(mean))) {
        in.fail(what + " " + text(mean) + " is not a mean length of " + std::to_string(doc_n) + " documents");
    }
}

}  // namespace

void encode(SectionOut& out, WriteContext& ctx, const Base::WholeCorpus& v) {
    encode_u64(out, v.doc_n);
    encode(out, ctx, v.avgdl);
    encode(out, ctx, v.df);
    encode(out, ctx, v.field_avgdl);
    encode(out, ctx, v.field_df);
    encode(out, ctx, v.log_sums);
    encode(out, ctx, v.log_sums_b);
    encode(out, ctx, v.log_sums_counts);
}

void decode(PartReader& in, ReadContext& ctx, Base::WholeCorpus& v) {
    Base::WholeCorpus whole;
    whole.doc_n = static_cast<size_t>(in.u64());
    decode(in, ctx, whole.avgdl);
    decode(in, ctx, whole.df);
    decode(in, ctx, whole.field_avgdl);
    decode(in, ctx, whole.field_df);
    decode(in, ctx, whole.log_sums);
    decode(in, ctx, whole.log_sums_b);
    decode(in, ctx, whole.log_sums_counts);

    const auto docs = static_cast<double>(whole.doc_n);
    require_mean(in, whole.avgdl, whole.doc_n, "the mean length");
    if (whole.field_avgdl.size() != whole.field_df.size()) {
        in.fail(std::to_string(whole.field_avgdl.size()) + " field mean lengths for " +
                std::to_string(whole.field_df.size()) + " field document-frequency tables");
    }
    for (size_t f = 0; f < whole.field_df.size(); ++f) {
        require_mean(in, whole.field_avgdl[f], whole.doc_n, "field " + std::to_string(f) + "'s mean length");
        require_counts(in, whole.field_df[f], docs, "field " + std::to_string(f) + "'s document frequency");
    }
    // BM25F's df counts the fields holding a term; the others' the documents.
    const bool per_field = !whole.field_df.empty();
    require_counts(in, whole.df, per_field ? static_cast<double>(whole.field_df.size()) : docs,
                   per_field ? "the number of fields holding" : "the document frequency");
    v = std::move(whole);
}

void require_whole_corpus_fits(const Base::WholeCorpus& whole, size_t doc_n, size_t field_n) {
    if (whole.doc_n < doc_n) {
        throw std::invalid_argument("the whole corpus counts " + std::to_string(whole.doc_n) + " documents, fewer than this shard's " +
                                    std::to_string(doc_n));
    }
    if (whole.field_df.size() != field_n) {
        throw std::invalid_argument("figures of " + std::to_string(whole.field_df.size()) + " fields for a model of " +
                                    std::to_string(field_n));
    }
}

}  // namespace tarnwick::index_file
