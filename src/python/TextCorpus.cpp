#include "python/TextCorpus.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "index/Memory.h"
#include "index/Parallel.h"
#include "python/Access.h"
#include "python/Arguments.h"
#include "python/TokenSnapshot.h"
#include "text/WordTable.h"

namespace tarnwick {

namespace {

// Documents per unit of parallel work: large enough to amortise a worker's hand-over, small
// enough to balance uneven documents.
constexpr size_t kBlockDocs = AnalyzedCorpus::kBlockDocs;

}  // namespace

// Records where each string's characters lie instead of copying them. The pointers stay valid
// because a str is immutable and items_ keeps a reference to each one, so workers can read them
// without the GIL.
TextSnapshot::TextSnapshot(py::handle src, const char* item_name, bool one_text) {
    if (one_text && PyUnicode_Check(src.ptr())) {
        // A lone str is wrapped as a tuple of one, so that it counts as one text and the loop
        // below needs no special case.
        items_ = py::make_tuple(py::reinterpret_borrow<py::object>(src));
    } else {
        items_ = sequence_items(src, "a sequence of str");
    }
    texts_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        PyObject* item = items_[i].ptr();
        if (!PyUnicode_Check(item)) {
            throw ArgumentFault(std::string(item_name) + " " + std::to_string(i) + ": expected str, got " + type_name(item));
        }
        // The length is in characters, not bytes; split_text uses the kind to choose the character
        // width.
        texts_.push_back({PyUnicode_DATA(item), static_cast<size_t>(PyUnicode_GET_LENGTH(item)), static_cast<int>(PyUnicode_KIND(item))});
    }
}

void AnalyzedCorpus::tokens(size_t doc, std::vector<std::string_view>& out) const {
    out.resize(length(doc));
    for (size_t j = 0; j < out.size(); ++j) {
        out[j] = terms_.term(id(doc, j));
    }
}

bool AnalyzedCorpus::identities(size_t doc, std::vector<const void*>& out) const {
    // A term id is the identity: equal ids are equal terms.
    out.resize(length(doc));
    for (size_t j = 0; j < out.size(); ++j) {
        out[j] = reinterpret_cast<const void*>(static_cast<uintptr_t>(id(doc, j)) + 1);
    }
    return true;
}

namespace {

// One block of documents: their words as ids of the worker's table, then as final ids.
struct Block {
    // The ids mean nothing without this number until the second pass: two workers can give the
    // same id to different words.
    unsigned worker = 0;
    // The documents' ids lie end to end here; lengths tells where one document stops and the next
    // begins.
    std::vector<uint32_t> ids;
    std::vector<uint32_t> lengths;
};

void split_text(const TextAnalyzer& analyzer, const TextSnapshot::Text& text, WordCollector& sink) {
    switch (text.kind) {
        case 1:
            analyzer.split(static_cast<const uint8_t*>(text.data), text.length, sink);
            break;
        case 2:
            analyzer.split(static_cast<const uint16_t*>(text.data), text.length, sink);
            break;
        default:
            analyzer.split(static_cast<const uint32_t*>(text.data), text.length, sink);
            break;
    }
    sink.flush();
}

// The global word table: every worker's words merged, and what each becomes.
struct GlobalWords {
    WordTable words;
    std::vector<uint8_t> is_run;
    std::vector<std::vector<uint32_t>> local_to_global;   // per worker
    // What each global word becomes: final term ids expand[starts[w] .. starts[w + 1]).
    std::vector<uint32_t> starts;
    // Example: if word 0 becomes one term and word 1 becomes two, starts is 0, 1, 3 and word 1
    // owns expand[1] and expand[2]. A word that becomes nothing has two equal starts.
    std::vector<uint32_t> expand;

