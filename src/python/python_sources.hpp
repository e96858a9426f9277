// What the read functions read besides a path: the bytes of a file held by the caller (any
// object with the buffer protocol), read in place, and a binary file object, read at offsets
// through its `seek` and `readinto`. Both are file sources (read/byte_input.hpp), so every
// kind of file (uncompressed, bytecode, zlib, encrypted, portable) reads from them as from a
// path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "python/binding.hpp"
#include "read/byte_input.hpp"

namespace korvel::py {

// The bytes of a buffer the caller holds, read where they are. The buffer is held (and its
// exporter kept alive and unresizable) for as long as the source lives; it is released with
// the interpreter lock, which the last owner takes wherever it lets go.
class PythonBuffer final : public FileSource {
 public:
  // With the interpreter lock held; nullptr with a Python error set when `o` exports no
  // contiguous buffer.
  static std::shared_ptr<const PythonBuffer> open(PyObject* o);
  ~PythonBuffer() override;
  PythonBuffer(const PythonBuffer&) = delete;
  PythonBuffer& operator=(const PythonBuffer&) = delete;

  Result<size_t> read_at(uint8_t* dst, size_t n, uint64_t offset) const override;
  uint64_t size() const override { return static_cast<uint64_t>(view_.len); }

 private:
  PythonBuffer() = default;
  Py_buffer view_{};
};

// A binary file object, from its position when korvel took it to its end. Every read takes
// the interpreter lock, seeks and fills the caller's memory through `readinto` (or copies what
// `read` returns). Reads take turns on a mutex, taken before the interpreter lock, that every
// source over the same object shares, as they share the object's starting position: two
// readers of one object (a metadata read beside an iteration) read it each at its own offsets.
// When the last of them goes, the object's position is set back to that start. A read the
// object fails keeps its exception, which the call's error then names as its cause.
class PythonFile final : public FileSource {
 public:
  // With the interpreter lock held; nullptr with a Python error set when the object cannot
  // seek (io.UnsupportedOperation) or reads text (TypeError).
  static std::shared_ptr<const PythonFile> open(PyObject* file);
  ~PythonFile() override;
  PythonFile(const PythonFile&) = delete;
  PythonFile& operator=(const PythonFile&) = delete;

  Result<size_t> read_at(uint8_t* dst, size_t n, uint64_t offset) const override;
  uint64_t size() const override;
  bool concurrent_reads() const override { return false; }

  // With the interpreter lock held: the exception of the first failed read since the last
  // call, or nothing.
  Ref take_failure() const;

  struct Object;  // the object and what the sources over it share

 private:
  PythonFile() = default;
  // Fills dst from the object's position on, up to n bytes or its end; with the object's
  // mutex and the interpreter lock held.
  Result<size_t> fill(uint8_t* dst, size_t n) const;
  // The pending Python exception as an error value with its message; the exception is kept as
  // the failure (the first one only) and cleared.
  SpssError take_exception() const;

  std::shared_ptr<Object> object_;
  mutable Ref failure_;  // under the interpreter lock
};

// The source argument of a read function: a path, or a buffer or file object of the caller.
class ReadSource {
 public:
  // str or bytes: a file path (as_path); any other object with the buffer protocol: the
  // file's bytes; an object with `read` (or `readinto`) and `seek`: a binary file object.
  // Nothing, with a Python error naming `param`, otherwise.
  static std::optional<ReadSource> from(PyObject* o, const char* param);

  // The input with a buffer of `capacity` bytes, decrypted with `password` when it is an
  // encrypted file. Touches no Python object but through the file source, so it runs without
  // the interpreter lock.
  Result<std::unique_ptr<BufferedReader>> open(size_t capacity,
                                               const std::optional<std::string>& password) const;

  // Called with the error of a failed read already set (returns nullptr for convenience): when
  // the file object raised in a read, its exception becomes the error's cause, or replaces it
  // when it is no Exception (KeyboardInterrupt, SystemExit).
  PyObject* attach_failure() const;
  // raise_spss_error, with the file object's exception attached.
  PyObject* raise_error(const SpssError& error) const;

 private:
  std::optional<std::string> path_;
  std::shared_ptr<const FileSource> file_;
  std::shared_ptr<const PythonFile> python_file_;
};

}  // namespace korvel::py
