// The legacy decoders and UTF-16. Each is the standard's byte-at-a-time state machine run over
// a buffer; where the standard puts bytes back into the stream after an error, the position
// steps back over them (they are always the most recently read bytes, in order).
#include "encoding/decoders.hpp"

#include <algorithm>

#include "encoding/tables_generated.hpp"

namespace korvel::encoding::detail {
namespace {

using namespace korvel::encoding::tables;

uint32_t lookup(const uint16_t* table, size_t size, size_t pointer) {
  return pointer < size ? table[pointer] : 0;
}

uint32_t big5_code_point(size_t pointer) {
  if (pointer < kBig5First || pointer - kBig5First >= kBig5Size) return 0;
  const size_t k = pointer - kBig5First;
  const uint32_t low = kBig5Low[k];
  return ((kBig5Plane2[k >> 3] >> (k & 7)) & 1) != 0 ? 0x20000 | low : low;
}

uint32_t gb18030_ranges_code_point(uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // The one four-byte code outside the ranges' arithmetic.
  if (pointer == 7457) return 0xE7C7;
  const Gb18030Range* end = kGb18030Ranges + kGb18030RangeCount;
  const Gb18030Range* it =
      std::upper_bound(kGb18030Ranges, end, pointer,
                       [](uint32_t p, const Gb18030Range& r) { return p < r.pointer; });
  --it;  // the first range starts at pointer 0
  return it->code_point + (pointer - it->pointer);
}

// Appends the ASCII run at data[i..] and returns its length.
size_t copy_ascii(const uint8_t* data, size_t i, size_t n, std::string& out) {
  const size_t k = ascii_prefix(data + i, n - i);
  out.append(reinterpret_cast<const char*>(data + i), k);
  return k;
}

bool in(uint8_t b, uint8_t lo, uint8_t hi) {
  return b >= lo && b <= hi;
}

}  // namespace

void decode_single_byte(const uint16_t* table, const uint8_t* data, size_t n, std::string& out) {
  size_t i = copy_ascii(data, 0, n, out);
  if (i == n) return;
  // The rest is written in place: every byte becomes at most three bytes of UTF-8 (all code
  // points of these tables, and U+FFFD, are in the BMP).
  const size_t start = out.size();
  out.resize(start + 3 * (n - i));
  char* const base = out.data();
  char* dst = base + start;
  while (i < n) {
    const size_t k = ascii_prefix(data + i, n - i);
    std::memcpy(dst, data + i, k);
    dst += k;
    i += k;
    if (i == n) break;
    const uint32_t cp = table[data[i++] - 0x80];
    dst = put_bmp_utf8(dst, cp != 0 ? cp : 0xFFFD);
  }
  out.resize(static_cast<size_t>(dst - base));
}

void decode_x_user_defined(const uint8_t* data, size_t n, std::string& out) {
  size_t i = 0;
  while (i < n) {
    i += copy_ascii(data, i, n, out);
    if (i == n) break;
    append_utf8(out, 0xF780u + data[i++] - 0x80u);
  }
}

namespace {

// The frame of the decoders whose characters are an ASCII byte or a run of bytes from 0x80 up.
// While `pending()` (a character is under way) each byte goes to the decoder's `resume(b, out)`,
// which returns how far the position moves: 1 takes the byte, 0 reads it again, -1 and -2 also
// read again the bytes before it. Otherwise ASCII is copied in runs and any other byte is taken
// by `start(b, out)`. The end of the input cuts a pending character short (U+FFFD).
template <typename Decoder>
void decode_with(Decoder decoder, const uint8_t* data, size_t n, std::string& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = data[i];
    if (decoder.pending()) {
      i += static_cast<size_t>(decoder.resume(b, out));  // wraps as a step back
      continue;
    }
    if (b < 0x80) {
      i += copy_ascii(data, i, n, out);
      continue;
    }
    ++i;
    decoder.start(b, out);
  }
  if (decoder.pending()) append_replacement(out);
}

// Appends `cp` if the code point is one (not 0) and says whether it was.
bool put(uint32_t cp, std::string& out) {
  if (cp != 0) append_utf8(out, cp);
  return cp != 0;
}

// The end of a lead byte and `trail`, whose character(s) `decoded` says were appended: a failed
// pair is U+FFFD, and its trail byte is read again when it is ASCII.
int end_pair(bool decoded, uint8_t trail, std::string& out) {
  if (decoded) return 1;
  append_replacement(out);
  return trail >= 0x80 ? 1 : 0;
}

// The encodings whose other characters are a lead byte and a trail byte. `single(b, out)` takes
// a byte outside a pair: it says whether the byte leads a pair, else appends what it stands for.
// `pair(lead, trail, out)` appends the character(s) of a pair and says whether it has any.
template <typename Single, typename Pair>
struct LeadTrail {
  Single single;
  Pair pair;
  uint8_t lead = 0;

