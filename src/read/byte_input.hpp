// Byte input: a buffered reader over a file or a memory block, and the byte-order-aware
// SavReader that all dictionary parsing goes through.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace korvel {

// A file read at any offset: a plain file, the plaintext of an encrypted one
// (read/encrypted_input.hpp), or a caller's buffer or file object (python/python_sources.hpp).
// Reads never move a shared position, so the case sources may read one file from several
// threads at once.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Up to `n` bytes at `offset`; 0 at the end of the file.
  virtual Result<size_t> read_at(uint8_t* dst, size_t n, uint64_t offset) const = 0;
  // Exactly `n` bytes at `offset`, or "failed to fill whole buffer".
  Status read_exact_at(uint8_t* dst, size_t n, uint64_t offset) const;
  // The file's size when it was opened.
  virtual uint64_t size() const = 0;
  // Whether reads from several threads proceed side by side. A source that takes them one at
  // a time, and pays for every jump (a file object that decompresses as it goes), is better
  // read in order on one thread.
  virtual bool concurrent_reads() const { return true; }
};

// A descriptor of the regular file at `path`, open for reading (close-on-exec), and the file's
// size. A missing file or a directory fails with the system's error; a FIFO, device or socket
// fails at once with not_regular_file, without waiting for a writer.
struct RegularFile {
  int fd;
  uint64_t size;
};
Result<RegularFile> open_regular_descriptor(const std::string& path);

// The regular file at `path` (open_regular_descriptor), read with pread.
Result<std::shared_ptr<const FileSource>> open_regular_file(const std::string& path);

// A file descriptor read with pread; closes it.
class DescriptorFile final : public FileSource {
 public:
  DescriptorFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~DescriptorFile() override;
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;
  Result<size_t> read_at(uint8_t* dst, size_t n, uint64_t offset) const override;
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// A buffered, seekable byte source: a file read through a buffer of a chosen capacity, or a
// block of memory. Reads are exact or report how much they got; nothing throws.
class BufferedReader {
 public:
  // Opens `path` for reading with a buffer of `capacity` bytes.
  static Result<std::unique_ptr<BufferedReader>> open_file(const std::string& path,
                                                           size_t capacity);
  // Reads `file` from offset 0 with a buffer of `capacity` bytes.
  static std::unique_ptr<BufferedReader> over(std::shared_ptr<const FileSource> file,
                                              size_t capacity);
  // Reads from a copy of `data`.
  static std::unique_ptr<BufferedReader> from_memory(std::vector<uint8_t> data);

  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Reads up to `n` bytes; 0 means end of input. Interrupted reads are retried.
  Result<size_t> read_some(uint8_t* dst, size_t n);
  // Reads exactly `n` bytes, or fails with "failed to fill whole buffer" at end of input.
  Status read_exact(uint8_t* dst, size_t n);
  // Moves to an absolute offset, discarding buffered bytes.
  Status seek(uint64_t offset);
  // Offset of the next byte to be read.
  uint64_t position() const { return pos_base_ + cur_; }
  // Total size of the input (a file's size at open).
  uint64_t size() const { return size_; }
  // Bytes left from the current position to the end of the input (0 past the end).
  uint64_t remaining() const { return size_ > position() ? size_ - position() : 0; }

  // The bytes already buffered beyond the read position.
  std::string_view buffered() const {
    return {reinterpret_cast<const char*>(buf_.data()) + cur_, end_ - cur_};
  }
  // The file read, or nothing for a memory source.
  const std::shared_ptr<const FileSource>& file() const { return file_; }

 private:
  BufferedReader() = default;
  Status fill();

  std::shared_ptr<const FileSource> file_;
  std::vector<uint8_t> buf_;
  size_t cur_ = 0;         // read position inside buf_
  size_t end_ = 0;         // valid bytes in buf_
  uint64_t pos_base_ = 0;  // file offset of buf_[0]
  uint64_t size_ = 0;
};

// Reads the numbers of the header and dictionary in the file's byte order.
class SavReader {
 public:
  explicit SavReader(std::unique_ptr<BufferedReader> source) : src_(std::move(source)) {}

  bool swap_bytes() const { return swap_bytes_; }
  void set_swap_bytes(bool swap) { swap_bytes_ = swap; }

  Status read_exact(uint8_t* dst, size_t n) { return src_->read_exact(dst, n); }
  // Exactly `n` bytes. A length beyond what is left of the input fails at once instead of
  // allocating it.
  Result<std::vector<uint8_t>> read_bytes(uint64_t n);
  Result<int32_t> read_i32();
  Result<int64_t> read_i64();
  // A count of items of at least `item_bytes` each: a negative count fails with the error that
  // `negative(count)` gives, and one whose items cannot fit in the rest of the input fails as
  // the end of the input, before anything is reserved for it.
  template <typename Negative>
  Result<size_t> read_count(uint64_t item_bytes, Negative&& negative) {
    KORVEL_ASSIGN_OR_RETURN(int32_t n, read_i32());
    if (n < 0) return negative(n);
    if (static_cast<uint64_t>(n) > remaining() / item_bytes) return SpssError::unexpected_eof();
    return static_cast<size_t>(n);
  }
  // Reads and discards `n` bytes through a fixed scratch buffer.
  Status skip(uint64_t n);

  uint64_t position() const { return src_->position(); }
  uint64_t remaining() const { return src_->remaining(); }
  BufferedReader& source() { return *src_; }
  std::unique_ptr<BufferedReader> release_source() { return std::move(src_); }

  // Assembles a number from little-endian bytes and applies the file's byte order.
  uint32_t u32_from(const uint8_t* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap_bytes_ ? __builtin_bswap32(v) : v;
  }
  uint64_t u64_from(const uint8_t* p) const {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return swap_bytes_ ? __builtin_bswap64(v) : v;
  }

 private:
  std::unique_ptr<BufferedReader> src_;
  bool swap_bytes_ = false;
};

}  // namespace korvel
