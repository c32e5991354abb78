#include "text/Snowball.h"

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include "index/Parallel.h"

namespace tarnwick {

SnowballStemmer::SnowballStemmer(const SnowballApi& api, const std::string& language)
    : api_(api), stemmer_(api.create(language.c_str(), "UTF_8")) {
    if (stemmer_ == nullptr) {
        throw std::invalid_argument("the Snowball library has no stemmer for '" + language + "'");
    }
}

SnowballStemmer::~SnowballStemmer() { api_.destroy(stemmer_); }

std::string_view SnowballStemmer::stem(std::string_view word) {
    if (word.size() > static_cast<size_t>(INT_MAX)) {
        throw std::length_error("a word of " + std::to_string(word.size()) + " bytes is too long to stem");
    }
    const unsigned char* stemmed =
        api_.stem(stemmer_, reinterpret_cast<const unsigned char*>(word.data()), static_cast<int>(word.size()));
    if (stemmed == nullptr) {
        throw std::bad_alloc();   // the library's only failure
    }
    return {reinterpret_cast<const char*>(stemmed), static_cast<size_t>(api_.length(stemmer_))};
}

namespace {

// Words per unit of parallel work.
constexpr size_t kStemChunk = 4096;

}  // namespace

std::vector<std::string> stem_words(const SnowballApi& api, const std::string& language,
                                    const std::vector<std::string_view>& words, unsigned workers) {
    std::vector<std::string> out(words.size());
    const size_t chunks = (words.size() + kStemChunk - 1) / kStemChunk;
    const unsigned n = worker_count(workers, chunks);
    std::vector<std::unique_ptr<SnowballStemmer>> stemmers(n);
    for (auto& stemmer : stemmers) {
        stemmer = std::make_unique<SnowballStemmer>(api, language);
    }
    parallel_for(chunks, n, [&](size_t c, unsigned worker) {
        SnowballStemmer& stemmer = *stemmers[worker];
        const size_t end = std::min(words.size(), (c + 1) * kStemChunk);
        for (size_t i = c * kStemChunk; i < end; ++i) {
            out[i] = stemmer.stem(words[i]);
        }
    });
    return out;
}

}  // namespace tarnwick
