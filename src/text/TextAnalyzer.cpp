/*
 * Cuts text into index words in one pass, character by character. Each character is case folded
 * and stripped of accents as configured, and the result goes with its property byte to a
 * WordBuilder, which gathers a word or a CJK run and hands it to the sink when another kind of
 * character or the end of the text closes it. Texts in code units take a shortcut for stretches of
 * ASCII; UTF-8 is decoded first. Unless told it is done already, the constructor folds the stop
 * words by the same steps, so that they match the words they are compared with.
 */
#include "text/TextAnalyzer.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "text/UnicodeTables.h"
#include "text/WordTable.h"   // generated at build time (tools/unicode_tables.py)

namespace tarnwick {

namespace {

namespace tables = text_tables;

// The low two bits of a property byte hold the class, 0 for a separator, and the next two are
// flags: 5 is a word character (5 & 3 = 1) that case folding changes (5 & 4).
constexpr uint8_t kClassMask = 3;
constexpr uint8_t kWord = 1;
constexpr uint8_t kCjk = 2;
constexpr uint8_t kFolds = 4;
constexpr uint8_t kStrips = 8;

// A two-stage lookup: the high bits of the code point pick a block number, which picks the block's
// row in kStage2, and the low bits index within that row.
uint8_t properties(char32_t c) {
    // Four-byte UTF-8 can decode to as much as 0x1FFFFF and UCS-4 units to more, so the range is
    // checked before kStage1 is indexed; such values become separators.
    if (c > 0x10FFFF) {
        return 0;
    }
    const size_t block = tables::kStage1[c >> tables::kBlockShift];
    return tables::kStage2[(block << tables::kBlockShift) | (c & ((1u << tables::kBlockShift) - 1))];
}

template <size_t N, size_t P>
std::span<const char32_t> mapped(const tables::CharMapping (&table)[N], const char32_t (&pool)[P], char32_t c) {
    // The binary search needs the table sorted by code_point. A character without an entry gives
    // an empty span, which the callers loop over zero times, so that it vanishes from the text.
    const auto* found = std::lower_bound(std::begin(table), std::end(table), c,
                                         [](const tables::CharMapping& m, char32_t v) { return m.code_point < v; });
    if (found == std::end(table) || found->code_point != c) {
        return {};
    }
    return {pool + found->offset, found->length};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes UTF-8; a malformed sequence yields U+FFFF (a separator) per byte.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        char32_t c = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            c = b & 0x07;
        } else {
            f(char32_t{0xFFFF});
            ++i;
            continue;
        }
        // The whole sequence must lie within the text before its continuation bytes are read: with
        // E4 B8 as the whole text, extra is 2 and 0 + 2 < 2 fails.
        bool ok = i + extra < s.size();
        for (size_t k = 1; ok && k <= extra; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
            } else {
                c = (c << 6) | (cb & 0x3F);
            }
        }
        if (!ok) {
            f(char32_t{0xFFFF});
            // Skipping one byte, not the announced length, keeps what follows a broken lead byte:
            // C3 41 yields U+FFFF and then 'A'.
            ++i;
            continue;
        }
        f(c);
        i += extra + 1;
    }
}

// Folds one character (steps 1 and 2) and hands each resulting character, with its properties,
// to `f`.
template <class F>
inline void fold_char(char32_t c, bool lowercase, bool ascii_fold, F&& f) {
    if (c < 0x80) {
        if (lowercase && c >= 'A' && c <= 'Z') {
            c += 'a' - 'A';
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        f(c, alnum ? kWord : uint8_t{0});
        return;
    }
    const uint8_t p = properties(c);
    // Stripping comes after folding and goes by the folded character's own properties: with both
    // options on, U+0130 folds to 'i' and U+0307, and the combining mark U+0307 then maps to
    // nothing, leaving "i". One input character can thus reach `f` zero, one or several times.
    const auto strip = [&](char32_t x, uint8_t px) {
        if (ascii_fold && (px & kStrips) != 0) {
            for (const char32_t s : mapped(tables::kStrip, tables::kStripPool, x)) {
                f(s, properties(s));
            }
        } else {
            f(x, px);
        }
    };
    if (lowercase && (p & kFolds) != 0) {
        for (const char32_t x : mapped(tables::kFold, tables::kFoldPool, c)) {
            strip(x, properties(x));
        }
    } else {
        strip(c, p);
    }
}

}  // namespace