    // `word` with WordTable::kPadding readable bytes after it.
    uint32_t intern(std::string_view word, uint64_t word_hash, bool run) {
        const uint32_t id = words.intern(word, word_hash).first;
        if (id >= is_run.size()) {
            is_run.push_back(run ? 1 : 0);
        }
        return id;
    }
};

// The first worker's table becomes the global one, its ids unchanged; the other workers' words
// join it (looked up in batches, their slots fetched first).
void merge_words(std::vector<std::unique_ptr<WordCollector>>& workers, GlobalWords& table) {
    constexpr uint32_t kBatch = 64;
    table.local_to_global.resize(workers.size());
    table.local_to_global[0].resize(workers[0]->words().size());
    for (uint32_t id = 0; id < table.local_to_global[0].size(); ++id) {
        table.local_to_global[0][id] = id;
    }
    table.words = workers[0]->take_words();
    table.is_run = workers[0]->take_runs();
    workers[0].reset();
    uint64_t hashes[kBatch];
    for (size_t w = 1; w < workers.size(); ++w) {
        const WordCollector& local = *workers[w];
        std::vector<uint32_t>& map = table.local_to_global[w];
        const auto size = static_cast<uint32_t>(local.words().size());
        map.resize(size);
        for (uint32_t from = 0; from < size; from += kBatch) {
            const uint32_t to = std::min(size, from + kBatch);
            for (uint32_t id = from; id < to; ++id) {
                hashes[id - from] = WordTable::hash(local.words().word(id));
                table.words.prefetch(hashes[id - from]);
            }
            for (uint32_t id = from; id < to; ++id) {
                map[id] = table.intern(local.words().word(id), hashes[id - from], local.is_run(id));
            }
        }
        workers[w].reset();
    }
}

// Creates a new Python str, so the GIL must be held.
py::str utf8_str(std::string_view s) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// Copies the text out, because the UTF-8 buffer belongs to the Python object and goes away with
// it. The name in what tells the user which callback returned the wrong type.
std::string str_utf8(py::handle s, const char* what) {
    if (!PyUnicode_Check(s.ptr())) {
        throw py::type_error(std::string(what) + " returned " + type_name(s) + ", expected str");
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    // A str with lone surrogates has no UTF-8 form; the pending Python error is passed on as it
    // is.
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return {data, static_cast<size_t>(size)};
}

// CJK runs through the analyzer's segmenter: each run's tokens, folded and filtered, become
// words of their own. Returns per word the words it stands for (itself unless it is a run).
std::vector<std::vector<uint32_t>> segment_runs(const TextAnalyzer& analyzer, GlobalWords& table) {
    std::vector<std::vector<uint32_t>> pieces(table.words.size());
    const size_t original = table.words.size();
    const py::object& tokenizer = host_of(analyzer).tokenizer;
    for (uint32_t w = 0; w < original; ++w) {
        if (table.is_run[w] == 0) {
            pieces[w].push_back(w);
            continue;
        }
        if (tokenizer.is_none()) {
            throw std::invalid_argument(
                "this analyzer cuts CJK runs with a Python tokenizer, which an index file does not keep: "
                "assign model.analyzer = Analyzer(..., tokenizer=your_function) after load_index");
        }
        const py::object result = tokenizer(utf8_str(table.words.word(w)));
        const py::tuple tokens = py::tuple(result);
        for (const py::handle token : tokens) {
            std::string folded = analyzer.fold(str_utf8(token, "the analyzer's tokenizer"));
            if (!folded.empty() && analyzer.keeps(folded)) {
                const size_t size = folded.size();
                folded.append(WordTable::kPadding, '\0');
                const std::string_view word(folded.data(), size);
                pieces[w].push_back(table.intern(word, WordTable::hash(word), false));
            }
        }
    }
    return pieces;
}

// The final term of every plain word (its stem, or itself), one entry per plain word in the
// table's order: final_of[w] is word w's entry (npos for a CJK run). Two words with one stem keep
// an entry each: the corpus's ids need not be unique per term (equal ids are equal terms, which
// is all its readers ask), and so the stems need no table of their own. Stems natively on
// `workers` threads when the Snowball functions can be reached.
TermList final_terms(const TextAnalyzer& analyzer, const GlobalWords& table, unsigned workers,
                     std::vector<uint32_t>& final_of) {
    const size_t n = table.words.size();
    final_of.assign(n, Vocabulary::npos);
    std::vector<std::string_view> words;
    words.reserve(n);
    for (uint32_t w = 0; w < n; ++w) {
        if (table.is_run[w] == 0) {
            final_of[w] = static_cast<uint32_t>(words.size());
            words.push_back(table.words.word(w));
        }
    }
    const py::object& stemmer = host_of(analyzer).stemmer;
    if (stemmer.is_none()) {
        return TermList(words);
    }
    if (const SnowballApi* api = snowball_api()) {
        return without_gil([&] { return TermList(stem_words(*api, analyzer.config().stemmer, words, workers)); });
    }
    py::list texts;
    for (const std::string_view word : words) {
        texts.append(utf8_str(word));
    }
    const py::list stems = stemmer.attr("stemWords")(texts);
    if (stems.size() != words.size()) {
        throw std::runtime_error("the stemmer returned " + std::to_string(stems.size()) + " stems for " +
                                 std::to_string(words.size()) + " words");
    }
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const py::handle stem : stems) {
        out.push_back(str_utf8(stem, "the stemmer"));
    }
    return TermList(out);
}

}  // namespace

