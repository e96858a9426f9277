// The block layer of .zsav files, shared by the reader and the writer: the bytecode stream cut
// into blocks that are each one zlib stream (RFC 1950) of its own, framed by a zheader after
// the dictionary and a ztrailer holding the block table. Integers of the zheader and ztrailer
// follow the file's byte order. Blocks compress in parallel and inflate independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/bytecode_encoder.hpp"
#include "error.hpp"
#include "sav_format.hpp"

namespace korvel {

// Deflate cannot expand its input more than about 1032 times: a block's declared size is only
// an upper bound, and what is allocated for it is bounded by what its stream can produce.
inline constexpr uint64_t kMaxInflateRatio = 1032;
inline constexpr uint64_t kInflateSlack = 4096;
struct ZHeader {
  int64_t zheader_ofs = 0;
  int64_t ztrailer_ofs = 0;
  int64_t ztrailer_len = 0;
};

// One entry of the block table.
struct ZBlock {
  int64_t uncompressed_ofs = 0;
  int64_t compressed_ofs = 0;  // file offset of the block's zlib stream
  int32_t uncompressed_size = 0;
  int32_t compressed_size = 0;
};

struct ZTrailer {
  int64_t ztrailer_bias = 0;  // recorded by writers; decoding uses the header's bias
  int64_t ztrailer_zero = 0;
  int32_t block_size = 0;
  int32_t n_blocks = 0;
  std::vector<ZBlock> blocks;  // in stream order
};

// Checks the sizes of block `index` of a table (see read_ztrailer).
Status check_block_sizes(const ZBlock& block, size_t index);

// The bytes a block is inflated into: its declared uncompressed size, but never more than its
// compressed stream can produce.
size_t inflated_capacity(const ZBlock& block);

// Inflates one zlib stream in one call into exactly dst_size bytes; bytes the stream does not
// produce are set to 0.
Status inflate_block(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size);

// One zlib stream holding `size` bytes at `level` (0 to 9; 0 stores them uncompressed).
// Safe to call from several threads at once.
Result<ByteBuffer> zlib_compress_block(const uint8_t* data, size_t size, int level);

}  // namespace korvel
