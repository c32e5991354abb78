#pragma once

#include <sys/types.h>

// The index file: a model in a native binary form (docs/index-format.md). A fixed header, a
// table of sections, then one 64-byte aligned section per stored field (Model::stored_fields(),
// plus `counts`) and one for the vocabulary. Every section is a list of little-endian raw arrays
// ("parts"), so that a reader can use them where they lie.
//
// Loading validates the header, every checksum and every structural rule before anything built
// from the file depends on it, and throws std::invalid_argument naming the section at fault. OS
// failures throw std::system_error carrying errno.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/Base.h"
#include "model/Fields.h"

namespace tarnwick {

// Whether `head` (a file's first bytes) starts as an index file does: for a loader of another
// kind of file, to point at load_index.
bool starts_like_index_file(std::string_view head);

namespace index_file {

// The process's file-creation mask (umask), read without changing it where /proc allows.
mode_t creation_mask();

// Version 2 added the vocabulary's lookup table; version 3 stores every per-term table dense by
// id, so that a mapped load uses it where it lies; version 4 packs the postings in blocks of
// document gaps and counts; version 5 leaves out the weights of a count-weighted table that
// follow from the counts (CountWeightRule), computed again at load. Versions 1 to 4 still load;
// a file that leaves nothing out is written as version 4.
inline constexpr uint32_t kVersion = 5;
inline constexpr uint32_t kPlainVersion = 4;

// What a section holds; a reader refuses a section of another kind than its field's.
enum class Kind : uint32_t {
    F64 = 1,
    U32 = 2,
    Count = 3,
    Bool = 4,
    F64s = 5,
    U32s = 6,
    U32Lists = 7,
    TermF64 = 8,
    TermF64List = 9,
    Freq = 10,
    FreqList = 11,
    Weights = 12,
    Vocab = 13,
    VocabSlots = 14,
    WholeCorpus = 15,
    Analyzer = 16,
};

template <class T> struct KindOf;
template <> struct KindOf<double> { static constexpr Kind value = Kind::F64; };
template <> struct KindOf<uint32_t> { static constexpr Kind value = Kind::U32; };
template <> struct KindOf<size_t> { static constexpr Kind value = Kind::Count; };
template <> struct KindOf<bool> { static constexpr Kind value = Kind::Bool; };
template <> struct KindOf<std::vector<double>> { static constexpr Kind value = Kind::F64s; };
template <> struct KindOf<std::vector<uint32_t>> { static constexpr Kind value = Kind::U32s; };
template <> struct KindOf<StoredArray<uint32_t>> { static constexpr Kind value = Kind::U32s; };
template <> struct KindOf<std::vector<std::vector<uint32_t>>> { static constexpr Kind value = Kind::U32Lists; };
template <> struct KindOf<TermMap<double>> { static constexpr Kind value = Kind::TermF64; };
template <> struct KindOf<std::vector<TermMap<double>>> { static constexpr Kind value = Kind::TermF64List; };
template <> struct KindOf<SharedFreqTable> { static constexpr Kind value = Kind::Freq; };
template <> struct KindOf<std::vector<SharedFreqTable>> { static constexpr Kind value = Kind::FreqList; };
template <> struct KindOf<WeightTable> { static constexpr Kind value = Kind::Weights; };

// A damaged or foreign file, with the section at fault in the message.
class FormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One array of a section: bytes of the model's own (borrowed, valid while the model lives) or
// bytes made for the file.
struct Part {
    std::vector<uint8_t> owned;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
};

// A section to write. The same FreqTable met twice (a shared-mode weight table over `freq`) is
// written once; `tables` records those already written, in order.
struct SectionOut {
    std::string name;
    Kind kind;
    std::vector<Part> parts;
};

struct WriteContext {
    std::vector<const FreqTable*> tables;
    // Set while the weight table whose override weights follow from this rule is encoded: they
    // are left out, the rule's parameters stored instead.
    const CountWeightRule* count_rule = nullptr;
    // The lowest version that holds every section written so far.
    uint32_t version = kPlainVersion;
};

void encode(SectionOut& out, WriteContext& ctx, double v);
void encode(SectionOut& out, WriteContext& ctx, uint32_t v);
void encode(SectionOut& out, WriteContext& ctx, size_t v);
void encode(SectionOut& out, WriteContext& ctx, bool v);
void encode(SectionOut& out, WriteContext& ctx, const std::vector<double>& v);
void encode(SectionOut& out, WriteContext& ctx, const std::vector<uint32_t>& v);
void encode(SectionOut& out, WriteContext& ctx, const StoredArray<uint32_t>& v);
void encode(SectionOut& out, WriteContext& ctx, const std::vector<std::vector<uint32_t>>& v);
void encode(SectionOut& out, WriteContext& ctx, const TermMap<double>& v);
void encode(SectionOut& out, WriteContext& ctx, const std::vector<TermMap<double>>& v);
void encode(SectionOut& out, WriteContext& ctx, const SharedFreqTable& v);
void encode(SectionOut& out, WriteContext& ctx, const std::vector<SharedFreqTable>& v);
void encode(SectionOut& out, WriteContext& ctx, const WeightTable& v);
void encode_vocabulary(SectionOut& out, const Vocabulary& v);
void encode_vocabulary_slots(SectionOut& out, const Vocabulary& v);
void encode_u64(SectionOut& out, uint64_t v);
// A shard's figures of the whole corpus (WholeCorpusSection.cpp).
void encode(SectionOut& out, WriteContext& ctx, const Base::WholeCorpus& v);

// Writes the file atomically: a 0600 temporary file beside the target, fsync'd, given the
// target's mode (or 0666 & ~umask), renamed over it. On failure the target is untouched and the
// temporary file removed.
void write_file(const std::string& path, std::string_view class_name, const std::vector<SectionOut>& sections,
                uint32_t version);

// The bytes of a file, read into memory or mapped read-only.
class FileBytes {
public:
    static std::shared_ptr<const FileBytes> open(const std::string& path, bool map);
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    // Gives the whole pages of `spent`, bytes of a file read into memory that no table reads any
    // more, back to the system (they would read as zeros). Nothing for a mapped file, whose
    // pages are the page cache's.
    void release(std::span<const uint8_t> spent) const;

private:
    FileBytes() = default;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    uint8_t* buffer_ = nullptr;   // a file read into memory: an anonymous mapping of buffer_bytes_
    size_t buffer_bytes_ = 0;
};

// A section's parts, read in order. Every accessor checks sizes against the section first.
class PartReader {
public:
    PartReader(std::string name, std::span<const uint8_t> section);
    template <class T>
    std::vector<T> array();
    // The next part used where it lies, kept alive by `owner` (the file's bytes).
    template <class T>
    StoredArray<T> in_place(const std::shared_ptr<const void>& owner);
    uint64_t u64();
    std::span<const uint8_t> raw() { return take(1); }
    size_t parts_left() const { return count_ - next_; }
    // Throws unless every part was read.
    void finish() const;
    [[noreturn]] void fail(const std::string& what) const;
    const std::string& name() const { return name_; }

private:
    std::span<const uint8_t> take(size_t element_size);