size_t utf8_length(std::string_view utf8) {
    size_t n = 0;
    for (const char ch : utf8) {
        n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

const char* unicode_version() { return tables::kUnicodeVersion; }

TextAnalyzer::TextAnalyzer(AnalyzerConfig config, bool folded) : config_(std::move(config)) {
    if (!folded) {
        std::vector<std::string> words;
        words.reserve(config_.stopwords.size());
        for (const std::string& word : config_.stopwords) {
            words.push_back(fold(word));
        }
        std::sort(words.begin(), words.end());
        // Different words can fold to one, as "The" and "the" do with lowercase on; unique() finds
        // such repeats because the list is sorted.
        words.erase(std::unique(words.begin(), words.end()), words.end());
        config_.stopwords = std::move(words);
    }
    // The set holds views into the strings of config_.stopwords, so it is filled after the list
    // has its final form; changing the list later would leave them dangling.
    stop_set_.reserve(config_.stopwords.size());
    for (const std::string& word : config_.stopwords) {
        stop_set_.insert(word);
    }
}

std::string TextAnalyzer::fold(std::string_view utf8) const {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t c) {
        fold_char(c, config_.lowercase, config_.ascii_fold, [&](char32_t x, uint8_t) { append_utf8(out, x); });
    });
    return out;
}

bool TextAnalyzer::keeps(std::string_view utf8) const {
    const size_t n = utf8_length(utf8);
    return n >= config_.min_len && n <= config_.max_len && !is_stop_word(utf8);
}

bool TextAnalyzer::is_stop_word(std::string_view utf8) const { return stop_set_.contains(utf8); }

namespace {

// UTF-8 bytes in a buffer that keeps WordTable::kPadding readable bytes past its end, so that
// the words it holds can be looked up where they lie.
class PaddedBytes {
public:
    PaddedBytes() : bytes_(64 + WordTable::kPadding) {}

    void push(char c) {
        if (size_ + 1 + WordTable::kPadding > bytes_.size()) {
            bytes_.resize(2 * bytes_.size());
        }
        bytes_[size_++] = c;
    }
    void push_utf8(char32_t c) {
        // Room for four bytes is asked whatever `c` needs. One doubling suffices, since the buffer
        // starts at 72 bytes: at size_ 61, 61 + 4 + 8 exceeds 72 and it grows to 144.
        if (size_ + 4 + WordTable::kPadding > bytes_.size()) {
            bytes_.resize(2 * bytes_.size());
        }
        char* out = bytes_.data() + size_;
        if (c < 0x80) {
            out[0] = static_cast<char>(c);
            size_ += 1;
        } else if (c < 0x800) {
            out[0] = static_cast<char>(0xC0 | (c >> 6));
            out[1] = static_cast<char>(0x80 | (c & 0x3F));
            size_ += 2;
        } else if (c < 0x10000) {
            out[0] = static_cast<char>(0xE0 | (c >> 12));
            out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (c & 0x3F));
            size_ += 3;
        } else {
            out[0] = static_cast<char>(0xF0 | (c >> 18));
            out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (c & 0x3F));
            size_ += 4;
        }
    }
    // Room for `n` more bytes at the end, which the caller fills.
    char* extend(size_t n) {
        // `n` has no bound, so this may double more than once: 200 bytes in an empty buffer take
        // it from 72 to 144 to 288. The returned pointer holds until the next growth.
        while (size_ + n + WordTable::kPadding > bytes_.size()) {
            bytes_.resize(2 * bytes_.size());
        }
        char* out = bytes_.data() + size_;
        size_ += n;
        return out;
    }
    void clear() { size_ = 0; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::vector<char> bytes_;
    size_t size_ = 0;
};

// Per ASCII character: what it becomes in a word (folded when `lowercase`), or 0 for a separator.
struct AsciiWordChars {
    // Zero can mean a separator because NUL is itself no word character. 'Q' stays 'Q' in row 0
    // and becomes 'q' in row 1.
    char folded[2][128] = {};
    constexpr AsciiWordChars() {
        for (int c = 0; c < 128; ++c) {
            const bool upper = c >= 'A' && c <= 'Z';
            if (upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                folded[0][c] = static_cast<char>(c);
                folded[1][c] = static_cast<char>(upper ? c + ('a' - 'A') : c);
            }
        }
    }
};
constexpr AsciiWordChars kAsciiWordChars;

// Collects words and CJK runs as the characters of a text come in.
template <class Sink>
class WordBuilder {
public:
    WordBuilder(const AnalyzerConfig& config, const std::unordered_set<std::string_view>& stop_set, Sink& sink)
        : config_(config), stop_set_(sink.drops_stop_words() ? nullptr : &stop_set), sink_(sink),
          cjk_(config.cjk != CjkMode::none) {}

    // A run of ASCII word characters, folded through `ascii` as they are copied: the common
    // case, without table lookups.
    template <class Unit>
    void add_ascii_word_chars(const Unit* chars, size_t n, const char* ascii) {
        if (!run_.empty()) {
            end_run();
        }
        char* out = word_.extend(n);
        for (size_t k = 0; k < n; ++k) {
            out[k] = ascii[chars[k]];
        }
        word_chars_ += n;
    }

    // Any other character that separates words.
    void separate() {
        if (!run_.empty()) {
            end_run();
        }
        end_word();
    }

