/*
 * Two builders grow buffers as values are appended, then hand them to a new ArrayData in finish
 * and reset themselves with the same setting. Float64Builder copies 8-byte slots in as raw bits
 * and turns one exact bit pattern into null; it creates a validity bitmap only when the first null
 * arrives and leaves it out of the result when there are no nulls. StringViewBuilder writes
 * 16-byte views, with values of up to 12 bytes held inline and longer ones copied into data
 * blocks. When dedup is on, a repeated long value points at its earlier copy.
 */
#include "arrow/builders.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel::arrow {

static_assert(std::endian::native == std::endian::little,
              "slots are read as little-endian doubles in place");

namespace {

// The validity bitmap keeps 16 spare bytes so a 64-bit block of bits can be merged at any bit
// position with one unaligned word access plus one byte.
constexpr size_t validity_bytes(size_t capacity) {
  // For capacity 100: 12 + 16 = 28 bytes; or_bits at bit 99 touches bytes 12..20, which lie inside
  // it.
  return capacity / 8 + 16;
}

// ORs the low n (1..64) bits of `bits` into the bitmap at bit position pos; the target bits
// must be zero.
inline void or_bits(uint8_t* bitmap, size_t pos, uint64_t bits, size_t n) {
  // Masking keeps bits above n from setting bits past the run being merged.
  if (n < 64) bits &= (uint64_t{1} << n) - 1;
  uint8_t* p = bitmap + (pos >> 3);
  const unsigned shift = pos & 7;
  uint64_t w;
  std::memcpy(&w, p, 8);
  w |= bits << shift;
  std::memcpy(p, &w, 8);
  // When shift + n passes 64, the top bits were shifted out of the word; e.g. pos 13 (shift 5) and
  // n 64: the top 5 bits go into p[8].
  if (shift && n + shift > 64) p[8] |= static_cast<uint8_t>(bits >> (64 - shift));
}

}  // namespace

// ---- Float64Builder ----

Status Float64Builder::set_capacity(size_t capacity) {
  // Keeps capacity * 8 from overflowing size_t.
  if (capacity > (SIZE_MAX >> 4)) return out_of_memory(capacity);
  if (!values_) {
    ARROW_ASSIGN_OR_RETURN(values_, Buffer::allocate(capacity * 8));
  } else {
    ARROW_TRY(values_->reserve(capacity * 8));
  }
  // New bytes are zeroed because or_bits only ORs and needs the target bits to be zero.
  if (validity_) ARROW_TRY(validity_->reserve(validity_bytes(capacity), /*zero_new=*/true));
  capacity_ = capacity;
  return Ok{};
}

Status Float64Builder::reserve(size_t additional) {
  // Guards length_ + additional against overflow.
  if (additional > SIZE_MAX - length_) return out_of_memory(additional);
  if (length_ + additional <= capacity_) return Ok{};
  return set_capacity(length_ + additional);
}

Status Float64Builder::grow(size_t min_capacity) {
  // Doubling with a floor of 64 keeps appends amortized; e.g. capacity 64 and a need of 65 give
  // 128.
  return set_capacity(std::max({min_capacity, capacity_ * 2, size_t{64}}));
}

Status Float64Builder::create_validity() {
  ARROW_ASSIGN_OR_RETURN(validity_, Buffer::allocate(validity_bytes(capacity_), true));
  uint8_t* bm = validity_->mutable_data();
  // Every value before the first null was valid, so the first length_ bits are set; e.g. length 13
  // gives byte 0 = 0xFF and byte 1 = 0x1F, with later bits left zero.
  std::memset(bm, 0xFF, length_ >> 3);
  if (length_ & 7) bm[length_ >> 3] = static_cast<uint8_t>((1u << (length_ & 7)) - 1);
  return Ok{};
}

Status Float64Builder::append_null() {
  if (length_ == capacity_) ARROW_TRY(grow(length_ + 1));
  if (!validity_) ARROW_TRY(create_validity());
  values_->mutable_as<double>()[length_] = 0.0;
  ++length_;
  ++null_count_;
  return Ok{};
}

Status Float64Builder::append_slots(const uint8_t* src, size_t count, size_t stride) {
  if (count == 0) return Ok{};
  ARROW_TRY(reserve(count));
  uint64_t* out = values_->mutable_as<uint64_t>() + length_;
  const uint64_t null_bits = null_bits_;  // a local: stores through `out` could alias the member
  for (size_t done = 0; done < count;) {
    // Blocks of at most 64 rows, so a block's null flags fit one word and merge with one or_bits.
    const size_t n = std::min<size_t>(64, count - done);
    uint64_t nulls = 0;
    const uint8_t* s = src + done * stride;
    for (size_t j = 0; j < n; ++j, s += stride) {
      uint64_t bits;
      std::memcpy(&bits, s, 8);
      // The comparison is bitwise, so only that exact pattern is null and other NaNs stay values;
      // a null stores 0.
      const bool is_null = bits == null_bits;
      nulls |= uint64_t{is_null} << j;
      out[done + j] = is_null ? 0 : bits;
    }
    // Arrow marks valid as 1, so ~nulls is merged. Without a bitmap, nulls is 0 and nothing needs
    // counting.
    if (nulls && !validity_) ARROW_TRY(create_validity());
    if (validity_) {
      or_bits(validity_->mutable_data(), length_, ~nulls, n);
      null_count_ += static_cast<size_t>(std::popcount(nulls));
    }
    length_ += n;
    done += n;
  }
  return Ok{};
}

