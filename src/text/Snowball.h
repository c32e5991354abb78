#pragma once

// Snowball stemming through the C interface of the Snowball library (libstemmer). The functions
// are found by the owner at run time (PyStemmer's extension module carries them), so the words of
// a corpus are stemmed by the same code PyStemmer runs, on worker threads, without Python objects.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The libstemmer functions (sb_stemmer_new, _delete, _stem, _length).
struct SnowballApi {
    void* (*create)(const char* algorithm, const char* encoding) = nullptr;
    void (*destroy)(void* stemmer) = nullptr;
    const unsigned char* (*stem)(void* stemmer, const unsigned char* word, int size) = nullptr;
    int (*length)(void* stemmer) = nullptr;
};

// One stemmer of one language, for UTF-8 words. Not thread-safe: each worker makes its own.
class SnowballStemmer {
public:
    // Throws std::invalid_argument for a language the library does not know.
    SnowballStemmer(const SnowballApi& api, const std::string& language);
    ~SnowballStemmer();
    SnowballStemmer(const SnowballStemmer&) = delete;
    SnowballStemmer& operator=(const SnowballStemmer&) = delete;

    // The stem of a UTF-8 word; valid until the next call.
    std::string_view stem(std::string_view word);

private:
    const SnowballApi& api_;
    void* stemmer_;
};

// The stem of every word, on `workers` threads: out[i] is the stem of words[i].
std::vector<std::string> stem_words(const SnowballApi& api, const std::string& language,
                                    const std::vector<std::string_view>& words, unsigned workers);

}  // namespace tarnwick