AnalyzedCorpus analyze_texts(const TextAnalyzer& analyzer, const TextSnapshot& texts, unsigned threads,
                             Progress* progress) {
    const size_t n = texts.size();
    const size_t block_n = (n + kBlockDocs - 1) / kBlockDocs;
    const unsigned workers = worker_count(threads, block_n);
    std::vector<Block> blocks(block_n);
    std::vector<std::unique_ptr<WordCollector>> worker_words(workers);
    for (auto& collector : worker_words) {
        collector = std::make_unique<WordCollector>(analyzer);
    }
    GlobalWords table;
    host_of(analyzer);   // made now, with the GIL
    // Words, on the workers.
    without_gil([&] {
        parallel_for(block_n, workers, [&](size_t b, unsigned worker) {
            Block& block = blocks[b];
            block.worker = worker;
            const size_t end = std::min(n, (b + 1) * kBlockDocs);
            block.lengths.reserve(end - b * kBlockDocs);
            WordCollector& sink = *worker_words[worker];
            sink.collect_into(block.ids);
            for (size_t d = b * kBlockDocs; d < end; ++d) {
                const size_t before = block.ids.size();
                split_text(analyzer, texts.text(d), sink);
                block.lengths.push_back(static_cast<uint32_t>(block.ids.size() - before));
            }
        });
        merge_words(worker_words, table);
        return 0;
    }, progress);
    // Segmenting and stemming, once per distinct word, with the GIL.
    AnalyzedCorpus out;
    std::vector<std::vector<uint32_t>> pieces;
    if (analyzer.config().segmenter) {
        pieces = segment_runs(analyzer, table);
    }
    std::vector<uint32_t> final_of;
    out.terms_ = final_terms(analyzer, table, workers, final_of);
    out.id_bytes_ = out.terms_.size() < (size_t{1} << 24) ? 3 : 4;
    // Without a segmenter every word is plain and its entry is its own id: the workers' ids need
    // only the merge's renumbering. Otherwise each word becomes expand[starts[w] .. starts[w + 1]).
    const bool word_ids_final = !analyzer.config().segmenter;
    if (!word_ids_final) {
        table.starts.assign(1, 0);
        for (uint32_t w = 0; w < table.words.size(); ++w) {
            if (w >= pieces.size()) {
                table.expand.push_back(final_of[w]);
            } else {
                for (const uint32_t piece : pieces[w]) {
                    table.expand.push_back(final_of[piece]);
                }
            }
            table.starts.push_back(static_cast<uint32_t>(table.expand.size()));
        }
    }
    // Final ids, on the workers, packed into the corpus's blocks.
    std::vector<std::vector<uint8_t>> packed(block_n);
    without_gil([&] {
        table.words = WordTable();
        const size_t id_bytes = out.id_bytes_;
        parallel_for(block_n, workers, [&](size_t b, unsigned) {
            Block& block = blocks[b];
            const std::vector<uint32_t>& to_global = table.local_to_global[block.worker];
            std::vector<uint32_t> ids;
            if (word_ids_final) {
                ids = std::move(block.ids);
                if (block.worker != 0) {   // the first worker's ids are the merged table's
                    for (uint32_t& id : ids) {
                        id = to_global[id];
                    }
                }
            } else {
                std::vector<uint32_t> lengths;
                size_t at = 0;
                for (const uint32_t length : block.lengths) {
                    const size_t before = ids.size();
                    for (size_t j = 0; j < length; ++j) {
                        const uint32_t g = to_global[block.ids[at++]];
                        ids.insert(ids.end(), table.expand.begin() + table.starts[g], table.expand.begin() + table.starts[g + 1]);
                    }
                    lengths.push_back(static_cast<uint32_t>(ids.size() - before));
                }
                block.ids = {};
                block.lengths = std::move(lengths);
            }
            std::vector<uint8_t>& bytes = packed[b];
            // Each id written as four bytes, of which the next id overwrites the fourth when ids
            // take three (the spare byte at the end takes the last one's).
            bytes.resize(ids.size() * id_bytes + 1);
            for (size_t j = 0; j < ids.size(); ++j) {
                std::memcpy(bytes.data() + j * id_bytes, &ids[j], 4);
            }
        });
        out.offsets_.reserve(n + 1);
        out.block_ids_.reserve(blocks.size());
        out.block_starts_.reserve(blocks.size());
        for (size_t b = 0; b < blocks.size(); ++b) {
            out.block_starts_.push_back(out.offsets_.back());
            for (const uint32_t length : blocks[b].lengths) {
                out.offsets_.push_back(out.offsets_.back() + length);
            }
            out.block_ids_.push_back(std::move(packed[b]));
            blocks[b] = Block();
        }
        // The workers' ids (4 bytes a token, twice over where words expand) are freed by now: worth
        // trimming for a corpus, never for a query.
        release_freed_memory(out.offsets_.back() * 8);
        return 0;
    });
    return out;
}

