/*
 * Presents a file source either as it is or, when its first bytes form the encryption wrapper, as
 * a DecryptedFile whose bytes are the plaintext. DecryptedFile::open checks that the ciphertext
 * after the wrapper is whole blocks. It then tries each candidate password against the first
 * block, and decrypts the last block to strip its PKCS #7 padding and fix the plaintext size.
 * read_at later decrypts only the blocks covering each requested range, in steps of at most
 * kStepBytes. open_input sniffs the head of the file and wraps whichever source applies in a
 * BufferedReader.
 */
#include "read/encrypted_input.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel {

namespace {

using sav_crypto::kBlockBytes;
using sav_crypto::kWrapperBytes;

// Ciphertext decrypted per step of a read: bounds the scratch memory of one read.
constexpr size_t kStepBytes = size_t{1} << 20;

// The typed password is always tried first; the decoded form is added only when
// decode_encoded_password yields one.
std::vector<std::string> candidate_passwords(const std::string& password) {
  std::vector<std::string> out{password};
  if (auto decoded = sav_crypto::decode_encoded_password(password)) out.push_back(*decoded);
  return out;
}

}  // namespace

Result<std::shared_ptr<const DecryptedFile>> DecryptedFile::open(
    std::shared_ptr<const FileSource> file, const std::optional<std::string>& password) {
  const uint64_t total = file->size();
  // At least one block must follow the wrapper and the rest must be whole blocks: with 16-byte
  // blocks, 40 bytes after the wrapper fail (40 % 16 = 8) and 48 pass.
  if (total < kWrapperBytes + kBlockBytes || (total - kWrapperBytes) % kBlockBytes != 0) {
    return SpssError::encryption(
        "the encrypted data are not whole 16-byte blocks (the file is truncated or damaged)");
  }
  // Checked after the size, so a damaged file reports its damage even when no password is given.
  if (!password) {
    return SpssError::encryption("the file is encrypted and needs its password (password=...)");
  }
  uint8_t first[kBlockBytes];
  // Only the first ciphertext block, just past the wrapper, is needed to test each key.
  KORVEL_TRY(file->read_exact_at(first, kBlockBytes, kWrapperBytes));
  std::optional<sav_crypto::Key> key;
  for (const std::string& candidate : candidate_passwords(*password)) {
    KORVEL_ASSIGN_OR_RETURN(sav_crypto::Key k, sav_crypto::key_from_password(candidate));
    uint8_t plain[kBlockBytes];
    KORVEL_TRY(sav_crypto::crypt_blocks(k, false, first, plain, kBlockBytes));
    if (sav_crypto::starts_system_file(plain)) {
      key = k;
      break;
    }
  }
  // No candidate's key decrypted the first block into a system file's header.
  if (!key) return SpssError::encryption("the password does not match");

  std::shared_ptr<DecryptedFile> out(new DecryptedFile(std::move(file), *key));
  // PKCS #7 padding: the last byte counts the bytes of padding, 1 to 16, all equal to it.
  const uint64_t cipher_bytes = total - kWrapperBytes;
  uint8_t last[kBlockBytes];
  // The last ciphertext block ends at the end of the file; it is decrypted in place to read its
  // padding.
  KORVEL_TRY(out->file_->read_exact_at(last, kBlockBytes, total - kBlockBytes));
  KORVEL_TRY(sav_crypto::crypt_blocks(out->key_, false, last, last, kBlockBytes));
  const uint8_t pad = last[kBlockBytes - 1];
  // A pad byte of 0 or above 16 fails, as does any mismatching byte among the last `pad`. With pad
  // 4, the last four bytes must all be 4 and the plaintext is cipher_bytes - 4 long.
  if (pad < 1 || pad > kBlockBytes ||
      !std::all_of(last + kBlockBytes - pad, last + kBlockBytes,
                   [pad](uint8_t b) { return b == pad; })) {
    return SpssError::encryption(
        "the padding of the last block is damaged (the file is truncated or damaged)");
  }
  out->size_ = cipher_bytes - pad;
  return std::shared_ptr<const DecryptedFile>(std::move(out));
}

Result<size_t> DecryptedFile::read_at(uint8_t* dst, size_t n, uint64_t offset) const {
  // Reads at or past the end return 0 bytes, and n is clipped so the padding is never returned.
  if (offset >= size_) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  std::vector<uint8_t> blocks;
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    // Each step starts at the block holding `at`. For offset 20 and n 10, first is 16, end is 32
    // and len is 16, and the copy starts 4 bytes into the decrypted block.
    const uint64_t first = at - at % kBlockBytes;
    const size_t take = std::min(n - done, kStepBytes);
    // Within the ciphertext: the plaintext ends no later than its last block.
    const uint64_t end = (at + take + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    const auto len = static_cast<size_t>(end - first);
    // The buffer is reused across steps, so scratch stays within one step plus the alignment on
    // either side.
    blocks.resize(len);
    KORVEL_TRY(file_->read_exact_at(blocks.data(), len, kWrapperBytes + first));
    KORVEL_TRY(sav_crypto::crypt_blocks(key_, false, blocks.data(), blocks.data(), len));
    std::memcpy(dst + done, blocks.data() + (at - first), take);
    done += take;
  }
  return n;
}

Result<std::unique_ptr<BufferedReader>> open_input(std::shared_ptr<const FileSource> file,
                                                   size_t capacity,
                                                   const std::optional<std::string>& password) {
  char head[kWrapperBytes];
  // A file shorter than the wrapper returns fewer bytes; is_wrapper sees only the `got` bytes
  // read.
  KORVEL_ASSIGN_OR_RETURN(size_t got,
                          file->read_at(reinterpret_cast<uint8_t*>(head), sizeof head, 0));
  if (!sav_crypto::is_wrapper(std::string_view(head, got))) {
    // Not encrypted: the password, if any, is ignored.
    return BufferedReader::over(std::move(file), capacity);
  }
  KORVEL_ASSIGN_OR_RETURN(auto plain, DecryptedFile::open(std::move(file), password));
  return BufferedReader::over(std::move(plain), capacity);
}

Result<std::unique_ptr<BufferedReader>> open_input(const std::string& path, size_t capacity,
                                                   const std::optional<std::string>& password) {
  KORVEL_ASSIGN_OR_RETURN(auto file, open_regular_file(path));
  return open_input(std::move(file), capacity, password);
}

}  // namespace korvel