  bool pending() const { return lead != 0; }
  void start(uint8_t b, std::string& out) {
    if (single(b, out)) lead = b;
  }
  int resume(uint8_t b, std::string& out) {
    const uint8_t l = lead;
    lead = 0;
    return end_pair(pair(l, b, out), b, out);
  }
};
// Spelled out: clang before 17 does not deduce an aggregate's template arguments.
template <typename Single, typename Pair>
LeadTrail(Single, Pair) -> LeadTrail<Single, Pair>;

// Big5's and EUC-KR's bytes outside a pair: 0x81 to 0xFE lead one, the others are errors.
// (A closure, not a function, so that LeadTrail calls it directly.)
constexpr auto leads_81_to_fe = [](uint8_t b, std::string& out) {
  if (in(b, 0x81, 0xFE)) return true;
  append_replacement(out);
  return false;
};

class Gb18030 {
 public:
  // Every later byte of a four-byte code comes with its first.
  bool pending() const { return first_ != 0; }
  void start(uint8_t b, std::string& out) {
    if (b == 0x80) {
      append_utf8(out, 0x20AC);
    } else if (b <= 0xFE) {
      first_ = b;
    } else {
      append_replacement(out);
    }
  }
  // The two-byte codes, by far the most common, are tested for first.
  int resume(uint8_t b, std::string& out) {
    if (second_ == 0) {
      if (in(b, 0x30, 0x39)) {
        second_ = b;
        return 1;
      }
      const uint8_t lead = first_;
      first_ = 0;
      uint32_t cp = 0;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        const unsigned offset = b < 0x7F ? 0x40 : 0x41;
        cp = lookup(kGb18030, kGb18030Size, (lead - 0x81u) * 190 + (b - offset));
      }
      return end_pair(put(cp, out), b, out);
    }
    if (third_ == 0) {
      if (in(b, 0x81, 0xFE)) {
        third_ = b;
        return 1;
      }
      first_ = second_ = 0;
      append_replacement(out);
      return -1;  // second and this byte are read again
    }
    const uint8_t first = first_, second = second_, third = third_;
    first_ = second_ = third_ = 0;
    if (!in(b, 0x30, 0x39)) {
      append_replacement(out);
      return -2;  // second, third and this byte are read again
    }
    const uint32_t pointer = (first - 0x81u) * (10 * 126 * 10) + (second - 0x30u) * (10 * 126) +
                             (third - 0x81u) * 10 + (b - 0x30u);
    if (!put(gb18030_ranges_code_point(pointer), out)) append_replacement(out);
    return 1;
  }

 private:
  uint8_t first_ = 0, second_ = 0, third_ = 0;
};

