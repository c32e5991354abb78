// The index-file section `analyzer`: the configuration of the text analyzer a model was built
// with, so that a loaded model analyses raw-text queries exactly as at build time. The Python
// objects behind it (the stemmer, a segmenter) are not stored: the stemmer is made again from its
// language, a segmenter must be given again.

#include <cstring>
#include <string>

#include "model/IndexFile.h"

namespace tarnwick::index_file {

namespace {

constexpr uint64_t kAnalyzerFormat = 1;
// Each flag is a separate bit, so encode can combine them with |: lowercase and a segmenter
// without folding are stored as 1 + 4 = 5.
constexpr uint64_t kLowercase = 1;
constexpr uint64_t kAsciiFold = 2;
constexpr uint64_t kSegmenter = 4;

// The part gets its own copy of the bytes, so it does not depend on the string passed in.
void own_bytes(SectionOut& out, std::string_view bytes) {
    Part p;
    p.owned.assign(bytes.begin(), bytes.end());
    p.bytes = p.owned.size();
    out.parts.push_back(std::move(p));
}

std::string bytes_of(PartReader& in) {
    const std::span<const uint8_t> raw = in.raw();
    return {reinterpret_cast<const char*>(raw.data()), raw.size()};
}

// Compares at the full 64 bits, before the caller narrows the value: 2^32 + 5 is refused as a
// min_len instead of being cut down to 5.
uint64_t bounded(PartReader& in, uint64_t most, const char* what) {
    const uint64_t v = in.u64();
    if (v > most) {
        in.fail(std::string(what) + " " + std::to_string(v) + " is above " + std::to_string(most));
    }
    return v;
}

}  // namespace

// The order of the parts is the format: decode_analyzer reads them back by position, so a change
// here needs the same change there.
void encode(SectionOut& out, const AnalyzerConfig& v) {
    encode_u64(out, kAnalyzerFormat);
    encode_u64(out, (v.lowercase ? kLowercase : 0) | (v.ascii_fold ? kAsciiFold : 0) | (v.segmenter ? kSegmenter : 0));
    encode_u64(out, static_cast<uint64_t>(v.cjk));
    encode_u64(out, v.min_len);
    encode_u64(out, v.max_len);
    own_bytes(out, v.stemmer);
    own_bytes(out, v.stopwords_source);
    // Holds one start more than there are words, so word i spans starts[i] to starts[i + 1]. The
    // words "a" and "the" give starts 0, 1, 4 and the characters "athe"; no words give the single
    // start 0.
    std::vector<uint64_t> starts{0};
    std::string chars;
    for (const std::string& word : v.stopwords) {
        chars += word;
        starts.push_back(chars.size());
    }
    WriteContext unused;
    encode(out, unused, std::vector<uint32_t>{});   // room for later additions: an empty part
    Part s;
    s.owned.resize(starts.size() * sizeof(uint64_t));
    std::memcpy(s.owned.data(), starts.data(), s.owned.size());
    s.bytes = s.owned.size();
    out.parts.push_back(std::move(s));
    own_bytes(out, chars);
}

AnalyzerConfig decode_analyzer(PartReader& in) {
    AnalyzerConfig v;
    const uint64_t format = in.u64();
    if (format != kAnalyzerFormat) {
        in.fail("analyzer format " + std::to_string(format) + " is not one this tarnwick reads (" +
                std::to_string(kAnalyzerFormat) + ")");
    }
    // The three flags fill every value from 0 to 7, so this bound refuses exactly the values with
    // a higher bit set.
    const uint64_t flags = bounded(in, kLowercase | kAsciiFold | kSegmenter, "the analyzer flags");
    v.lowercase = (flags & kLowercase) != 0;
    v.ascii_fold = (flags & kAsciiFold) != 0;
    v.segmenter = (flags & kSegmenter) != 0;
    v.cjk = static_cast<CjkMode>(bounded(in, static_cast<uint64_t>(CjkMode::none), "the CJK mode"));
    v.min_len = static_cast<uint32_t>(bounded(in, UINT32_MAX, "min_len"));
    v.max_len = static_cast<uint32_t>(bounded(in, UINT32_MAX, "max_len"));
    if (v.min_len < 1 || v.min_len > v.max_len) {
        in.fail("length bounds " + std::to_string(v.min_len) + " to " + std::to_string(v.max_len) + " are not 1 <= min_len <= max_len");
    }
    if (v.segmenter && v.cjk == CjkMode::none) {
        in.fail("a segmenter of CJK runs with CJK runs not set apart");
    }
    v.stemmer = bytes_of(in);
    v.stopwords_source = bytes_of(in);
    // Read only to move on to the stop-word starts that follow it.
    in.raw();   // the reserved part
    const std::vector<uint64_t> starts = in.array<uint64_t>();
    const std::string chars = bytes_of(in);
    // Requiring at least one start also keeps starts.size() - 1 below from wrapping around.
    if (starts.empty() || starts.front() != 0 || starts.back() != chars.size()) {
        in.fail("the stop-word starts do not span the stop-word characters");
    }
    v.stopwords.reserve(starts.size() - 1);
    for (size_t i = 1; i < starts.size(); ++i) {
        // Tested before the subtraction, which is unsigned and would wrap for a decreasing pair.
        if (starts[i] < starts[i - 1] || starts[i] > chars.size()) {
            in.fail("stop-word starts decrease at " + std::to_string(i));
        }
        v.stopwords.emplace_back(chars.substr(starts[i - 1], starts[i] - starts[i - 1]));
        // Word i - 1 has just been added, so it is compared with its predecessor; the strict <
        // refuses duplicates too.
        if (i > 1 && !(v.stopwords[i - 2] < v.stopwords[i - 1])) {
            in.fail("stop words are not sorted and unique at " + std::to_string(i - 1));
        }
    }
    return v;
}

}  // namespace tarnwick::index_file
