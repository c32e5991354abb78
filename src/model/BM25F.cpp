/*
 * Scores documents made of several fields: a term's contributions from its fields, each scaled by
 * field weight and field length, are summed per document and the sum is saturated once. set_model
 * and splice_statistics fill the per-field tables and count in total_df how many fields hold each
 * term; set_tf then turns the tables into tf, and set_idf turns the counts into idf. set_tf adds
 * onto the weights already in tf, so a fresh build has to clear the tables first. Figures of a
 * whole corpus, when set, replace this model's own counts in idf.
 */
#include "model/BM25F.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "index/Interrupt.h"
#include "index/Memory.h"

namespace tarnwick {

namespace {

std::string count_text(size_t n) { return std::to_string(n); }

// Ascending document lists walked together, one cursor each.
struct Cursor {
    std::span<const uint32_t> docs;
    // Also the index of the posting under the cursor, so callers that need the posting's weight or
    // count read it before take() steps past it.
    size_t at = 0;
    bool done() const { return at >= docs.size(); }
    // Requires !done().
    uint32_t head() const { return docs[at]; }
    // True (and steps past it) when the list holds `doc` at the cursor.
    bool take(uint32_t doc) {
        // Looks at the current entry only, so documents must be asked for in ascending order
        // without passing over a listed one: with the list 2, 5 at its start, asking for 5 gives
        // false.
        if (!done() && docs[at] == doc) {
            ++at;
            return true;
        }
        return false;
    }
};

}  // namespace

void BM25F::require_same_document_count(std::span<const TokenizedCorpus* const> fields) {
    // Starts at field 1, so an empty list of fields passes without fields[0] being read.
    for (size_t f = 1; f < fields.size(); ++f) {
        if (fields[f]->size() != fields[0]->size()) {
            throw std::invalid_argument("every field must list the same number of documents: field 0 lists " +
                                        count_text(fields[0]->size()) + ", field " + count_text(f) + " lists " +
                                        count_text(fields[f]->size()));
        }
    }
}

PartStatistics BM25F::field_part_statistics(std::span<const TokenizedCorpus* const> fields) {
    require_same_document_count(fields);
    // One model counts every field, so a term has the same id in all of them and the per-field
    // tables can be looked up by that id below.
    BM25F counter;
    std::vector<TermMap<double>> per_field;
    PartStatistics part;
    part.per_field = true;
    for (const TokenizedCorpus* field : fields) {
        Statistics s = counter.count_statistics(*field);
        part.doc_n = s.doc_n;
        // Summed in 64 bits, since the 32-bit document lengths can add up to more than 2^32.
        uint64_t total = 0;
        for (const uint32_t length : s.dl) {
            total += length;
        }
        part.field_length.push_back(total);
        per_field.push_back(std::move(s.df));
    }
    const size_t field_n = fields.size();
    for (uint32_t id = 0; id < counter.vocab.size(); ++id) {
        part.terms.emplace_back(counter.vocab.term(id));
        // Writes field_n counts per term, zeros included, so the count of term t in field f sits
        // at t * field_n + f: with 2 fields, term 3 in field 1 is at 7.
        for (size_t f = 0; f < field_n; ++f) {
            const double* count = per_field[f].find(id);
            part.field_df.push_back(count != nullptr ? static_cast<uint64_t>(*count) : 0);
        }
    }
    return part;
}

std::vector<const TermMap<double>*> BM25F::part_df_tables() const {
    std::vector<const TermMap<double>*> tables;
    for (const TermMap<double>& table : field_df) {
        tables.push_back(&table);
    }
    return tables;
}

// Gathers the figures aside and installs them in the last step, so a throw on the way leaves
// whole_corpus as it was, though vocab may have gained terms. idf does not change until set_idf
// runs again.
void BM25F::set_whole_corpus(const PartStatistics& whole) {
    WholeCorpus figures;
    figures.doc_n = whole.doc_n;
    const size_t field_n = whole.field_n();
    figures.field_df.resize(field_n);
    for (size_t f = 0; f < field_n; ++f) {
        figures.field_avgdl.push_back(whole_mean_length(whole, f));
    }
    for (size_t t = 0; t < whole.terms.size(); ++t) {
        const uint32_t id = vocab.intern(whole.terms[t]);
        // Counts the fields that hold the term, the same measure as total_df, because set_idf
        // reads either table with one formula.
        double holding = 0.0;
        for (size_t f = 0; f < field_n; ++f) {
            if (whole.df(t, f) > 0) {
                figures.field_df[f].set(id, static_cast<double>(whole.df(t, f)));
                holding += 1.0;
            }
        }
        figures.df.set(id, holding);
    }
    whole_corpus = std::move(figures);
}

void BM25F::set_model(std::span<const TokenizedCorpus* const> fields, double saturation, std::vector<double> norm_b,
                      std::vector<double> weights) {
    const size_t field_n = fields.size();
    require_same_document_count(fields);
    // Short parameter lists are filled up and long ones cut, so both end with one value per field:
    // b given as 0.5 for two fields becomes 0.5, 0.75.
    norm_b.resize(field_n, 0.75);
    weights.resize(field_n, 1.0);
    k = saturation;
    b = norm_b;
    w = weights;

    // A rebuild starts from empty tables; only the document count survives a corpus without fields.
    const size_t kept_doc_n = doc_n;
    clear_tables();
    doc_n = kept_doc_n;
    field_dl.clear();
    field_avgdl.clear();
    total_df.clear();
    field_df.clear();
    field_freq.clear();
    for (const TokenizedCorpus* field : fields) {
        Statistics s = count_statistics(*field);
        doc_n = s.doc_n;
        field_dl.push_back(std::move(s.dl));
        field_avgdl.push_back(s.avgdl);
        // Adds 1 per field, whatever the number of documents: a term found in two fields ends at
        // 2.0.
        s.df.for_each([&](uint32_t id, double) { total_df.at_or_insert(id, 0.0) += 1.0; });
        field_df.push_back(std::move(s.df));
        field_freq.push_back(std::move(s.freq));
    }
    adopt_pending_shard();
    // Needs the field tables filled above. The lists can be moved from here because b and w
    // already hold copies.
    set_tf(field_n, saturation, std::move(norm_b), std::move(weights));
    set_idf();
    size_t postings = 0;
    for (const SharedFreqTable& field : field_freq) {
        postings += field->posting_count();
    }
    release_freed_memory(postings * 8);
}

void BM25F::require_fields_cover(size_t field_n, const std::vector<double>& norm_b,
                                 const std::vector<double>& weights) const {
    // The four tables are indexed by the same field number, so the shortest one decides how many
    // fields can be used.
    const size_t stored =
        std::min({field_dl.size(), field_avgdl.size(), field_df.size(), field_freq.size()});
    if (field_n > stored) {
        throw std::invalid_argument("field_n is " + count_text(field_n) + " but the model holds " +
                                    count_text(stored) + " fields");
    }
    if (norm_b.size() < field_n || weights.size() < field_n) {
        throw std::invalid_argument("b and w need a value for each of the " + count_text(field_n) +
                                    " fields; b holds " + count_text(norm_b.size()) + ", w holds " +
                                    count_text(weights.size()));
    }
    for (size_t i = 0; i < field_n; ++i) {
        // set_tf reads the field's length for every document below doc_n, so a shorter field is
        // refused before anything is computed.
        const size_t listed = std::min(field_dl[i].size(), field_freq[i]->doc_count());
        if (listed < doc_n) {
            throw std::length_error("field " + count_text(i) + " lists " + count_text(listed) +
                                    " documents but doc_n is " + count_text(doc_n));
        }
    }
    // Only vectors that are too short are refused; set_tf handles longer ones through its dense
    // path.
    tf.for_each_key([&](uint32_t id) {
        if (tf.view(id).length < doc_n) {
            throw std::length_error("tf['" + std::string(vocab.term(id)) + "'] holds " +
                                    count_text(tf.view(id).length) + " entries but doc_n is " +
                                    count_text(doc_n));
        }
    });
}

// Works in two stages. Documents are first grouped into classes within which a term absent from
// all its fields gets one common weight; then each term needs one value per class plus entries for
// the documents that list it. The cost per term follows its postings and the number of classes,
// not the number of documents, except on the dense path.
void BM25F::set_tf(size_t field_n, double saturation, std::vector<double> norm_b, std::vector<double> weights) {
    require_fields_cover(field_n, norm_b, weights);
    const size_t docs = doc_n;
    // Refers to tf itself, which stays untouched until the finished table replaces it at the end;
    // a throw before that leaves the old weights in place.
    const WeightTable& old = tf;

    // Field i's share of a term's sum in document d, for t: 0.0 when absent, else the presence 1.0
    // or (with counts) the count in that field.
    const auto contribution = [&](size_t i, size_t d, double t) {
        const auto length = static_cast<double>(field_dl[i][d]);
        // With t 1, weight 3, b 0.75 and a length twice avgdl_of(i), this is 3 / (1.5 + 0.25) =
        // 1.714; saturate then makes it 1.333 for a saturation of 1.5.
        return (t * weights[i]) / ((length * norm_b[i]) / avgdl_of(i) + (1.0 - norm_b[i]));
    };
    const auto saturate = [saturation](double x) { return ((saturation + 1.0) * x) / (saturation + x); };
    // t of posting j of term `id` in field i: its count there with counts, else the presence 1.0.
    const auto present_t = [&](size_t i, uint32_t id, size_t j) {
        return counts ? static_cast<double>(field_freq[i]->count_of(id, j)) : 1.0;
    };

    // A term's new weight where it is absent from every field is a function of the document's
    // old weight (its class in the old table) and of the bits of each field's absent contribution
    // 0·w / denominator (a signed zero or NaN). Documents that agree on all of these share a class.
    std::vector<uint64_t> keys(docs);
    for (size_t d = 0; d < docs; ++d) {
        keys[d] = old.classes().of(d);
    }
    std::vector<uint64_t> absent_bits(docs);
    std::unordered_map<uint64_t, uint64_t> codes;
    std::unordered_map<uint64_t, uint64_t> refined;
    for (size_t i = 0; i < field_n; ++i) {
        for (size_t d = 0; d < docs; ++d) {
            // Compared as bits because == would join 0.0 with -0.0 and would never match a NaN
            // with itself.
            absent_bits[d] = std::bit_cast<uint64_t>(contribution(i, d, 0.0));
        }
        if (std::all_of(absent_bits.begin(), absent_bits.end(), [&](uint64_t x) { return x == absent_bits[0]; })) {
            continue;  // the same in every document: refines nothing
        }
        codes.clear();
        refined.clear();
        for (size_t d = 0; d < docs; ++d) {
            // emplace leaves a known key's number alone and gives a new key the next one, so the
            // bit patterns A, B, A get the codes 0, 1, 0. The pairs of key and code are renumbered
            // the same way, which keeps the keys small enough to be shifted again for the next
            // field.
            const uint64_t code = codes.emplace(absent_bits[d], codes.size()).first->second;
            // Both parts are below 2^32: a class id and a code never exceed the document count.
            keys[d] = refined.emplace((keys[d] << 32) | code, refined.size()).first->second;
        }
    }
    const DocClasses classes = DocClasses::from_keys(keys);
    const size_t class_n = classes.count();
    std::vector<size_t> representative(class_n);
    std::vector<uint32_t> old_class(class_n, 0);
    // Row c holds class c's share for each field. One representative document is enough, as the
    // classes were split wherever a field's absent contribution differs.
    std::vector<double> absent_share(class_n * field_n, 0.0);
    for (size_t c = 0; c < class_n; ++c) {
        representative[c] = classes.representative(c, docs);
        if (representative[c] == docs) {
            continue;  // no documents
        }
        old_class[c] = old.classes().of(representative[c]);
        for (size_t i = 0; i < field_n; ++i) {
            absent_share[c * field_n + i] = contribution(i, representative[c], 0.0);
        }
    }

    // The old table may hold ids beyond the vocabulary, and their weights have to be carried over
    // too.
    const size_t id_bound = std::max(vocab.size(), old.id_bound());
    WeightTableBuilder builder(classes, id_bound);
    std::vector<size_t> term_fields;
    std::vector<Cursor> cursors;
    std::vector<double> absent(class_n);
    std::vector<uint32_t> entry_docs;
    std::vector<double> entry_weights;
    for (uint32_t id = 0; id < id_bound; ++id) {
        check_interrupt();
        const bool has_old = old.contains(id);
        term_fields.clear();
        for (size_t i = 0; i < field_n; ++i) {
            if (field_holds(i, id)) {
                term_fields.push_back(i);
            }
        }
        if (!has_old && term_fields.empty()) {
            continue;
        }
        const WeightTable::TermView before = has_old ? old.view(id) : WeightTable::TermView{};

        if (has_old && before.length != docs) {
            // A vector longer than doc_n (written through the tf property): only its first doc_n
            // weights take part, so work on it densely.
            std::vector<double> values = old.dense(id);
            for (size_t i : term_fields) {
                Cursor present{field_freq[i]->docs_below(id, docs)};
                // Every document below docs gets a share from each of the term's fields, with t
                // 0.0 where the field does not list it. values[d] is in range because
                // require_fields_cover refused shorter vectors.
                for (size_t d = 0; d < docs; ++d) {
                    const size_t j = present.at;
                    const double t = present.take(static_cast<uint32_t>(d)) ? present_t(i, id, j) : 0.0;
                    values[d] += contribution(i, d, t);
                }
            }
            for (size_t d = 0; d < docs; ++d) {
                values[d] = saturate(values[d]);
            }
            builder.add_dense(id, values);
            continue;
        }

        // Later fields add onto the sum; without an old vector the first field's share is the
        // sum itself (0.0 + x would turn -0.0 into 0.0).
        for (size_t c = 0; c < class_n; ++c) {
            // A filler for a class without documents, which has no representative to compute from.
            if (representative[c] == docs) {
                absent[c] = 0.0;
                continue;
            }
            double x = has_old ? before.absent[old_class[c]] : 0.0;
            bool started = has_old;
            for (size_t i : term_fields) {
                const double share = absent_share[c * field_n + i];
                x = started ? x + share : share;
                started = true;
            }
            // Saturation applies to the sum over the fields, not to each share, so it has to wait
            // until every field is added.
            absent[c] = saturate(x);
        }

        // Entries: every document listed for the term in the old table or in one of its fields.
        cursors.clear();
        // Pushed even when there is no old vector and the list is empty, so that the cursor of
        // term_fields[f] is at f + 1 in every case.
        cursors.push_back(Cursor{before.docs});
        for (size_t i : term_fields) {
            // Cut off at docs, since contribution() looks up the length of each document the
            // cursor yields.
            cursors.push_back(Cursor{field_freq[i]->docs_below(id, docs)});
        }
        entry_docs.clear();
        entry_weights.clear();
        // Merges the lists: each round takes the smallest document at any cursor and steps past it
        // wherever it is listed. The lists 1, 4 and 4, 7 yield 1, 4, 7, with document 4 handled
        // once.
        for (;;) {
            uint32_t d = UINT32_MAX;
            bool any = false;
            for (const Cursor& cur : cursors) {
                if (!cur.done()) {
                    d = any ? std::min(d, cur.head()) : cur.head();
                    any = true;
                }
            }
            if (!any) {
                break;
            }
            double x = 0.0;
            bool started = has_old;
            if (has_old) {
                const size_t j = cursors[0].at;
                // A document the old table does not list still has an old weight, the absent value
                // of its class in the old table.
                x = cursors[0].take(d) ? before.weight(j) : before.absent[old.classes().of(d)];
            }
            // Fields that do not list d take part with t 0.0, and in the same order as for the
            // absent values. Every cursor standing at d moves on here, which is what brings the
            // merge to its end.
            for (size_t f = 0; f < term_fields.size(); ++f) {
                const size_t i = term_fields[f];
                const size_t j = cursors[f + 1].at;
                const double share = contribution(i, d, cursors[f + 1].take(d) ? present_t(i, id, j) : 0.0);
                x = started ? x + share : share;
                started = true;
            }
            entry_docs.push_back(d);
            entry_weights.push_back(saturate(x));
        }
        // The merge produced the documents ascending and without repeats, as the builder requires.
        builder.add(id, docs, absent, entry_docs, entry_weights);
    }
    tf = std::move(builder).finish();
}

void BM25F::set_idf() {
    // count is a number of fields, not of documents. With idf_doc_n() at 99 and a term held by 2
    // fields, idf is ln 100 - ln 2.5 = 3.69.
    const double log_docs = std::log(static_cast<double>(idf_doc_n() + 1));
    (whole_corpus ? whole_corpus->df : total_df).for_each([&](uint32_t id, double count) { idf.set(id, log_docs - std::log(count + 0.5)); });
}

std::vector<std::vector<uint32_t>> BM25F::get_topk_records(const TokenizedCorpus& queries, size_t record_count,
                                                           size_t n) const {
    if (n > doc_n) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
    // The result holds document indices, and any index below doc_n may appear in it, so a shorter
    // record list could be indexed past its end.
    if (record_count < doc_n) {
        throw std::out_of_range("docs holds " + count_text(record_count) + " records but doc_n is " +
                                count_text(doc_n));
    }
    return get_topk_indices(queries, n);
}

void BM25F::set_default_parameters(size_t field_n) {
    // As a build with the default arguments (k 1.5, b [0.75, 0.75], w [3.0, 1.0]) sizes them.
    k = 1.5;
    b = {0.75, 0.75};
    w = {3.0, 1.0};
    // For one field this leaves w as 3.0, for three it gives 3.0, 1.0, 1.0.
    b.resize(field_n, 0.75);
    w.resize(field_n, 1.0);
}

void BM25F::copy_parameters(const Base& from) {
    // The cast is unchecked: `from` has to be a BM25F.
    const auto& other = static_cast<const BM25F&>(from);
    k = other.k;
    b = other.b;
    w = other.w;
}

// Does the counting part of set_model for a changed document list, taking the old postings from
// `before`. It appends to the field tables and adds to total_df, so these must be empty in this
// model when it is called.
void BM25F::splice_statistics(const Base& before_base, const DocumentSplice& splice,
                              std::span<const TokenizedCorpus* const> added) {
    const auto& before = static_cast<const BM25F&>(before_base);
    // A model without fields and documents takes its fields from the first documents added.
    const size_t field_n = before.field_freq.empty() && before.doc_n == 0 ? added.size() : before.field_freq.size();
    if (added.size() != field_n) {
        throw std::invalid_argument("this model has " + count_text(field_n) + " fields, the documents given " +
                                    count_text(added.size()));
    }
    require_same_document_count(added);
    if (before.field_dl.size() < field_n && !before.field_freq.empty()) {
        throw std::length_error("field_dl holds " + count_text(before.field_dl.size()) + " fields but the model " +
                                count_text(field_n));
    }
    // Stands in for the old postings of a field that `before` does not have, so that the first
    // documents go through the same splice.
    const FreqTable no_postings;
    for (size_t f = 0; f < field_n; ++f) {
        const bool had = f < before.field_freq.size();
        const std::span<const uint32_t> old_dl = had ? std::span<const uint32_t>(before.field_dl[f]) : std::span<const uint32_t>{};
        SplicedField field = splice_field(old_dl, had ? *before.field_freq[f] : no_postings, splice, *added[f]);
        field_dl.push_back(std::move(field.dl));
        field_avgdl.push_back(field.avgdl);
        field.df.for_each([&](uint32_t id, double) { total_df.at_or_insert(id, 0.0) += 1.0; });
        field_df.push_back(std::move(field.df));
        field_freq.push_back(std::move(field.freq));
    }
    // Must be set before refresh_weights, because set_tf takes its number of documents from doc_n.
    doc_n = splice.after();
}

// Needs k, b and w in place, with b and w holding a value per field, or require_fields_cover
// throws. Weights still in tf would be added into the new ones.
void BM25F::refresh_weights() {
    set_tf(field_freq.size(), k, b, w);
    set_idf();
}

}  // namespace tarnwick