    std::string name_;
    std::span<const uint8_t> section_;
    size_t count_ = 0;
    size_t next_ = 0;
};

struct ReadContext {
    size_t vocab_size = 0;
    std::vector<SharedFreqTable> tables;
    // The file's bytes, which the tables' bulk arrays use in place.
    std::shared_ptr<const void> owner;
    // Per-list checks of those arrays postponed to each list's first use (a mapped load).
    bool defer_list_checks = false;
    uint32_t version = kVersion;
    // Parts released once the load is done (a full load's packed postings, all decoded).
    std::vector<std::span<const uint8_t>> spent;
    // The parameters of the rule the weight table's override weights follow from (mode 3).
    std::vector<double> count_rule_parameters;
};

void decode(PartReader& in, ReadContext& ctx, double& v);
void decode(PartReader& in, ReadContext& ctx, uint32_t& v);
void decode(PartReader& in, ReadContext& ctx, size_t& v);
void decode(PartReader& in, ReadContext& ctx, bool& v);
void decode(PartReader& in, ReadContext& ctx, std::vector<double>& v);
void decode(PartReader& in, ReadContext& ctx, std::vector<uint32_t>& v);
void decode(PartReader& in, ReadContext& ctx, StoredArray<uint32_t>& v);
void decode(PartReader& in, ReadContext& ctx, std::vector<std::vector<uint32_t>>& v);
void decode(PartReader& in, ReadContext& ctx, TermMap<double>& v);
void decode(PartReader& in, ReadContext& ctx, std::vector<TermMap<double>>& v);
void decode(PartReader& in, ReadContext& ctx, SharedFreqTable& v);
void decode(PartReader& in, ReadContext& ctx, std::vector<SharedFreqTable>& v);
void decode(PartReader& in, ReadContext& ctx, WeightTable& v);
// `slots`: the section of the vocabulary's lookup table (null in a version 1 file).
Vocabulary decode_vocabulary(PartReader& in, PartReader* slots, const ReadContext& ctx);
// Checks every value on its own (counts, lengths, term ids); require_whole_corpus_fits checks
// the figures against the shard that holds them.
void decode(PartReader& in, ReadContext& ctx, Base::WholeCorpus& v);
// The configuration of a model's text analyzer (AnalyzerSection.cpp).
void encode(SectionOut& out, const AnalyzerConfig& v);
AnalyzerConfig decode_analyzer(PartReader& in);
// Throws std::invalid_argument when `whole` cannot describe a corpus of which a model of
// `doc_n` documents and `field_n` counted fields (0: a single-field model) is a part.
void require_whole_corpus_fits(const Base::WholeCorpus& whole, size_t doc_n, size_t field_n);

// Whether a section's arrays are used in place in a file of `version` (postings and weight tables;
// from version 3 also the per-term tables, the vocabulary and the document lengths): what a
// mapped load leaves unread until queries touch it.
bool is_used_in_place(Kind kind, uint32_t version);

// A checked file: header, section table and section checksums verified, the class matched
// against `class_name`. With `bulk_checksums` false the checksums of sections used in place are
// skipped (a mapped load, which does not read them; structural checks still guard every access).
class CheckedFile {
public:
    CheckedFile(std::span<const uint8_t> file, std::string_view class_name, bool bulk_checksums = true);
    // The section `name`, which must exist and be of `kind`.
    PartReader section(std::string_view name, Kind kind) const;
    bool has(std::string_view name) const;
    uint32_t version() const { return version_; }

private:
    uint32_t version_ = 0;
    struct Entry {
        std::string name;
        Kind kind;
        std::span<const uint8_t> bytes;
    };
    std::vector<Entry> entries_;
};

// Runs `decode` on section `name`, turning a broken rule found below (std::invalid_argument from
// a from_parts constructor) into a FormatError naming the section.
template <class Decode>
void read_section(const CheckedFile& file, std::string_view name, Kind kind, Decode&& decode_parts) {
    PartReader in = file.section(name, kind);
    try {
        decode_parts(in);
    } catch (const FormatError&) {
        throw;
    } catch (const std::invalid_argument& e) {
        in.fail(e.what());
    }
    in.finish();
}

}  // namespace index_file

// Base's fields, the whole state of a plain Base.
inline auto base_index_fields() {
    return std::tuple{stored("dl", &Base::dl),       stored("avgdl", &Base::avgdl), stored("doc_n", &Base::doc_n),
                      stored("freq", &Base::freq),   stored("df", &Base::df),       stored("tf", &Base::tf),
                      stored("idf", &Base::idf),     stored("counts", &Base::counts)};
}

// Calls f(field) for every field an index file holds for Model: its stored fields in their
// order, then the Base fields they leave out (TFIDF's avgdl, BM25F's Base statistics, the counts
// switch), so that a load restores the whole state.
template <class Model, class F>
void for_each_index_field(F&& f) {
    std::vector<std::string_view> names;
    if constexpr (requires { Model::stored_fields(); }) {
        std::apply([&](const auto&... field) { ((names.push_back(field.name), f(field)), ...); }, Model::stored_fields());
    }
    const auto extra = [&](const auto& field) {
        for (std::string_view name : names) {
            if (name == field.name) {
                return;
            }
        }
        f(field);
    };
    std::apply([&](const auto&... field) { (extra(field), ...); }, base_index_fields());
}

// The number of fields whose figures a model counts apart (BM25F), 0 for a single-field model.
template <class Model>
size_t counted_field_n(const Model& model) {
    if constexpr (requires { model.field_dl; }) {
        return model.field_dl.size();
    } else {
        return 0;
    }
}

// Documents a file may declare beyond those its document lengths stand for: a hostile count
// can then cost at most this many empty documents when a property is read.
inline constexpr size_t kDocumentsWithoutLengths = size_t{1} << 16;

// The most documents the counts in a loaded file may declare: as many as the longest list of
// document lengths it holds (4 bytes each, so bounded by the file's size), or a small allowance
// for models whose lengths were cleared or never set.
template <class Model>
size_t declared_document_limit(const Model& model) {
    size_t lengths = model.dl.size();
    if constexpr (requires { model.field_dl; }) {
        for (const auto& field : model.field_dl) {
            lengths = std::max(lengths, field.size());
        }
    }
    return std::max(lengths, kDocumentsWithoutLengths);
}

// A document count of `model` past `limit`: the section it is stored in and the count.
struct DocumentCountPast {
    std::string_view section;
    size_t declared = 0;
};

// The first of doc_n, the postings' and the field postings' document counts that passes `limit`.
template <class Model>
std::optional<DocumentCountPast> document_count_past(const Model& model, size_t limit) {
    if (model.doc_n > limit) {
        return DocumentCountPast{"doc_n", model.doc_n};
    }
    if (model.freq && model.freq->doc_count() > limit) {
        return DocumentCountPast{"freq", model.freq->doc_count()};
    }
    if constexpr (requires { model.field_freq; }) {
        for (const SharedFreqTable& table : model.field_freq) {
            if (table && table->doc_count() > limit) {
                return DocumentCountPast{"field_freq", table->doc_count()};
            }
        }
    }
    return std::nullopt;
}

// Throws index_file::FormatError, naming the section, when a document count or a weight vector
// length of the loaded `model` passes declared_document_limit: so that no later read (a
// property, a query's scores) allocates per document more than the file stands for.
template <class Model>
void require_declared_documents_fit(Model& model) {
    const size_t limit = declared_document_limit(model);
    if (const auto past = document_count_past(model, limit)) {
        throw index_file::FormatError("index file section '" + std::string(past->section) + "': " +
                                      std::to_string(past->declared) + " documents declared, more than the " +
                                      std::to_string(limit) + " its document lengths allow");
    }
    try {
        model.tf.limit_lengths(limit);
    } catch (const std::invalid_argument& e) {
        throw index_file::FormatError(std::string("index file section 'tf': ") + e.what());
    }
}

// Throws std::invalid_argument when load_index would refuse the file of `model` for one of its
// counts (require_declared_documents_fit): property writes can leave, say, `tf` vectors longer
// than the document lengths stand for, and such a file could never be loaded again.
template <class Model>
void require_loadable_document_counts(const Model& model) {
    const size_t limit = declared_document_limit(model);
    std::optional<DocumentCountPast> past = document_count_past(model, limit);
    if (!past && model.tf.longest_length() > limit) {
        past = DocumentCountPast{"tf", model.tf.longest_length()};
    }
    if (past) {
        throw std::invalid_argument("save_index: the model's " + std::string(past->section) + " counts " +
                                    std::to_string(past->declared) + " documents, more than the " +
                                    std::to_string(limit) + " its document lengths allow, so load_index would " +
                                    "refuse the file: make doc_n, freq and tf agree with the document lengths (dl) first");
    }
}

template <class Model>
void save_index(const Model& model, const std::string& path) {
    using namespace index_file;
    require_loadable_document_counts(model);
    std::vector<SectionOut> sections;
    WriteContext ctx;
    sections.push_back({"vocab", Kind::Vocab, {}});
    encode_vocabulary(sections.back(), model.vocab);
    sections.push_back({"vocab_slots", Kind::VocabSlots, {}});
    encode_vocabulary_slots(sections.back(), model.vocab);
    // Count weights that follow from the model's parameters are left out (version 5).
    std::optional<CountWeightRule> rule;
    if (model.tf.has_overrides()) {
        rule = model.count_weight_rule();
        if (rule && (!model.tf.uniform_key_marks() || !model.tf.follows(*rule))) {
            rule.reset();
        }
    }
    for_each_index_field<Model>([&](const auto& field) {
        using Type = typename std::decay_t<decltype(field)>::Type;
        sections.push_back({std::string(field.name), KindOf<Type>::value, {}});
        if constexpr (std::is_same_v<Type, WeightTable>) {
            ctx.count_rule = &(model.*field.member) == &model.tf && rule ? &*rule : nullptr;
        }
        encode(sections.back(), ctx, model.*field.member);
        ctx.count_rule = nullptr;
    });
    if (model.whole_corpus) {
        sections.push_back({"whole_corpus", Kind::WholeCorpus, {}});
        encode(sections.back(), ctx, *model.whole_corpus);
    }
    if (model.analyzer) {
        sections.push_back({"analyzer", Kind::Analyzer, {}});
        encode(sections.back(), model.analyzer->config());
    }
    write_file(path, Model::class_name, sections, ctx.version);
}

// Gives the loaded model's weight table, whose override weights the file left out, the model's
// rule for them with the parameters the file stored. Throws index_file::FormatError naming `tf`
// when the class has no such rule, the parameters are not the rule's or the document lengths
// do not cover the postings.
template <class Model>
void follow_stored_count_rule(Model& model, std::vector<double> parameters) {
    const auto refuse = [](const std::string& what) {
        throw index_file::FormatError("index file section 'tf': " + what);
    };
    std::optional<CountWeightRule> rule = model.count_weight_rule();
    if (!rule) {
        refuse(std::string("override weights left out, which a ") + std::string(Model::class_name) +
               " cannot compute");
    }
    if (parameters.size() != rule->parameters.size()) {
        refuse(std::to_string(parameters.size()) + " parameters for override weights, the rule takes " +
               std::to_string(rule->parameters.size()));
    }
    rule->parameters = std::move(parameters);
    try {
        model.tf.follow_count_rule(std::move(*rule));
    } catch (const index_file::FormatError&) {
        throw;
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    }
}

// A new model from the file at `path`. The postings and weight arrays are used where they lie in
// the file's bytes, which the model's tables keep alive: a buffer read whole and checked whole
// (`map` false), or a read-only private mapping (`map` true) of which only the header, the
// section table and the per-term tables are read here, every list being checked on first use.
template <class Model>
Model load_index(const std::string& path, bool map) {
    using namespace index_file;
    const std::shared_ptr<const FileBytes> file = FileBytes::open(path, map);
    const CheckedFile checked(file->bytes(), Model::class_name, !map);
    Model model;
    ReadContext ctx;
    ctx.owner = file;
    ctx.defer_list_checks = map;
    ctx.version = checked.version();
    std::optional<PartReader> slots;
    if (ctx.version >= 2) {
        slots.emplace(checked.section("vocab_slots", Kind::VocabSlots));
    }
    read_section(checked, "vocab", Kind::Vocab,
                 [&](PartReader& in) { model.vocab = decode_vocabulary(in, slots ? &*slots : nullptr, ctx); });
    if (slots) {
        slots->finish();
    }
    ctx.vocab_size = model.vocab.size();
    for_each_index_field<Model>([&](const auto& field) {
        read_section(checked, field.name, KindOf<typename std::decay_t<decltype(field)>::Type>::value,
                     [&](PartReader& in) { decode(in, ctx, model.*field.member); });
    });
    require_declared_documents_fit(model);
    if (model.tf.awaits_count_rule()) {
        follow_stored_count_rule(model, std::move(ctx.count_rule_parameters));
    }
    // Only a shard has this section; files of ordinary models, and older files, lack it.
    if (checked.has("whole_corpus")) {
        read_section(checked, "whole_corpus", Kind::WholeCorpus, [&](PartReader& in) {
            Base::WholeCorpus whole;
            decode(in, ctx, whole);
            require_whole_corpus_fits(whole, model.doc_n, counted_field_n(model));
            model.whole_corpus = std::move(whole);
        });
    }
    // Only a model built from raw text has this section; a reader that does not know it skips it.
    if (checked.has("analyzer")) {
        read_section(checked, "analyzer", Kind::Analyzer, [&](PartReader& in) {
            model.analyzer = std::make_shared<TextAnalyzer>(decode_analyzer(in), true);
        });
    }
    for (const std::span<const uint8_t> spent : ctx.spent) {
        file->release(spent);
    }
    return model;
}

}  // namespace tarnwick