class EucJp {
 public:
  bool pending() const { return lead_ != 0; }
  void start(uint8_t b, std::string& out) {
    if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
      lead_ = b;
    } else {
      append_replacement(out);
    }
  }
  int resume(uint8_t b, std::string& out) {
    if (lead_ == 0x8E && in(b, 0xA1, 0xDF)) {
      lead_ = 0;
      append_utf8(out, 0xFF61u - 0xA1u + b);
      return 1;
    }
    if (lead_ == 0x8F && in(b, 0xA1, 0xFE)) {
      jis0212_ = true;
      lead_ = b;
      return 1;
    }
    const uint8_t l = lead_;
    lead_ = 0;
    uint32_t cp = 0;
    if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
      const size_t pointer = (l - 0xA1u) * 94 + (b - 0xA1u);
      cp = jis0212_ ? lookup(kJis0212, kJis0212Size, pointer)
                    : lookup(kJis0208, kJis0208Size, pointer);
    }
    jis0212_ = false;
    return end_pair(put(cp, out), b, out);
  }

 private:
  uint8_t lead_ = 0;
  bool jis0212_ = false;
};

}  // namespace

void decode_gb18030(const uint8_t* data, size_t n, std::string& out) {
  decode_with(Gb18030{}, data, n, out);
}

void decode_big5(const uint8_t* data, size_t n, std::string& out) {
  auto pair = [](uint8_t l, uint8_t b, std::string& o) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return false;
    const unsigned offset = b < 0x7F ? 0x40 : 0x62;
    const size_t pointer = (l - 0x81u) * 157 + (b - offset);
    // Four codes decode to a letter and a combining mark.
    uint32_t mark = 0;
    switch (pointer) {
      case 1133:
      case 1164:
        mark = 0x0304;
        break;
      case 1135:
      case 1166:
        mark = 0x030C;
        break;
      default:
        break;
    }
    if (mark != 0) {
      append_utf8(o, pointer < 1164 ? 0x00CA : 0x00EA);
      append_utf8(o, mark);
      return true;
    }
    return put(big5_code_point(pointer), o);
  };
  decode_with(LeadTrail{leads_81_to_fe, pair}, data, n, out);
}

void decode_euc_jp(const uint8_t* data, size_t n, std::string& out) {
  decode_with(EucJp{}, data, n, out);
}

void decode_iso_2022_jp(const uint8_t* data, size_t n, std::string& out) {
  enum class State : uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  State state = State::Ascii;
  State output_state = State::Ascii;
  uint8_t lead = 0;
  bool output_flag = false;
  // i == n stands for the end of the stream, which some states put back and read again.
  size_t i = 0;
  for (;;) {
    const bool eos = i == n;
    const uint8_t b = eos ? 0 : data[i];
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (eos) return;
        ++i;
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output_flag = false;
        if (state == State::Katakana) {
          if (in(b, 0x21, 0x5F)) {
            append_utf8(out, 0xFF61u - 0x21u + b);
          } else {
            append_replacement(out);
          }
        } else if (state == State::LeadByte) {
          if (in(b, 0x21, 0x7E)) {
            lead = b;
            state = State::TrailByte;
          } else {
            append_replacement(out);
          }
        } else if (b > 0x7F || b == 0x0E || b == 0x0F) {
          append_replacement(out);
        } else if (state == State::Roman && b == 0x5C) {
          append_utf8(out, 0x00A5);
        } else if (state == State::Roman && b == 0x7E) {
          append_utf8(out, 0x203E);
        } else {
          out.push_back(static_cast<char>(b));
        }
        break;
      case State::TrailByte: {
        state = State::LeadByte;
        if (eos) {  // the end is read again in the lead-byte state
          append_replacement(out);
          break;
        }
        ++i;
        if (b == 0x1B) {
          state = State::EscapeStart;
          append_replacement(out);
          break;
        }
        uint32_t cp = 0;
        if (in(b, 0x21, 0x7E)) {
          cp = lookup(kJis0208, kJis0208Size, (lead - 0x21u) * 94 + (b - 0x21u));
        }
        if (cp != 0) {
          append_utf8(out, cp);
        } else {
          append_replacement(out);
        }
        break;
      }
      case State::EscapeStart:
        if (!eos && (b == 0x24 || b == 0x28)) {
          ++i;
          lead = b;
          state = State::Escape;
          break;
        }
        // This byte (or the end) is read again in the output state.
        output_flag = false;
        state = output_state;
        append_replacement(out);
        break;
      case State::Escape: {
        const uint8_t l = lead;
        lead = 0;
        bool matched = true;
        State next = State::Ascii;
        if (eos) {
          matched = false;
        } else if (l == 0x28 && b == 0x42) {
          next = State::Ascii;
        } else if (l == 0x28 && b == 0x4A) {
          next = State::Roman;
        } else if (l == 0x28 && b == 0x49) {
          next = State::Katakana;
        } else if (l == 0x24 && (b == 0x40 || b == 0x42)) {
          next = State::LeadByte;
        } else {
          matched = false;
        }
        if (matched) {
          ++i;
          state = output_state = next;
          // Two escapes in a row with nothing between them are an error.
          if (output_flag) append_replacement(out);
          output_flag = true;
          break;
        }
        --i;  // the escape's second byte and this byte (or the end) are read again
        output_flag = false;
        state = output_state;
        append_replacement(out);
        break;
      }
    }
  }
}