// A quick test of the first item only; TextSnapshot checks the rest and names the position of one
// that is not a str. An empty sequence gives false and so is read as token lists.
bool holds_texts(py::handle value, bool one_text) {
    if (PyUnicode_Check(value.ptr())) {
        return one_text;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        return PySequence_Fast_GET_SIZE(value.ptr()) > 0 && PyUnicode_Check(PySequence_Fast_ITEMS(value.ptr())[0]);
    }
    // Bytes count as a sequence in Python but hold integers, so they are turned away before an
    // item is fetched.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        return false;
    }
    const Py_ssize_t size = PySequence_Size(value.ptr());
    // A negative size means that asking for the length failed. The error is cleared because this
    // function only answers a question; the value then goes on to be read as token lists.
    if (size <= 0) {
        PyErr_Clear();
        return false;
    }
    const py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), 0));
    if (!first) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(first.ptr());
}

// Without an analyzer, raw text goes to TokenSnapshot, which refuses it with a hint to tokenize
// first.
std::unique_ptr<TokenizedCorpus> texts_or_tokens(py::handle value, const TextAnalyzer* analyzer, unsigned threads,
                                                 const char* item_name, Progress* progress, bool one_text) {
    if (analyzer != nullptr && holds_texts(value, one_text)) {
        // The snapshot is needed only during the analysis: the finished corpus has its own terms
        // and keeps no reference to the Python strings.
        const TextSnapshot texts(value, item_name, one_text);
        return std::make_unique<AnalyzedCorpus>(analyze_texts(*analyzer, texts, threads, progress));
    }
    return std::make_unique<TokenSnapshot>(value, item_name);
}

}  // namespace tarnwick