Result<ArrayRef> Float64Builder::finish() {
  if (!values_) ARROW_TRY(set_capacity(0));
  auto a = std::make_shared<ArrayData>();
  a->type = TypeId::Float64;
  a->length = static_cast<int64_t>(length_);
  a->null_count = static_cast<int64_t>(null_count_);
  values_->set_size(length_ * 8);
  values_->zero_padding();
  // With no nulls the validity slot is null, which validity() treats as all valid.
  if (validity_ && null_count_ > 0) {
    validity_->set_size((length_ + 7) / 8);
    validity_->zero_padding();
    a->buffers = {std::move(validity_), std::move(values_)};
  } else {
    a->buffers = {nullptr, std::move(values_)};
  }
  *this = Float64Builder(null_bits_);
  return ArrayRef(std::move(a));
}

// ---- StringViewBuilder ----

Status StringViewBuilder::grow(size_t min_capacity) {
  // Each view is 16 bytes; this limit keeps cap * sizeof(View) from overflowing.
  size_t cap = std::max({min_capacity, capacity_ * 2, size_t{64}});
  if (cap > (SIZE_MAX >> 5)) return out_of_memory(cap);
  if (!views_) {
    ARROW_ASSIGN_OR_RETURN(views_, Buffer::allocate(cap * sizeof(View)));
  } else {
    ARROW_TRY(views_->reserve(cap * sizeof(View)));
  }
  capacity_ = cap;
  return Ok{};
}

Status StringViewBuilder::reserve(size_t additional) {
  if (additional > SIZE_MAX - length_) return out_of_memory(additional);
  if (length_ + additional <= capacity_) return Ok{};
  return grow(length_ + additional);
}

Status StringViewBuilder::store_long(std::string_view v, int32_t* buffer_index, int32_t* offset) {
  if (dedup_) {
    auto it = stored_.find(v);
    if (it != stored_.end()) {
      *buffer_index = it->second.first;
      *offset = it->second.second;
      return Ok{};
    }
  }
  Buffer* block = blocks_.empty() ? nullptr : blocks_.back().get();
  // A fresh block is used whenever the current one lacks room for the whole value.
  if (!block || block->capacity() - block->size() < v.size()) {
    // A value is never split: it starts a new block when the current one cannot hold it.
    ARROW_ASSIGN_OR_RETURN(BufferPtr fresh, Buffer::allocate(std::max(next_block_size_, v.size())));
    fresh->set_size(0);
    // Block sizes double up to kMaxBlockSize; a larger value gets a block of its own size.
    next_block_size_ = std::min(next_block_size_ * 2, kMaxBlockSize);
    // A block index has to fit the view's int32 field.
    if (blocks_.size() >= static_cast<size_t>(INT32_MAX))
      return Error::invalid("too many string view data blocks");
    blocks_.push_back(std::move(fresh));
    block = blocks_.back().get();
  }
  const size_t at = block->size();
  std::memcpy(block->mutable_data() + at, v.data(), v.size());
  block->set_size(at + v.size());
  *buffer_index = static_cast<int32_t>(blocks_.size() - 1);
  *offset = static_cast<int32_t>(at);
  if (dedup_) {
    // The key views the copy inside the block, not the caller's bytes, so it stays valid after
    // append returns.
    stored_.emplace(std::string_view(reinterpret_cast<const char*>(block->data()) + at, v.size()),
                    std::make_pair(*buffer_index, *offset));
  }
  return Ok{};
}

Status StringViewBuilder::append(std::string_view v) {
  if (v.size() > static_cast<size_t>(INT32_MAX))
    return Error::invalid("a string of " + std::to_string(v.size()) +
                          " bytes does not fit in a string view");
  if (length_ == capacity_) ARROW_TRY(grow(length_ + 1));
  // The view is written where it goes, not assembled in a local and copied: loading 16 bytes
  // that narrower stores just wrote stalls on store forwarding.
  uint8_t* view = views_->mutable_data() + length_ * sizeof(View);
  const auto length = static_cast<uint32_t>(v.size());
  if (v.size() <= static_cast<size_t>(kMaxInlineView)) {
    // The whole view is zeroed first so the padding is zero; e.g. "abc" gives length 3, bytes 4..6
    // set and the rest zero.
    std::memset(view, 0, sizeof(View));
    std::memcpy(view, &length, 4);
    if (!v.empty()) std::memcpy(view + 4, v.data(), v.size());
  } else {
    int32_t index, offset;
    ARROW_TRY(store_long(v, &index, &offset));
    // Same layout as View::Ref: length, 4-byte prefix, block index, offset. A value is longer than
    // 12 bytes here, so the prefix read stays in range.
    std::memcpy(view, &length, 4);
    std::memcpy(view + 4, v.data(), 4);
    std::memcpy(view + 8, &index, 4);
    std::memcpy(view + 12, &offset, 4);
  }
  ++length_;
  return Ok{};
}

Result<ArrayRef> StringViewBuilder::finish() {
  if (!views_) ARROW_TRY(grow(0));
  auto a = std::make_shared<ArrayData>();
  a->type = TypeId::Utf8View;
  a->length = static_cast<int64_t>(length_);
  views_->set_size(length_ * sizeof(View));
  views_->zero_padding();
  // The buffer order is validity, then views, then blocks, so that block k is buffers[2 + k], as
  // binary_value reads it.
  a->buffers.reserve(2 + blocks_.size());
  a->buffers.push_back(nullptr);
  a->buffers.push_back(std::move(views_));
  for (BufferPtr& b : blocks_) {
    b->zero_padding();
    a->buffers.push_back(std::move(b));
  }
  const bool dedup = dedup_;
  *this = StringViewBuilder(dedup);
  return ArrayRef(std::move(a));
}

}  // namespace korvel::arrow
