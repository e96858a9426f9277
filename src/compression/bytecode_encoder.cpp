#include "compression/bytecode_encoder.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel {

namespace {

// The code of one slot, or kCodeRaw when it is stored after the block.
inline uint8_t code_for(uint64_t bits) {
  if (bits == sav::kSysmisBits) return sav::kCodeSysmis;
  if (bits == sav::kBlankBits) return sav::kCodeBlank;
  const double v = std::bit_cast<double>(bits);
  // Integers -99..151 (bias 100); -0.0 fails the bit comparison and stays raw.
  if (v >= 1.0 - sav::kDefaultBias && v <= 251.0 - sav::kDefaultBias) {
    const double code = v + sav::kDefaultBias;
    const auto c = static_cast<int>(code);
    if (static_cast<double>(c) == code &&
        std::bit_cast<uint64_t>(static_cast<double>(c) - sav::kDefaultBias) == bits)
      return static_cast<uint8_t>(c);
  }
  return sav::kCodeRaw;
}

#if defined(__SSE2__)

// The low 32 bits of each 64-bit lane of a and b: {a0, a1, b0, b1}.
inline __m128i low_halves(__m128i a, __m128i b) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i high_halves(__m128i a, __m128i b) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// The codes of four slots, as 32-bit lanes: what code_for gives, two slots per SSE2 lane pair.
// A slot is a small integer when converting `v + bias` to an int32 and back gives exactly its
// bits (so -0.0, fractions, NaN and values out of range all fail), and the int32 is 1..251.
inline __m128i four_codes(const uint8_t* slots) {
  const __m128d bias = _mm_set1_pd(sav::kDefaultBias);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + 16));
  const __m128i ia = _mm_cvttpd_epi32(_mm_add_pd(_mm_castsi128_pd(a), bias));
  const __m128i ib = _mm_cvttpd_epi32(_mm_add_pd(_mm_castsi128_pd(b), bias));
  const __m128i back_a = _mm_castpd_si128(_mm_sub_pd(_mm_cvtepi32_pd(ia), bias));
  const __m128i back_b = _mm_castpd_si128(_mm_sub_pd(_mm_cvtepi32_pd(ib), bias));
  const __m128i lo = low_halves(a, b), hi = high_halves(a, b);
  const __m128i exact = _mm_and_si128(_mm_cmpeq_epi32(low_halves(back_a, back_b), lo),
                                      _mm_cmpeq_epi32(high_halves(back_a, back_b), hi));
  const __m128i code = _mm_unpacklo_epi64(ia, ib);
  const __m128i in_range =
      _mm_and_si128(_mm_cmpgt_epi32(code, _mm_set1_epi32(sav::kCodeFirstSmall - 1)),
                    _mm_cmplt_epi32(code, _mm_set1_epi32(sav::kCodeLastSmall + 1)));
  const __m128i small = _mm_and_si128(exact, in_range);
  auto is = [&](uint64_t bits) {
    return _mm_and_si128(_mm_cmpeq_epi32(lo, _mm_set1_epi32(static_cast<int>(bits))),
                         _mm_cmpeq_epi32(hi, _mm_set1_epi32(static_cast<int>(bits >> 32))));
  };
  const __m128i sysmis = is(sav::kSysmisBits), blank = is(sav::kBlankBits);
  // Otherwise raw; the three special codes are exclusive of one another and of small integers.
  __m128i out = _mm_or_si128(_mm_and_si128(small, code),
                             _mm_andnot_si128(small, _mm_set1_epi32(sav::kCodeRaw)));
  out = _mm_or_si128(out, _mm_and_si128(sysmis, _mm_set1_epi32(sav::kCodeSysmis ^ sav::kCodeRaw)));
  out = _mm_xor_si128(out, _mm_and_si128(blank, _mm_set1_epi32(sav::kCodeBlank ^ sav::kCodeRaw)));
  return out;
}

#endif

// One whole command block: the codes of 8 slots into `codes`, the raw ones after them. Returns
// the end of what it wrote.
inline uint8_t* encode_block(const uint8_t* slots, uint8_t* codes) {
  static_assert(sav::kCodesPerBlock == 8);
  uint8_t* raw = codes + sav::kCodesPerBlock;
#if defined(__SSE2__)
  const __m128i c16 = _mm_packs_epi32(four_codes(slots), four_codes(slots + 32));
  const __m128i c8 = _mm_packus_epi16(c16, c16);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(codes), c8);
  const auto raws = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(c8, _mm_set1_epi8(static_cast<char>(sav::kCodeRaw)))) &
      0xFF);
  // Every slot is copied and the cursor moves past the raw ones only: no branch to mispredict.
  for (size_t k = 0; k < sav::kCodesPerBlock; ++k) {
    std::memcpy(raw, slots + k * sav::kSlotBytes, 8);
    raw += ((raws >> k) & 1) * sav::kSlotBytes;
  }
#else
  for (size_t k = 0; k < sav::kCodesPerBlock; ++k) {
    uint64_t bits;
    std::memcpy(&bits, slots + k * sav::kSlotBytes, 8);
    const uint8_t code = code_for(bits);
    codes[k] = code;
    if (code == sav::kCodeRaw) {
      std::memcpy(raw, &bits, 8);
      raw += 8;
    }
  }
#endif
  return raw;
}

}  // namespace

void BytecodeEncoder::encode_slot(const uint8_t* slot) {
  uint64_t bits;
  std::memcpy(&bits, slot, 8);
  const uint8_t code = code_for(bits);
  if (code == sav::kCodeRaw) pending_[n_pending_++] = bits;
  block_[position_++] = code;
  if (position_ == sav::kCodesPerBlock) flush_block();
}

void BytecodeEncoder::flush_block() {
  const size_t old = out_.size();
  const size_t n = sav::kCodesPerBlock + n_pending_ * sav::kSlotBytes;
  out_.resize(old + n);
  uint8_t* dst = out_.data() + old;
  std::memcpy(dst, block_.data(), sav::kCodesPerBlock);
  std::memcpy(dst + sav::kCodesPerBlock, pending_.data(), n_pending_ * sav::kSlotBytes);
  position_ = 0;
  n_pending_ = 0;
}

void BytecodeEncoder::encode_rows(const uint8_t* rows, size_t n_rows, size_t slots) {
  size_t n = n_rows * slots;
  size_t i = 0;
  // Finish a block left open by the previous call, then encode whole blocks straight into the
  // output (at most 72 bytes each) without growing it block by block.
  for (; i < n && position_ != 0; ++i) encode_slot(rows + i * sav::kSlotBytes);
  const size_t whole = (n - i) / sav::kCodesPerBlock;
  size_t used = out_.size();
  out_.resize(used + whole * (sav::kCodesPerBlock * (1 + sav::kSlotBytes)));
  uint8_t* out = out_.data();
  for (size_t b = 0; b < whole; ++b, i += sav::kCodesPerBlock)
    used = static_cast<size_t>(encode_block(rows + i * sav::kSlotBytes, out + used) - out);
  out_.resize(used);
  for (; i < n; ++i) encode_slot(rows + i * sav::kSlotBytes);
}

void BytecodeEncoder::write_eof() {
  block_[position_++] = sav::kCodeEnd;
  while (position_ < sav::kCodesPerBlock) block_[position_++] = sav::kCodePadding;
  flush_block();
}

}  // namespace korvel
