// Native checks of packed postings, run plain and under the sanitizer builds: lists round-trip
// through the blocks at every block boundary and extreme gap and count, damaged blocks are refused
// with the fault named and never read or written outside their lists, and a table whose lists
// unpack on first use gives concurrent first readers the same lists as the table it was packed from.
// Last, an index file round trip, and every byte of its postings section changed in turn: a load
// (full or mapped) and a query then throw or answer, and never read or write out of bounds.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "index/FreqTable.h"
#include "index/PostingBlocks.h"
#include "model/BM25.h"
#include "model/IndexFile.h"
#include "Check.h"

using namespace tarnwick;

namespace {

using native_tests::check;
using native_tests::failures;

// One posting list as two parallel arrays: counts[i] belongs to docs[i], so both always grow
// together.
struct List {
    std::vector<uint32_t> docs;
    std::vector<uint8_t> counts;
};

// `n` ascending documents below `doc_count`: runs of consecutive ones (zero gaps) and jumps up to
// the largest gap left, with one-byte counts from 0 to 255, mostly 1.
List random_list(std::mt19937_64& rng, size_t n, uint64_t doc_count) {
    List out;
    uint64_t doc = rng() % 3;
    for (size_t i = 0; i < n && doc < doc_count; ++i) {
        out.docs.push_back(static_cast<uint32_t>(doc));
        const uint64_t room = doc_count - doc - 1;
        const uint64_t left = n - i;
        // A jump is at most room / left, an even share of the documents that remain, so early
        // jumps can't use up the range needed by later postings. With doc 0, n 1000 and doc_count
        // 2000, room is 1999 and left 1000, so the first step is 1; the share reaches 2 one step
        // later. The max keeps the modulus from being zero when room is smaller than left, and the
        // loop then ends early with a shorter list.
        doc += 1 + (rng() % 2 == 0 ? 0 : rng() % std::max<uint64_t>(1, room / left));
        const unsigned kind = rng() % 8;
        // Five of the eight kinds give 1; kinds 1 and 2 pin the two ends of the byte range, and
        // kind 0 takes whatever low byte is drawn.
        out.counts.push_back(kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 255 : kind == 2 ? 0 : 1);
    }
    return out;
}

void lists_round_trip() {
    std::mt19937_64 rng(11);
    const uint64_t huge = UINT32_MAX - 1;   // the most documents a table holds
    // Blocks hold 128 postings, so these sizes fall just before, on and just after one and two
    // full blocks. Size 0 asks that an empty list unpacks without a fault.
    for (size_t n : {0, 1, 2, 127, 128, 129, 255, 256, 257, 1000}) {
        for (uint64_t doc_count : {uint64_t{2000}, huge}) {
            List list = random_list(rng, n, doc_count);
            if (n == 2 && doc_count == huge) {
                // The last document allowed is 4294967293. A step of 1 is stored as gap 0, so the
                // gap from document 0 is 4294967292, which is above 2^31 and fills all 32 bits.
                list.docs = {0, static_cast<uint32_t>(huge - 1)};   // a gap of 32 bits
                list.counts = {0, 255};
            }
            std::vector<uint8_t> bytes;
            posting_blocks::append_list(list.docs, list.counts, bytes);
            std::vector<uint32_t> docs(list.docs.size());
            std::vector<uint8_t> counts(list.docs.size());
            // An empty string means success; otherwise it describes the fault. The output arrays
            // have exactly the list's length, taken from the list and not from n, since
            // random_list may return fewer.
            const std::string fault = posting_blocks::decode_list(bytes, list.docs.size(), doc_count, docs.data(), counts.data());
            const std::string label = "round trip of " + std::to_string(n) + " postings below " + std::to_string(doc_count);
            check(fault.empty(), label + ": " + fault);
            check(docs == list.docs && counts == list.counts, label);
        }
    }
    // All documents consecutive and all counts 1: nothing but the widths.
    std::vector<uint32_t> run(256);
    for (uint32_t i = 0; i < run.size(); ++i) {
        run[i] = i;
    }
    std::vector<uint8_t> bytes;
    posting_blocks::append_list(run, std::vector<uint8_t>(run.size(), 1), bytes);
    // 256 postings make two full blocks. Zero gaps and counts of 1 need no bits of their own, so
    // each block shrinks to its smallest size.
    check(bytes.size() == 2 * posting_blocks::kMinBlockBytes, "a run of counts of 1 packs into its widths alone");
}

void damaged_blocks_are_refused() {
    std::mt19937_64 rng(12);
    // 200 postings give one full block of 128 and a partial one of 72, so the cut and lengthened
    // cases below act on a block that isn't full.
    const List list = random_list(rng, 200, 5000);   // two blocks
    std::vector<uint8_t> good;
    posting_blocks::append_list(list.docs, list.counts, good);
    struct Case {
        std::string label;
        std::vector<uint8_t> bytes;
        uint64_t doc_count;
        std::string fault;
    };
    std::vector<Case> cases;
    // Changes one byte in a copy, leaving the good bytes intact for the next case. Byte 0 is the
    // first block's gap width and byte 1 its count width.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    // Documents are 32-bit and packed counts 8-bit, so 33 and 9 are the first widths beyond what
    // each can use.
    cases.push_back({"gap width 33", with(0, 33), 5000, "width"});
    cases.push_back({"count width 9", with(1, 9), 5000, "width"});
    cases.push_back({"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), 5000, "runs past"});
    cases.push_back({"cut to one byte", std::vector<uint8_t>(good.begin(), good.begin() + 1), 5000, "runs past"});
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    cases.push_back({"a byte left over", longer, 5000, "left after"});
    // The bytes are undamaged here; only the bound changes. Documents must be strictly below it,
    // so a bound equal to the last document has to be refused.
    cases.push_back({"documents past the count", good, list.docs.back(), "not below"});
    cases.push_back({"widened gaps", with(0, 32), 5000, ""});   // runs past or lists a document too far
    for (const Case& c : cases) {
        // Decoded into arrays exactly the list's size: the sanitizer sees any write past them.
        auto docs = std::make_unique<uint32_t[]>(list.docs.size());
        auto counts = std::make_unique<uint8_t[]>(list.docs.size());
        const std::string fault = posting_blocks::decode_list(c.bytes, list.docs.size(), c.doc_count, docs.get(), counts.get());
        // Finding an empty string always succeeds, so a case with no expected text passes on any
        // fault, but still fails if the blocks are accepted.
        check(!fault.empty() && fault.find(c.fault) != std::string::npos, c.label + ": got '" + fault + "'");
    }
}

// Builds a table where two draws in three fall on terms 0 to 3, which gives those terms lists
// spanning many blocks while the rest stay shorter. The vocabulary must have at least 4 terms,
// because those draws index `seen` directly.
FreqTable random_table(unsigned seed, size_t docs, size_t vocab) {
    std::mt19937 rng(seed);
    FreqTable::DocMajor input;
    for (size_t d = 0; d < docs; ++d) {
        std::vector<bool> seen(vocab);
        for (size_t j = 0; j < 6; ++j) {
            const uint32_t id = rng() % 3 == 0 ? rng() % vocab : rng() % 4;   // a few long lists
            // A term may appear only once in a document, so a repeated draw is skipped and a
            // document has between 1 and 6 terms.
            if (!seen[id]) {
                seen[id] = true;
                input.term_ids.push_back(id);
                // About one count in ten is 300 to 1299, too large for one byte, so the table also
                // carries large counts beside its packed ones.
                input.counts.push_back(rng() % 10 == 0 ? 300 + rng() % 1000 : 1 + rng() % 3);
            }
        }
        input.end_document();
    }
    return FreqTable(input, vocab);
}

void lazily_unpacked_lists_equal_the_originals() {
    const FreqTable original = random_table(13, 3000, 50);
    const FreqTable::Packed packed = original.packed();
    const FreqTable::PartsView parts = original.parts();
    // The bytes are passed together with the shared pointer that owns them, since a table that
    // unpacks on first use still has to read them later.
    auto blocks = std::make_shared<std::vector<uint8_t>>(packed.blocks);
    const std::string source = "packed test table";
    // A null pointer makes the table unpack every list at once; a pointer to a name defers the
    // unpacking and supplies the name for error messages. The cast gives both list elements the
    // same type, which the braced list requires.
    for (const std::string* deferred : {static_cast<const std::string*>(nullptr), &source}) {
        const FreqTable table = FreqTable::from_packed(
            parts.doc_count, StoredArray<uint64_t>(std::vector<uint64_t>(parts.offsets.begin(), parts.offsets.end())),
            StoredArray<uint64_t>(packed.byte_starts), *blocks, blocks,
            std::vector<std::pair<uint64_t, uint32_t>>(parts.large_counts.begin(), parts.large_counts.end()), deferred);
        std::vector<std::thread> readers;
        // One int for each reader, not vector<bool>: there, neighbouring flags share a byte and
        // the readers' writes would race.
        std::vector<int> agree(4, 1);
        for (size_t r = 0; r < agree.size(); ++r) {
            // `r` is copied because the loop changes it while threads run; everything else is
            // captured by reference and outlives them, as they are joined below. All readers walk
            // the terms in the same order, so they tend to meet on a list's first use.
            readers.emplace_back([&, r] {
                for (uint32_t id = 0; id < original.id_bound(); ++id) {
                    const auto got = table.docs_of(id);
                    const auto want = original.docs_of(id);
                    // The four-iterator form also compares lengths, so the count loop below, which
                    // runs only while `same` holds, never indexes past the unpacked list.
                    bool same = std::equal(got.begin(), got.end(), want.begin(), want.end());
                    for (size_t j = 0; same && j < want.size(); ++j) {
                        same = table.count_of(id, j) == original.count_of(id, j);
                    }
                    agree[r] &= same ? 1 : 0;
                }
            });
        }
        for (std::thread& t : readers) {
            t.join();
        }
        for (size_t r = 0; r < agree.size(); ++r) {
            check(agree[r] == 1, std::string(deferred ? "unpacked on first use" : "unpacked at once") + ": reader " +
                                     std::to_string(r) + " sees the original lists");
        }
    }
    // A broken list is refused on each use, naming the source; the others still read.
    std::vector<uint8_t> damaged = packed.blocks;
    const uint32_t broken = 1;
    // byte_starts gives where the term's first block begins, and that byte is its gap width; 40 is
    // over the limit of 32. Term 1 is among the frequently drawn ones, so it has a list to damage.
    damaged[packed.byte_starts[broken]] = 40;
    auto damaged_blocks = std::make_shared<std::vector<uint8_t>>(damaged);
    const FreqTable table = FreqTable::from_packed(
        parts.doc_count, StoredArray<uint64_t>(std::vector<uint64_t>(parts.offsets.begin(), parts.offsets.end())),
        StoredArray<uint64_t>(packed.byte_starts), *damaged_blocks, damaged_blocks,
        std::vector<std::pair<uint64_t, uint32_t>>(parts.large_counts.begin(), parts.large_counts.end()), &source);
    // The second attempt shows that a failed first use isn't remembered as done, which would hand
    // out a list that was never properly unpacked.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool refused = false;
        try {
            table.docs_of(broken);
        } catch (const std::invalid_argument& e) {
            refused = std::string(e.what()).find("packed test table: blocks of term 1") == 0;
        }
        check(refused, "a damaged list is refused on use " + std::to_string(attempt + 1));
    }
    check(table.docs_of(0).size() == original.docs_of(0).size(), "a sound list of a damaged table still reads");
    bool refused_whole = false;
    try {
        // With no name given, every list unpacks inside this call, so the exception comes from
        // building the table and not from a later read.
        FreqTable::from_packed(
            parts.doc_count, StoredArray<uint64_t>(std::vector<uint64_t>(parts.offsets.begin(), parts.offsets.end())),
            StoredArray<uint64_t>(packed.byte_starts), *damaged_blocks, damaged_blocks,
            std::vector<std::pair<uint64_t, uint32_t>>(parts.large_counts.begin(), parts.large_counts.end()));
    } catch (const std::invalid_argument& e) {
        refused_whole = std::string(e.what()).find("blocks of term 1") != std::string::npos;
    }
    check(refused_whole, "a damaged list is refused when every list unpacks at once");
}

// Reads the whole file; one that can't be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void index_files_round_trip_and_damaged_postings_stay_safe() {
    std::mt19937 rng(14);
    std::vector<std::vector<std::string>> docs(300);
    for (size_t d = 0; d < docs.size(); ++d) {
        docs[d].push_back("every");
        for (size_t j = rng() % 20; j > 0; --j) {
            docs[d].push_back("w" + std::to_string(rng() % 40));
        }
        // Documents 0, 50, 100 and so on to 250 repeat one word 300 times, a count that doesn't
        // fit in a byte.
        docs[d].insert(docs[d].end(), d % 50 == 0 ? 300 : 0, "many");
    }
    const OwnedCorpus corpus(std::move(docs));
    const OwnedCorpus queries(std::vector<std::vector<std::string>>{{"every", "w1"}, {"many", "w7", "w39"}, {"w0"}});
    BM25 model;
    model.counts = true;
    model.set_model(corpus, 1.5, 0.75);
    // The process id keeps test runs going on at the same time from overwriting each other's file.
    const std::string path = "/tmp/tarnwick-posting-blocks-test-" + std::to_string(::getpid()) + ".twk";
    save_index(model, path);
    const auto expected = model.get_scores(queries);
    for (bool map : {false, true}) {
        const BM25 loaded = load_index<BM25>(path, map);
        check(loaded.get_scores(queries) == expected, std::string("index file round trip, mapped ") + (map ? "yes" : "no"));
    }
    const std::vector<uint8_t> good = read_file(path);
    // The freq section, from the section table (64-byte entries after the 64-byte header).
    uint32_t sections = 0;
    std::memcpy(&sections, good.data() + 20, 4);
    uint64_t offset = 0, length = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        // Entry 2, for example, starts at byte 192. The name sits at the start of an entry, the
        // section's offset at byte 40 and its length at byte 48.
        const uint8_t* entry = good.data() + 64 + 64 * i;
        if (std::strcmp(reinterpret_cast<const char*>(entry), "freq") == 0) {
            std::memcpy(&offset, entry + 40, 8);
            std::memcpy(&length, entry + 48, 8);
        }
    }
    // The length stays 0 when no entry matches, and the loop below would then pass without testing
    // anything.
    check(length > 0, "the file has a freq section");
    size_t refused = 0;
    for (uint64_t at = offset; at < offset + length; ++at) {
        std::vector<uint8_t> bad = good;
        // Flips a single bit, so the byte always differs from the good one; the bit position moves
        // with the offset, so byte 1003 has bit 3 flipped.
        bad[at] = static_cast<uint8_t>(bad[at] ^ (1u << (at % 8)));
        write_file(path, bad);
        try {   // a mapped load skips the section's checksum: the structural checks alone stand guard
            // The model lives only within the try block, so it is gone before the next pass
            // truncates and rewrites the file it was mapped from.
            const BM25 loaded = load_index<BM25>(path, true);
            loaded.get_scores(queries);
            loaded.get_topk(queries, 5);
        } catch (const std::invalid_argument&) {
            ++refused;
        }
    }
    check(refused > 0, "damaged postings are refused");
    std::remove(path.c_str());
}

}  // namespace

int main() {
    lists_round_trip();
    damaged_blocks_are_refused();
    lazily_unpacked_lists_equal_the_originals();
    index_files_round_trip_and_damaged_postings_stay_safe();
    if (failures == 0) {
        std::printf("posting_blocks_tests: all passed\n");
    }
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
