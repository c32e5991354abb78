#pragma once

// The distinct words a text-analysis worker has met, each with an id by first appearance. Built
// for the analyzer's hot loop: a word is looked up straight from the analyzer's buffer, whose
// bytes past the word may be read (see intern), so hashing and comparing a short word take one
// load each and touch one slot of the table.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class WordTable {
public:
    // Bytes that must be readable past a word handed to intern().
    static constexpr size_t kPadding = 8;

    // The hash intern() takes, of a word followed by kPadding readable bytes.
    static uint64_t hash(std::string_view word) { return hash(word.data(), word.size(), prefix_of(word.data(), word.size())); }

    // Hints that a word of this hash is looked up soon, so that a batch's cache misses overlap.
    void prefetch(uint64_t word_hash) const {
        if (!slots_.empty()) {
            __builtin_prefetch(slots_.data() + (word_hash & (slots_.size() - 1)));
        }
    }

    // The id of `word` and whether it was added now; `word_hash` is hash(word). The kPadding
    // bytes after the word must be readable (their values do not matter).
    std::pair<uint32_t, bool> intern(std::string_view word, uint64_t word_hash) {
        if (2 * (size() + 1) > slots_.size()) {
            grow();
        }
        const uint64_t prefix = prefix_of(word.data(), word.size());
        const size_t mask = slots_.size() - 1;
        for (size_t slot = word_hash & mask;; slot = (slot + 1) & mask) {
            Slot& entry = slots_[slot];
            if (entry.id_plus_1 == 0) {
                return {add(word, entry, prefix), true};
            }
            if (entry.prefix == prefix && entry.length == word.size() &&
                (word.size() <= 8 || std::memcmp(chars_.data() + starts_[entry.id_plus_1 - 1] + 8, word.data() + 8, word.size() - 8) == 0)) {
                return {entry.id_plus_1 - 1, false};
            }
        }
    }

    std::string_view word(uint32_t id) const {
        return {chars_.data() + starts_[id], static_cast<size_t>(starts_[id + 1] - starts_[id])};
    }
    size_t size() const { return starts_.size() - 1; }

private:
    struct Slot {
        uint64_t prefix = 0;   // the word's first eight bytes, zero padded
        uint32_t length = 0;
        uint32_t id_plus_1 = 0;   // 0: empty
    };

    static uint64_t load(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static uint64_t prefix_of(const char* p, size_t n) {
        return n >= 8 ? load(p) : load(p) & ((uint64_t{1} << (8 * n)) - 1);
    }
    static uint64_t mix(uint64_t a, uint64_t b) {
        __extension__ const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    }
    static uint64_t hash(const char* p, size_t n, uint64_t prefix) {
        uint64_t h = mix(prefix ^ (n * 0xe7037ed1a0b428dbULL), 0xa0761d6478bd642fULL);
        for (size_t at = 8; at < n; at += 8) {
            h = mix(h ^ prefix_of(p + at, std::min<size_t>(8, n - at)), 0xe7037ed1a0b428dbULL);
        }
        return h;
    }

    uint32_t add(std::string_view word, Slot& entry, uint64_t prefix);
    void grow();

    std::vector<char> chars_ = std::vector<char>(kPadding);   // the words back to back, then kPadding bytes
    std::vector<uint64_t> starts_{0};
    std::vector<Slot> slots_;
};

}  // namespace tarnwick

#include "text/TextAnalyzer.h"

namespace tarnwick {

// A worker's words: every distinct word once in its table, with whether it is a CJK run meant
// for a segmenter and whether it is a stop word (decided once per distinct word), and the ids of
// the words kept, appended to the vector collect_into() names. Words are looked up in batches,
// their table slots asked for first, so that the cache misses of a large table overlap: flush()
// completes the ids of the words so far.
class WordCollector {
public:
    explicit WordCollector(const TextAnalyzer& analyzer) : analyzer_(analyzer) {}

    void collect_into(std::vector<uint32_t>& ids) { ids_ = &ids; }

    // A word from the analyzer, with WordTable::kPadding readable bytes after it.
    void word(std::string_view utf8, bool cjk_run) {
        const uint64_t word_hash = WordTable::hash(utf8);
        words_.prefetch(word_hash);
        const size_t start = pending_chars_.size() - WordTable::kPadding;
        pending_chars_.resize(start + utf8.size() + WordTable::kPadding);
        std::memcpy(pending_chars_.data() + start, utf8.data(), utf8.size());
        pending_.push_back({start, utf8.size(), word_hash, cjk_run});
        if (pending_.size() == kBatch) {
            flush();
        }
    }
    bool drops_stop_words() const { return true; }

    void flush() {
        for (const Pending& p : pending_) {
            const std::string_view w(pending_chars_.data() + p.start, p.size);
            const auto [id, added] = words_.intern(w, p.hash);
            if (added) {
                is_run_.push_back(p.cjk_run ? 1 : 0);
                is_stop_.push_back(!p.cjk_run && analyzer_.is_stop_word(w) ? 1 : 0);
            }
            if (is_stop_[id] == 0) {
                ids_->push_back(id);
            }
        }
        pending_.clear();
        pending_chars_.resize(WordTable::kPadding);
    }

    const WordTable& words() const { return words_; }
    bool is_run(uint32_t id) const { return is_run_[id] != 0; }
    // The table and the run marks, handed over once the texts are done.
    WordTable take_words() { return std::move(words_); }
    std::vector<uint8_t> take_runs() { return std::move(is_run_); }

private:
    static constexpr size_t kBatch = 64;

    struct Pending {
        size_t start;
        size_t size;
        uint64_t hash;
        bool cjk_run;
    };

    const TextAnalyzer& analyzer_;
    WordTable words_;
    std::vector<uint8_t> is_run_;
    std::vector<uint8_t> is_stop_;
    std::vector<uint32_t>* ids_ = nullptr;
    std::vector<Pending> pending_;
    std::vector<char> pending_chars_ = std::vector<char>(WordTable::kPadding);   // their bytes, then padding
};

}  // namespace tarnwick
