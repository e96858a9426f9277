// Byte output of the writer: a buffered file writer with position and seek, and the
// little-endian primitives every record writer uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace korvel {

class OutputCipher;

// Where the bytes of a writer go when it writes no file of its own (a caller's file object).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes `n` bytes at `offset`, counted from where the output starts.
  virtual Status write_at(uint64_t offset, const uint8_t* data, size_t n) = 0;
  // Whether write_at may be called from a thread of the pool, not only the writing thread.
  virtual bool any_thread() const = 0;
};

// Buffered output to a file (or, for tests, to memory). Failures carry the system's reason.
class BufferedWriter {
 public:
  // Output that replaces `path` whole or not at all: the bytes go to a new file of a unique name
  // in the target's directory (permissions 0666 before the file-creation mask), which commit()
  // renames over the target. Until then the target is untouched; a writer dropped without a
  // successful commit() removes its file. A target refused by check_replaceable is refused
  // here too. A symbolic link is followed: the file it names
  // is replaced and the link kept.
  static Result<std::unique_ptr<BufferedWriter>> create_replacement(const std::string& path,
                                                                    size_t capacity);
  // Fails for a path that names an existing directory, FIFO, device or socket.
  static Status check_replaceable(const std::string& path);
  // Collects everything written in memory; see bytes().
  static std::unique_ptr<BufferedWriter> to_memory();
  // Output to a sink; commit() flushes.
  static std::unique_ptr<BufferedWriter> to_sink(std::unique_ptr<ByteSink> sink, size_t capacity);

  ~BufferedWriter();  // an uncommitted file is removed; a memory target keeps what was flushed
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Status write(const void* data, size_t n);
  Status write(std::string_view s) { return write(s.data(), s.size()); }
  Status flush();
  // Flushes, forces the file to disk and renames it over the target, then forces the directory
  // entry to disk. For a memory target, a flush.
  Status commit();
  // Logical position: bytes handed over so far, buffered ones included.
  uint64_t position() const { return file_pos_ + buf_.size(); }
  // Flushes, then moves to an absolute offset.
  Status seek(uint64_t offset);
  // Whether the output may be written from a thread of the pool (a file or memory may; a sink
  // may say no), so that a write can run beside the pool's work rather than before it.
  bool writes_from_any_thread() const { return !sink_ || sink_->any_thread(); }
  // Memory target only: the bytes written and flushed.
  const std::vector<uint8_t>& bytes() const { return memory_; }

  // Encrypts everything written from now on (writer/encrypted_output.hpp); positions and
  // seeks stay those of the plaintext.
  void encrypt_with(std::unique_ptr<OutputCipher> cipher);
  // The bytes at [offset, offset + n) will be written again after a seek back.
  void keep_for_rewrite(uint64_t offset, size_t n);

 private:
  BufferedWriter() = default;
  Status write_through(const uint8_t* data, size_t n);
  // Bytes of the output as they go to the file, at an offset of their own.
  Status write_raw_at(uint64_t offset, const uint8_t* data, size_t n);

  void discard();

  int fd_ = -1;
  std::string temp_path_;  // the file being written, until commit() renames it
  std::string target_;
  bool to_memory_ = false;
  size_t capacity_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t file_pos_ = 0;  // position of buf_[0]
  std::vector<uint8_t> memory_;
  std::unique_ptr<OutputCipher> cipher_;
  std::unique_ptr<ByteSink> sink_;
};

// The output primitives of the record writers, over a buffered writer.
class SavWriteExt {
 public:
  explicit SavWriteExt(BufferedWriter& w) : w_(w) {}
  Status write_i32_le(int32_t v);
  Status write_i64_le(int64_t v);
  Status write_f64_le(double v);
  Status write_bytes(std::string_view s) { return w_.write(s); }
  // The first min(len, width) bytes of `s`, then spaces up to `width`.
  Status write_fixed_string(std::string_view s, size_t width);
  Status write_zero_padding(size_t n);
  BufferedWriter& writer() { return w_; }

 private:
  BufferedWriter& w_;
};

// Appends little-endian numbers to an in-memory record body.
void append_i32_le(std::string& out, int32_t v);

}  // namespace korvel