void decode_shift_jis(const uint8_t* data, size_t n, std::string& out) {
  auto single = [](uint8_t b, std::string& o) {
    if (b == 0x80) {
      append_utf8(o, 0x80);
    } else if (in(b, 0xA1, 0xDF)) {
      append_utf8(o, 0xFF61u - 0xA1u + b);
    } else if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) {
      return true;
    } else {
      append_replacement(o);
    }
    return false;
  };
  auto pair = [](uint8_t l, uint8_t b, std::string& o) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return false;
    const unsigned offset = b < 0x7F ? 0x40 : 0x41;
    const unsigned lead_offset = l < 0xA0 ? 0x81 : 0xC1;
    const size_t pointer = (l - lead_offset) * 188 + (b - offset);
    if (pointer >= 8836 && pointer <= 10715) {
      append_utf8(o, static_cast<uint32_t>(0xE000 - 8836 + pointer));  // end-user-defined area
      return true;
    }
    return put(lookup(kJis0208, kJis0208Size, pointer), o);
  };
  decode_with(LeadTrail{single, pair}, data, n, out);
}

void decode_euc_kr(const uint8_t* data, size_t n, std::string& out) {
  auto pair = [](uint8_t l, uint8_t b, std::string& o) {
    return in(b, 0x41, 0xFE) && put(lookup(kEucKr, kEucKrSize, (l - 0x81u) * 190 + (b - 0x41u)), o);
  };
  decode_with(LeadTrail{leads_81_to_fe, pair}, data, n, out);
}

void decode_utf16(bool big_endian, const uint8_t* data, size_t n, std::string& out) {
  bool have_lead_byte = false;
  uint8_t lead_byte = 0;
  uint32_t lead_surrogate = 0;  // 0: none
  size_t i = 0;
  while (i < n) {
    const uint8_t b = data[i];
    if (!have_lead_byte) {
      have_lead_byte = true;
      lead_byte = b;
      ++i;
      continue;
    }
    have_lead_byte = false;
    const uint32_t unit =
        big_endian ? (uint32_t{lead_byte} << 8) | b : (uint32_t{b} << 8) | lead_byte;
    if (lead_surrogate != 0) {
      const uint32_t ls = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        ++i;
        append_utf8(out, 0x10000 + ((ls - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      --i;  // both bytes of this unit are read again
      append_replacement(out);
      continue;
    }
    ++i;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_replacement(out);
    } else {
      append_utf8(out, unit);
    }
  }
  if (have_lead_byte || lead_surrogate != 0) append_replacement(out);
}

}  // namespace korvel::encoding::detail
