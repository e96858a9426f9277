// Encrypted system files, decrypted as they are read: a file source whose bytes are the
// plaintext of the file's AES blocks. Every 16-byte block decrypts on its own, so any range is
// read by decrypting the blocks that hold it; nothing is decrypted ahead or written anywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crypto/sav_encryption.hpp"
#include "error.hpp"
#include "read/byte_input.hpp"

namespace korvel {

class DecryptedFile final : public FileSource {
 public:
  // The plaintext of `file`, an encrypted system file (its wrapper header included). The
  // password is tried as typed, then as SPSS's encoded form; the one whose key decrypts the
  // first block into a system file's header is used. Fails when no password is given, when
  // none matches, and when the ciphertext is not whole blocks or its padding is damaged.
  static Result<std::shared_ptr<const DecryptedFile>> open(
      std::shared_ptr<const FileSource> file, const std::optional<std::string>& password);

  Result<size_t> read_at(uint8_t* dst, size_t n, uint64_t offset) const override;
  uint64_t size() const override { return size_; }
  bool concurrent_reads() const override { return file_->concurrent_reads(); }

 private:
  DecryptedFile(std::shared_ptr<const FileSource> file, const sav_crypto::Key& key)
      : file_(std::move(file)), key_(key) {}

  std::shared_ptr<const FileSource> file_;
  sav_crypto::Key key_;
  uint64_t size_ = 0;  // of the plaintext, padding removed
};

// Reads `file` with a buffer of `capacity` bytes: an encrypted system file as its plaintext,
// decrypted with `password`; any other file as it is (the password unused).
Result<std::unique_ptr<BufferedReader>> open_input(std::shared_ptr<const FileSource> file,
                                                   size_t capacity,
                                                   const std::optional<std::string>& password);
// The same for the regular file at `path`.
Result<std::unique_ptr<BufferedReader>> open_input(const std::string& path, size_t capacity,
                                                   const std::optional<std::string>& password);

}  // namespace korvel
