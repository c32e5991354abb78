/*
 * Packs a posting list into blocks of bit-packed gaps and counts, and decodes it again with every
 * length checked. Encoding picks each block's two widths from its own values, so one large gap
 * widens only its own block. The last document of a block carries over as the base of the next, so
 * blocks must be decoded in order from the start. Block lengths are not stored: the decoder
 * derives them from the posting count and the widths.
 */
#include "index/PostingBlocks.h"

#include <algorithm>
#include <bit>

namespace tarnwick::posting_blocks {

namespace {

constexpr unsigned kMaxGapWidth = 32;
constexpr unsigned kMaxCountWidth = 8;

// Zero gives width 0, and such an array takes no bytes at all.
unsigned width_of(uint32_t largest) { return static_cast<unsigned>(std::bit_width(largest)); }

size_t packed_bytes(size_t n, unsigned width) { return (n * width + 7) / 8; }

// Appends `values` in `width` bits each, least significant bit first, padded to a whole byte.
void pack(std::span<const uint32_t> values, unsigned width, std::vector<uint8_t>& out) {
    if (width == 0) {
        return;
    }
    uint64_t pending = 0;
    unsigned bits = 0;
    for (uint32_t v : values) {
        pending |= uint64_t{v} << bits;
        bits += width;
        // Fewer than 8 bits stay pending after this loop, so a 32-bit value always fits in the
        // 64-bit buffer.
        while (bits >= 8) {
            out.push_back(static_cast<uint8_t>(pending));
            pending >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) {
        out.push_back(static_cast<uint8_t>(pending));
    }
}

// Reads n values of `width` bits from `in`, which holds at least packed_bytes(n, width) bytes.
void unpack(const uint8_t* in, size_t n, unsigned width, uint32_t* out) {
    if (width == 0) {
        std::fill_n(out, n, 0u);
        return;
    }
    // The shift is done in 64 bits because a width of 32 would overrun a 32-bit one.
    const uint64_t mask = (uint64_t{1} << width) - 1;
    uint64_t pending = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < n; ++i) {
        while (bits < width) {   // at most 31 bits wait, so 39 fit after a byte
            pending |= uint64_t{*in++} << bits;
            bits += 8;
        }
        out[i] = static_cast<uint32_t>(pending & mask);
        pending >>= width;
        bits -= width;
    }
}

}  // namespace

void append_list(std::span<const uint32_t> docs, std::span<const uint8_t> counts, std::vector<uint8_t>& out) {
    uint32_t gaps[kBlockSize];
    uint32_t stored_counts[kBlockSize];
    // Starting at -1 gives a first document 0 a gap of 0; the signed 64-bit type holds both -1 and
    // every id.
    int64_t previous = -1;
    for (size_t from = 0; from < docs.size(); from += kBlockSize) {
        const size_t n = std::min(kBlockSize, docs.size() - from);
        uint32_t gap_bits = 0;
        uint32_t count_bits = 0;
        for (size_t i = 0; i < n; ++i) {
            gaps[i] = static_cast<uint32_t>(int64_t{docs[from + i]} - previous - 1);
            stored_counts[i] = static_cast<uint8_t>(counts[from + i] - 1);   // a count of 0 stays exact
            previous = docs[from + i];
            // OR keeps the highest set bit of any gap, so its width is that of the largest.
            // Documents 3, 4, 9 give gaps 3, 0, 4, which OR to 7: width 3, 9 bits, 2 bytes.
            gap_bits |= gaps[i];
            count_bits |= stored_counts[i];
        }
        const unsigned gap_width = width_of(gap_bits);
        const unsigned count_width = width_of(count_bits);
        out.push_back(static_cast<uint8_t>(gap_width));
        out.push_back(static_cast<uint8_t>(count_width));
        pack({gaps, n}, gap_width, out);
        pack({stored_counts, n}, count_width, out);
    }
}

std::string decode_list(std::span<const uint8_t> bytes, size_t n, uint64_t doc_count, uint32_t* docs, uint8_t* counts) {
    uint32_t block_counts[kBlockSize];
    const uint8_t* at = bytes.data();
    const uint8_t* const end = bytes.data() + bytes.size();
    int64_t previous = -1;
    for (size_t from = 0; from < n; from += kBlockSize) {
        const size_t block = from / kBlockSize;
        const size_t count = std::min(kBlockSize, n - from);
        if (end - at < 2) {
            return "block " + std::to_string(block) + " runs past the list's bytes";
        }
        const unsigned gap_width = at[0];
        const unsigned count_width = at[1];
        // Must come before unpacking, whose mask and buffer hold only for widths up to 32.
        if (gap_width > kMaxGapWidth || count_width > kMaxCountWidth) {
            return "block " + std::to_string(block) + " has a gap width over 32 or a count width over 8";
        }
        at += 2;
        const size_t gap_bytes = packed_bytes(count, gap_width);
        const size_t count_bytes = packed_bytes(count, count_width);
        if (static_cast<size_t>(end - at) < gap_bytes + count_bytes) {
            return "block " + std::to_string(block) + " runs past the list's bytes";
        }
        // Gaps are unpacked straight into the output and then replaced by their running sums, so
        // gaps need no second buffer.
        uint32_t* const block_docs = docs + from;
        unpack(at, count, gap_width, block_docs);
        unpack(at + gap_bytes, count, count_width, block_counts);
        at += gap_bytes + count_bytes;
        // Gaps add up in 64 bits: no sum of at most 2^32 gaps below 2^32 wraps.
        uint64_t doc = static_cast<uint64_t>(previous + 1);
        for (size_t i = 0; i < count; ++i) {
            doc += block_docs[i];
            block_docs[i] = static_cast<uint32_t>(doc);
            doc += 1;
        }
        const uint64_t last = doc - 1;
        // Documents ascend, so testing the last one covers the block. On failure the output arrays
        // already hold decoded entries.
        if (last >= doc_count) {
            return "block " + std::to_string(block) + " lists a document not below " + std::to_string(doc_count);
        }
        previous = static_cast<int64_t>(last);
        for (size_t i = 0; i < count; ++i) {
            // A stored 255 becomes 256, which the cast turns back into a count of 0.
            counts[from + i] = static_cast<uint8_t>(block_counts[i] + 1);
        }
    }
    if (at != end) {
        return std::to_string(end - at) + " bytes left after the last block";
    }
    return {};
}

}  // namespace tarnwick::posting_blocks
