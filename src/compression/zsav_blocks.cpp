#include "compression/zsav_blocks.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace korvel {

Status check_block_sizes(const ZBlock& block, size_t index) {
  if (block.compressed_size < 0 || block.uncompressed_size < 0) {
    return SpssError::zlib("invalid block table: negative size in block " + std::to_string(index));
  }
  return Ok{};
}

size_t inflated_capacity(const ZBlock& block) {
  const auto most =
      static_cast<uint64_t>(std::max(block.compressed_size, 0)) * kMaxInflateRatio + kInflateSlack;
  return static_cast<size_t>(
      std::min(static_cast<uint64_t>(std::max(block.uncompressed_size, 0)), most));
}

namespace {

// One libdeflate decompressor per thread, made on first use (a few KiB of tables).
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

// The stream inflated by libdeflate; false on any failure (damaged data, more output than
// dst_size, no memory), which zlib then meets again and reports in its own words.
bool inflate_fast(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
  thread_local Decompressor decompressor;
  if (decompressor.d == nullptr) return false;
  size_t in = 0, out = 0;
  // Bytes after the stream's end are ignored, as zlib ignores them.
  if (libdeflate_zlib_decompress_ex(decompressor.d, src, src_size, dst, dst_size, &in, &out) !=
      LIBDEFLATE_SUCCESS) {
    return false;
  }
  // A stream shorter than declared leaves zeros, which decode as padding codes.
  if (out < dst_size) std::memset(dst + out, 0, dst_size - out);
  return true;
}

}  // namespace

Status inflate_block(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
  // libdeflate inflates a whole block much faster than zlib; zlib stays for the blocks it
  // refuses, so that their errors keep zlib's messages.
  if (inflate_fast(src, src_size, dst, dst_size)) return Ok{};
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  int rc = inflateInit(&zs);
  if (rc != Z_OK) {
    return SpssError::zlib("single block decompression failed: deflate decompression error");
  }
  uint8_t no_room = 0;
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = static_cast<uInt>(src_size);
  zs.next_out = dst_size > 0 ? dst : &no_room;
  zs.avail_out = static_cast<uInt>(dst_size);
  rc = inflate(&zs, Z_FINISH);
  const size_t produced = dst_size - zs.avail_out;
  std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  switch (rc) {
    case Z_STREAM_END:
      // A stream shorter than declared leaves zeros, which decode as padding codes.
      if (produced < dst_size) std::memset(dst + produced, 0, dst_size - produced);
      return Ok{};
    case Z_OK:
    case Z_BUF_ERROR:
      return SpssError::zlib("single block decompression buffer too small");
    case Z_NEED_DICT:
      return SpssError::zlib(
          "single block decompression failed: deflate decompression error: requires a "
          "dictionary");
    default:
      if (msg.empty()) {
        return SpssError::zlib("single block decompression failed: deflate decompression error");
      }
      return SpssError::zlib("single block decompression failed: deflate decompression error: " +
                             msg);
  }
}

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level: a compressor carries large match-finder tables, built
// once rather than for every 4 MiB block.
libdeflate_compressor* compressor_for(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> cached;
  thread_local int cached_level = -1;
  if (!cached || cached_level != level) {
    cached.reset(libdeflate_alloc_compressor(level));
    cached_level = cached ? level : -1;
  }
  return cached.get();
}

}  // namespace

Result<ByteBuffer> zlib_compress_block(const uint8_t* data, size_t size, int level) {
  libdeflate_compressor* c = compressor_for(level);
  if (!c)
    return SpssError::deflate("zlib compression error: cannot set up level " +
                              std::to_string(level));
  ByteBuffer out(libdeflate_zlib_compress_bound(c, size));
  const size_t n = libdeflate_zlib_compress(c, data, size, out.data(), out.size());
  if (n == 0) return SpssError::deflate("zlib finish error: output does not fit its bound");
  out.resize(n);
  out.shrink_to_fit();  // blocks wait in memory until written: hold only their bytes
  return out;
}

}  // namespace korvel
