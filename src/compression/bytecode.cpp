#include "compression/bytecode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel {

static_assert(std::endian::native == std::endian::little,
              "the decoder reads command blocks as little-endian words");

BytecodeState BytecodeState::make(double bias, bool swap_bytes) {
  BytecodeState st;
  auto file_order = [swap_bytes](uint64_t bits) {
    return swap_bytes ? __builtin_bswap64(bits) : bits;
  };
  for (int c = sav::kCodeFirstSmall; c <= sav::kCodeLastSmall; ++c) {
    double v = static_cast<double>(c) - bias;
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    st.value_table[static_cast<size_t>(c)] = file_order(bits);
  }
  st.value_table[sav::kCodeBlank] = kBlankBits;
  st.value_table[sav::kCodeSysmis] = file_order(kSysmisBits);
  return st;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Nonzero exactly when some byte of x is 0.
inline uint64_t any_zero_byte(uint64_t x) {
  return (x - kOnes) & ~x & kHighs;
}
// A block with a 0, 252 or 253 among its codes needs more than table look-ups.
inline bool has_special_code(uint64_t block) {
  return (any_zero_byte(block) |
          any_zero_byte((block & (kOnes * 0xFE)) ^ (kOnes * sav::kCodeEnd))) != 0;
}
inline bool has_end_code(uint64_t block) {
  return any_zero_byte(block ^ (kOnes * sav::kCodeEnd)) != 0;
}

inline void store_slot(uint8_t* out, size_t slot, uint64_t bits) {
  std::memcpy(out + slot * kSlotBytes, &bits, 8);
}

// Decodes rows into dst, or with kStore false only walks over them (dst unused): the codes are
// read and the raw values stepped over, and nothing is written.
template <bool kStore>
DecodeResult decode_or_skip(BytecodeState& st, uint8_t* dst, size_t slots_per_row, size_t max_rows,
                            size_t filled_slots) {
  DecodeResult r;
  if (slots_per_row == 0) {
    r.outcome = DecodeOutcome::OutOfInput;
    return r;
  }
  if (max_rows == 0) return r;

  // The rows are one run of slots: row boundaries matter only for the final count.
  const size_t total = max_rows * slots_per_row;
  const uint8_t* const data = st.data;
  const size_t size = st.size;
  [[maybe_unused]] const uint64_t* const table = st.value_table.data();
  size_t pos = st.position;
  size_t ci = st.command_index;
  uint64_t block;
  std::memcpy(&block, st.command_block.data(), 8);
  size_t s = filled_slots;

  auto finish = [&](DecodeOutcome outcome) {
    st.position = pos;
    st.command_index = ci;
    std::memcpy(st.command_block.data(), &block, 8);
    r.outcome = outcome;
    r.rows = s / slots_per_row;
    r.partial_slots = s % slots_per_row;
    return r;
  };

  for (;;) {
    if (ci == 8) {
      // Whole blocks while the slots and the input surely suffice: a block and up to eight
      // raw values (72 bytes) must be in the data.
      while (pos <= size && size - pos >= 72 && total - s >= 8) {
        uint64_t b;
        std::memcpy(&b, data + pos, 8);
        if (!has_special_code(b)) {
          // Codes 1..251, 254, 255 only: eight look-ups.
          pos += 8;
          block = b;
          if constexpr (kStore) {
            for (unsigned k = 0; k < 8; ++k) store_slot(dst, s + k, table[(b >> (8 * k)) & 0xFF]);
          }
          s += 8;
          continue;
        }
        // With 0s or 253s, branch-free. A block with a 0 cannot reach the last requested slot
        // (at least 8 are left), so 0s after that slot are never consumed here.
        if (has_end_code(b)) break;
        pos += 8;
        block = b;
        if constexpr (!kStore) {
          // Slots are the codes that are not 0; raw values follow for the 253s.
          const uint64_t raw_codes = ~(b ^ (kOnes * sav::kCodeRaw));
          const uint64_t is_raw =
              (raw_codes & (raw_codes >> 1) & (raw_codes >> 2) & (raw_codes >> 3) &
               (raw_codes >> 4) & (raw_codes >> 5) & (raw_codes >> 6) & (raw_codes >> 7)) &
              kOnes;
          const uint64_t zero = ~b & ~(b >> 1) & ~(b >> 2) & ~(b >> 3) & ~(b >> 4) & ~(b >> 5) &
                                ~(b >> 6) & ~(b >> 7) & kOnes;
          pos += 8 * static_cast<size_t>(std::popcount(is_raw));
          s += 8 - static_cast<size_t>(std::popcount(zero));
          continue;
        }
        for (unsigned k = 0; k < 8; ++k) {
          auto c = static_cast<unsigned>((b >> (8 * k)) & 0xFF);
          uint64_t raw;
          std::memcpy(&raw, data + pos, 8);  // in bounds: at most 7 raw values taken before
          // Masks rather than branches: 253s come in no predictable order.
          const uint64_t raw_mask = 0 - static_cast<uint64_t>(c == sav::kCodeRaw);
          store_slot(dst, s, (raw & raw_mask) | (table[c] & ~raw_mask));  // a 0's slot is rewritten
          pos += raw_mask & 8;
          s += c != 0;
        }
      }
      if (s == total) return finish(DecodeOutcome::Complete);
      if (pos > size || size - pos < 8) return finish(DecodeOutcome::OutOfInput);
      std::memcpy(&block, data + pos, 8);
      pos += 8;
      ci = 0;
    }
    // The codes left in the current block, one at a time.
    while (ci < 8) {
      auto c = static_cast<unsigned>((block >> (8 * ci)) & 0xFF);
      ++ci;
      if (c == sav::kCodePadding) continue;
      if (c == sav::kCodeRaw) {
        if (pos > size || size - pos < 8) {
          r.expected = static_cast<uint64_t>(pos) + 8;
          r.got = size;
          --ci;  // retried once the raw value is there
          return finish(DecodeOutcome::Truncated);
        }
        if constexpr (kStore) std::memcpy(dst + s * kSlotBytes, data + pos, 8);
        pos += 8;
      } else if (c == sav::kCodeEnd) {
        st.end_seen = true;
        return finish(DecodeOutcome::End);
      } else if constexpr (kStore) {
        store_slot(dst, s, table[c]);
      }
      if (++s == total) return finish(DecodeOutcome::Complete);
    }
  }
}

}  // namespace

DecodeResult decode_rows(BytecodeState& st, uint8_t* dst, size_t slots_per_row, size_t max_rows,
                         size_t filled_slots) {
  return decode_or_skip<true>(st, dst, slots_per_row, max_rows, filled_slots);
}

DecodeResult skip_rows(BytecodeState& st, size_t slots_per_row, size_t max_rows,
                       size_t filled_slots) {
  return decode_or_skip<false>(st, nullptr, slots_per_row, max_rows, filled_slots);
}

size_t bytecode_rows_left(const BytecodeState& st, size_t slots_per_row, uint64_t more_bytes) {
  if (slots_per_row == 0 || st.end_seen) return 0;
  const uint64_t codes = (st.size > st.position ? st.size - st.position : 0) +
                         (sav::kCodesPerBlock - st.command_index) + more_bytes;
  return static_cast<size_t>(codes / slots_per_row);
}

}  // namespace korvel
