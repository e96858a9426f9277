/*
 * Turns plaintext writes at file offsets into the blocks of an encrypted file. Appends are cut
 * into whole blocks that are encrypted and emitted at once, and the leftover partial block waits
 * in tail_. Rewrites of earlier bytes re-encrypt whole blocks from plaintext copies held in kept_.
 * keep_for_rewrite must name a range before its bytes are first written, because remember only
 * fills blocks that are already in kept_. Every emitted offset is shifted past the wrapper header,
 * which goes out before any block.
 */
#include "writer/encrypted_output.hpp"

#include <algorithm>
#include <cstring>

namespace korvel {

namespace {

using sav_crypto::kBlockBytes;
using sav_crypto::kWrapperBytes;

// Plaintext encrypted per step: bounds the scratch memory.
constexpr size_t kStepBytes = size_t{1} << 20;

}  // namespace

Result<std::unique_ptr<OutputCipher>> OutputCipher::make(std::string_view password) {
  KORVEL_ASSIGN_OR_RETURN(sav_crypto::Key key, sav_crypto::key_from_password(password));
  return std::unique_ptr<OutputCipher>(new OutputCipher(key));
}

// try_emplace leaves an already kept block, and its plaintext, untouched. With 16-byte blocks,
// offset 10 and n 20 keep blocks 0 and 1.
void OutputCipher::keep_for_rewrite(uint64_t offset, size_t n) {
  if (n == 0) return;
  for (uint64_t b = offset / kBlockBytes; b <= (offset + n - 1) / kBlockBytes; ++b) {
    kept_.try_emplace(b, Block{});
  }
}

void OutputCipher::remember(uint64_t at, const uint8_t* plain, size_t n) {
  if (kept_.empty() || n == 0) return;
  const uint64_t last = (at + n - 1) / kBlockBytes;
  for (auto it = kept_.lower_bound(at / kBlockBytes); it != kept_.end() && it->first <= last;
       ++it) {
    const uint64_t start = std::max(at, it->first * kBlockBytes);
    const uint64_t stop = std::min(at + n, (it->first + 1) * kBlockBytes);
    std::memcpy(it->second.data() + (start - it->first * kBlockBytes), plain + (start - at),
                static_cast<size_t>(stop - start));
  }
}

Status OutputCipher::emit_header(const Emit& emit) {
  if (header_written_) return Ok{};
  const auto header = sav_crypto::wrapper_header();
  KORVEL_TRY(emit(0, header.data(), header.size()));
  header_written_ = true;
  return Ok{};
}

// Steps of at most kStepBytes keep scratch_ bounded. Every caller passes a whole number of blocks,
// and each call encrypts them from the key alone, so a single block can be emitted again on its
// own.
Status OutputCipher::emit_blocks(uint64_t at, const uint8_t* plain, size_t n, const Emit& emit) {
  while (n > 0) {
    const size_t take = std::min(n, kStepBytes);
    scratch_.resize(take);
    KORVEL_TRY(sav_crypto::crypt_blocks(key_, true, plain, scratch_.data(), take));
    KORVEL_TRY(emit(kWrapperBytes + at, scratch_.data(), take));
    at += take;
    plain += take;
    n -= take;
  }
  return Ok{};
}

Status OutputCipher::write(uint64_t offset, const uint8_t* data, size_t n, const Emit& emit) {
  KORVEL_TRY(emit_header(emit));
  // This runs before either path, so a kept block already holds the new bytes when a rewrite
  // re-encrypts it.
  remember(offset, data, n);
  if (offset == end_) {
    // Appending: the partial block first, then whole blocks straight from the data.
    const uint64_t tail_start = end_ - tail_.size();
    size_t used = 0;
    if (!tail_.empty()) {
      used = std::min(n, kBlockBytes - tail_.size());
      tail_.insert(tail_.end(), data, data + used);
      if (tail_.size() < kBlockBytes) {
        end_ += n;
        return Ok{};
      }
      KORVEL_TRY(emit_blocks(tail_start, tail_.data(), kBlockBytes, emit));
      tail_.clear();
    }
    const size_t whole = (n - used) / kBlockBytes * kBlockBytes;
    KORVEL_TRY(emit_blocks(offset + used, data + used, whole, emit));
    tail_.assign(data + used + whole, data + n);
    end_ += n;
    return Ok{};
  }
  // Rewriting earlier bytes: every block they touch is encrypted again from its kept
  // plaintext (or the partial block's), now holding the new bytes.
  if (offset > end_ || n > end_ - offset) {
    return SpssError::write("an encrypted file is written at its end or over kept bytes");
  }
  const uint64_t tail_block = end_ / kBlockBytes;
  for (uint64_t b = offset / kBlockBytes; b <= (offset + n - 1) / kBlockBytes; ++b) {
    const uint64_t start = b * kBlockBytes;
    if (b == tail_block && !tail_.empty()) {
      const uint64_t from = std::max(offset, start);
      const uint64_t to = std::min<uint64_t>(offset + n, start + tail_.size());
      std::memcpy(tail_.data() + (from - start), data + (from - offset),
                  static_cast<size_t>(to - from));
      continue;  // written with its padding at the next flush
    }
    auto kept = kept_.find(b);
    if (kept == kept_.end()) {
      return SpssError::write("an encrypted file's bytes were rewritten without being kept");
    }
    KORVEL_TRY(emit_blocks(start, kept->second.data(), kBlockBytes, emit));
  }
  return Ok{};
}

Status OutputCipher::finish(const Emit& emit) {
  KORVEL_TRY(emit_header(emit));
  Block last;
  // PKCS #7 padding: a tail of k bytes gets kBlockBytes - k bytes of that value, and an empty tail
  // becomes a whole block of padding. tail_ and end_ are left as they are, so a later write or
  // finish emits this block again at the same offset.
  const auto pad = static_cast<uint8_t>(kBlockBytes - tail_.size());
  std::copy(tail_.begin(), tail_.end(), last.begin());
  std::fill(last.begin() + static_cast<std::ptrdiff_t>(tail_.size()), last.end(), pad);
  return emit_blocks(end_ - tail_.size(), last.data(), kBlockBytes, emit);
}

}  // namespace korvel