    void add(char32_t c, uint8_t props) {
        uint8_t cls = props & kClassMask;
        if (cls == kCjk && !cjk_) {
            cls = kWord;
        }
        if (cls == kWord) {
            // At most one of run_ and word_ holds anything, because each kind closes the other
            // before it is added to. This keeps the words in text order: "中文ab" hands over the run
            // before "ab".
            end_run();
            word_.push_utf8(c);
            ++word_chars_;
        } else if (cls == kCjk) {
            end_word();
            run_.push_back(c);
        } else {
            end_run();
            end_word();
        }
    }

    // The end of the text closes a word or run as a separator would; without this call the last
    // one would be lost.
    void finish() {
        end_run();
        end_word();
    }

private:
    // The view points into a buffer that is reused for the next word, so a sink must copy whatever
    // it keeps.
    void emit(std::string_view word, size_t chars) {
        if (chars < config_.min_len || chars > config_.max_len || (stop_set_ != nullptr && stop_set_->contains(word))) {
            return;
        }
        sink_.word(word, false);
    }

    void end_word() {
        if (word_chars_ != 0) {
            emit(word_.view(), word_chars_);
            word_.clear();
            word_chars_ = 0;
        }
    }

    void end_run() {
        if (run_.empty()) {
            return;
        }
        if (config_.segmenter) {
            piece_.clear();
            for (const char32_t c : run_) {
                piece_.push_utf8(c);
            }
            // This goes round emit(): the run is neither measured nor checked against stop words,
            // as it is still to be cut into words.
            sink_.word(piece_.view(), true);
        } else if (config_.cjk == CjkMode::unigrams || run_.size() == 1) {
            for (const char32_t c : run_) {
                piece_.clear();
                piece_.push_utf8(c);
                emit(piece_.view(), 1);
            }
        } else {
            // A run of n characters gives n - 1 pairs: 東京都 yields 東京 and 京都. Each counts as 2
            // characters, so a min_len of 3 drops them all.
            for (size_t i = 0; i + 1 < run_.size(); ++i) {
                piece_.clear();
                piece_.push_utf8(run_[i]);
                piece_.push_utf8(run_[i + 1]);
                emit(piece_.view(), 2);
            }
        }
        run_.clear();
    }

    const AnalyzerConfig& config_;
    const std::unordered_set<std::string_view>* stop_set_;   // null: the sink drops stop words
    Sink& sink_;
    const bool cjk_;
    PaddedBytes word_;
    // Counted apart from word_, whose size is in bytes, while the length bounds are in characters.
    size_t word_chars_ = 0;
    std::u32string run_;
    PaddedBytes piece_;
};

}  // namespace

template <class Unit, class Sink>
void TextAnalyzer::split_units(const Unit* text, size_t n, Sink& sink) const {
    WordBuilder<Sink> builder(config_, stop_set_, sink);
    const bool lowercase = config_.lowercase;
    const bool ascii_fold = config_.ascii_fold;
    const char* ascii = kAsciiWordChars.folded[lowercase ? 1 : 0];
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c >= 0x80) {
            fold_char(c, lowercase, ascii_fold, [&](char32_t x, uint8_t p) { builder.add(x, p); });
            ++i;
            continue;
        }
        if (ascii[c] == 0) {
            builder.separate();
            ++i;
            continue;
        }
        // With lowercase on, "Ab-c" has the stretch "Ab" copied as "ab"; the hyphen then sends it
        // to the sink, and finish() sends "c".
        size_t end = i + 1;
        while (end < n && static_cast<char32_t>(text[end]) < 0x80 && ascii[text[end]] != 0) {
            ++end;
        }
        builder.add_ascii_word_chars(text + i, end - i, ascii);
        i = end;
    }
    builder.finish();
}

void TextAnalyzer::split(const uint8_t* text, size_t n, WordSink& sink) const { split_units(text, n, sink); }
void TextAnalyzer::split(const uint16_t* text, size_t n, WordSink& sink) const { split_units(text, n, sink); }
void TextAnalyzer::split(const uint32_t* text, size_t n, WordSink& sink) const { split_units(text, n, sink); }
// Calls on a WordCollector bind at compile time. It may still hold up to 63 words when split()
// returns, so the caller must name a vector with collect_into() beforehand and call flush() before
// reading the ids.
void TextAnalyzer::split(const uint8_t* text, size_t n, WordCollector& sink) const { split_units(text, n, sink); }
void TextAnalyzer::split(const uint16_t* text, size_t n, WordCollector& sink) const { split_units(text, n, sink); }
void TextAnalyzer::split(const uint32_t* text, size_t n, WordCollector& sink) const { split_units(text, n, sink); }

void TextAnalyzer::split_utf8(std::string_view text, WordSink& sink) const {
    WordBuilder<WordSink> builder(config_, stop_set_, sink);
    for_each_code_point(text, [&](char32_t c) {
        fold_char(c, config_.lowercase, config_.ascii_fold, [&](char32_t x, uint8_t p) { builder.add(x, p); });
    });
    builder.finish();
}

}  // namespace tarnwick
