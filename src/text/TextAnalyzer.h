#pragma once

// The text analyzer: raw text to index terms. Splits text into words by Unicode character class
// after optional case folding and accent stripping, turns runs of CJK characters into bigrams (or
// single characters), drops words outside the length bounds and stop words. Stemming and a
// caller's own CJK segmenter are applied by the owner (they live outside native code); this class
// marks the CJK runs meant for such a segmenter.
//
// Definitions (every step is per character, so the result never depends on where a text is cut):
//  1. lowercase: each character is replaced by its full case folding (Python's str.casefold).
//  2. ascii_fold: each character is replaced by its canonical decomposition without nonspacing
//     marks (category Mn); "é" becomes "e", a lone combining mark nothing.
//  3. A word is a maximal run of letters, marks and digits (categories L*, M*, N*) of the folded
//     text. Everything else separates words: spaces, punctuation (apostrophes, hyphens,
//     underscores), symbols, controls (NUL included), unassigned code points and lone surrogates.
//  4. Within a word, a maximal run of CJK characters (Han, kana, Hangul syllables) is cut off from
//     its neighbours and becomes overlapping bigrams (a run of one character stays as it is), its
//     single characters, or one word, as CjkMode says; with a segmenter, the run goes to it.
//  5. A word (bigram, character) shorter than min_len or longer than max_len characters is
//     dropped, then one that is a stop word (stop words are folded as in 1 and 2).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick {

class WordCollector;

enum class CjkMode : uint32_t { bigrams = 0, unigrams = 1, none = 2 };

struct AnalyzerConfig {
    std::vector<std::string> stopwords;   // folded, sorted, unique
    std::string stopwords_source;         // the language the list came from, or "" (the caller's own)
    std::string stemmer;                  // a Snowball language name, or "" for none
    bool lowercase = true;
    bool ascii_fold = false;
    CjkMode cjk = CjkMode::bigrams;
    uint32_t min_len = 1;
    uint32_t max_len = 64;
    bool segmenter = false;               // CJK runs go to the caller's segmenter

    bool operator==(const AnalyzerConfig&) const = default;
};

// Receives the words of a text in order. `cjk_run` marks a whole CJK run meant for a segmenter
// (only when the config has one); such a run is not filtered here.
class WordSink {
public:
    virtual ~WordSink() = default;
    virtual void word(std::string_view utf8, bool cjk_run) = 0;
    // True: the sink drops stop words itself (once per distinct word), so they reach word().
    virtual bool drops_stop_words() const { return false; }
};

class TextAnalyzer {
public:
    // Stop words are folded (steps 1 and 2), sorted and made unique here, unless `folded` says
    // they already are (a configuration read back from a file).
    explicit TextAnalyzer(AnalyzerConfig config, bool folded = false);

    const AnalyzerConfig& config() const { return config_; }

    // The words of a text given as code units: Latin-1 (one byte per character), UCS-2 or UCS-4,
    // as the interpreter stores its strings. Thread-safe.
    void split(const uint8_t* text, size_t n, WordSink& sink) const;
    void split(const uint16_t* text, size_t n, WordSink& sink) const;
    void split(const uint32_t* text, size_t n, WordSink& sink) const;
    // The same into a worker's collector (text/WordTable.h), without a virtual call per word.
    void split(const uint8_t* text, size_t n, WordCollector& sink) const;
    void split(const uint16_t* text, size_t n, WordCollector& sink) const;
    void split(const uint32_t* text, size_t n, WordCollector& sink) const;
    // The same for UTF-8 text (malformed bytes separate words).
    void split_utf8(std::string_view text, WordSink& sink) const;

    // Steps 1 and 2 on a piece of UTF-8 text (a stop word, a segmenter's token).
    std::string fold(std::string_view utf8) const;
    // Step 5 on a folded word: whether it is kept.
    bool keeps(std::string_view utf8) const;
    bool is_stop_word(std::string_view folded) const;

    // Opaque state of the owner (the Python objects that stem and segment), set once by the owner
    // under its own serialisation (the interpreter lock) and kept for the analyzer's life.
    mutable std::shared_ptr<void> host;

private:
    template <class Unit, class Sink>
    void split_units(const Unit* text, size_t n, Sink& sink) const;

    AnalyzerConfig config_;
    std::unordered_set<std::string_view> stop_set_;   // views of config_.stopwords
};

// The number of characters of a UTF-8 string (bytes that do not continue a character).
size_t utf8_length(std::string_view utf8);

// The Unicode version of the character tables.
const char* unicode_version();

}  // namespace tarnwick
