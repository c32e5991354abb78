#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::posting_blocks {

// A compact, byte-aligned form of one term's postings: blocks of up to kBlockSize postings, each
//   u8 gap width, u8 count width, the packed gaps, the packed counts
// with every packed array holding one value per posting in that many bits, least significant bit
// first, zero padded to a whole byte. A gap is a document's distance to the one before it, less
// one (the first document of a list counts from -1, the first of a later block from the last of
// the block before); a count is the one-byte count of the posting (the table's escape included)
// less one, modulo 256, so that a count of 1 costs no bits. Only the last block of a list holds
// fewer than kBlockSize postings: the posting count of a list fixes every block's posting count.
inline constexpr size_t kBlockSize = 128;
// The smallest block takes two bytes (its widths): a list of n postings takes at least this many
// bytes per kBlockSize postings, which bounds what its decoded form may cost.
inline constexpr size_t kMinBlockBytes = 2;

// Appends the blocks of one list: strictly ascending `docs` and their one-byte `counts`, of equal
// length.
void append_list(std::span<const uint32_t> docs, std::span<const uint8_t> counts, std::vector<uint8_t>& out);

// Decodes a list of `n` postings from exactly `bytes` into docs[0..n) and counts[0..n). Returns
// an empty string, or what the bytes break: a gap width over 32 or a count width over 8, a block
// running past the bytes, bytes left over, a document not below `doc_count`. Documents come out
// strictly ascending.
std::string decode_list(std::span<const uint8_t> bytes, size_t n, uint64_t doc_count, uint32_t* docs, uint8_t* counts);

}  // namespace tarnwick::posting_blocks
