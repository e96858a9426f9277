// Encryption of a system file as it is written: the writer's bytes, at their offsets, become
// the AES blocks of an encrypted file behind its wrapper header. Whole blocks go out as soon as
// they are complete; the last partial block stays in memory and is written with its PKCS #7
// padding at every flush, so that the file on disk is whole after each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/sav_encryption.hpp"
#include "error.hpp"

namespace korvel {

class OutputCipher {
 public:
  // Writes `n` bytes of the encrypted file at file offset `offset`.
  using Emit = std::function<Status(uint64_t offset, const uint8_t* data, size_t n)>;

  // The cipher of a password (at most 10 bytes count; longer ones are refused by the caller).
  static Result<std::unique_ptr<OutputCipher>> make(std::string_view password);

  // Plaintext `data` at plaintext offset `offset`: at the end of what was written so far, or
  // over earlier bytes that keep_for_rewrite() named.
  Status write(uint64_t offset, const uint8_t* data, size_t n, const Emit& emit);
  // Writes the last block with its padding (the wrapper header too, before any data).
  Status finish(const Emit& emit);
  // The plaintext at [offset, offset + n) will be written again: the blocks around it are kept,
  // so that a later write over part of a block re-encrypts it whole.
  void keep_for_rewrite(uint64_t offset, size_t n);

 private:
  explicit OutputCipher(const sav_crypto::Key& key) : key_(key) {}
  using Block = std::array<uint8_t, sav_crypto::kBlockBytes>;
  // Encrypts whole blocks of plaintext starting at plaintext offset `at` and emits them.
  Status emit_blocks(uint64_t at, const uint8_t* plain, size_t n, const Emit& emit);
  Status emit_header(const Emit& emit);
  // Remembers the plaintext of the kept blocks that [at, at + n) fills.
  void remember(uint64_t at, const uint8_t* plain, size_t n);

  sav_crypto::Key key_;
  bool header_written_ = false;
  uint64_t end_ = 0;                // plaintext bytes written so far
  std::vector<uint8_t> tail_;       // plaintext of the partial block at end_ rounded down
  std::map<uint64_t, Block> kept_;  // block index to its plaintext
  std::vector<uint8_t> scratch_;
};

}  // namespace korvel
