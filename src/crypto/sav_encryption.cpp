#include "crypto/sav_encryption.hpp"

#include <cstring>
#include <memory>

namespace korvel::sav_crypto {

namespace {

// Encoded passwords: each nibble of a character falls into one of four groups, and the group
// gives the set of nibbles it allows (as a bit mask); a decoded nibble is the one value that
// the first and the second character of its pair both allow.
constexpr uint16_t mask(std::initializer_list<int> values) {
  uint16_t m = 0;
  for (int v : values) m = static_cast<uint16_t>(m | (1u << v));
  return m;
}

struct NibbleSets {
  uint16_t first[4];   // by the group of the pair's first character's nibble
  uint16_t second[4];  // by the group of its second character's
};

constexpr NibbleSets kHighSets = {{mask({0x2, 0x3, 0x6, 0x7}), mask({0x0, 0x1, 0x4, 0x5}),
                                   mask({0x8, 0x9, 0xc, 0xd}), mask({0xa, 0xb, 0xe, 0xf})},
                                  {mask({0x1, 0x3, 0x9, 0xb}), mask({0x0, 0x2, 0x8, 0xa}),
                                   mask({0x4, 0x6, 0xc, 0xe}), mask({0x5, 0x7, 0xd, 0xf})}};
constexpr NibbleSets kLowSets = {{mask({0x0, 0x1, 0x4, 0x5}), mask({0x2, 0x3, 0x6, 0x7}),
                                  mask({0x8, 0x9, 0xc, 0xd}), mask({0xa, 0xb, 0xe, 0xf})},
                                 {mask({0x0, 0x2, 0x8, 0xa}), mask({0x1, 0x3, 0x9, 0xb}),
                                  mask({0x4, 0x6, 0xc, 0xe}), mask({0x5, 0x7, 0xd, 0xf})}};
// Groups of a high nibble (characters 33..126 have 2 to 7) and of a low nibble.
constexpr int kHighGroup[8] = {-1, -1, 0, 1, 2, 3, 3, 2};
constexpr int kLowGroup[16] = {0, 1, 1, 0, 2, 3, 3, 2, 2, 3, 3, 2, 0, 1, 1, 0};

// The one value a mask allows, or -1.
int single(uint16_t m) {
  if (m == 0 || (m & (m - 1)) != 0) return -1;
  return __builtin_ctz(m);
}

}  // namespace

std::array<uint8_t, kWrapperBytes> wrapper_header() {
  std::array<uint8_t, kWrapperBytes> h{};
  h[0] = 0x1c;
  std::memcpy(h.data() + 8, "ENCRYPTEDSAV", 12);
  h[20] = 0x15;
  return h;
}

bool is_wrapper(std::string_view head) {
  return head.size() >= 17 && head.substr(8, 9) == "ENCRYPTED";
}

std::optional<std::string> decode_encoded_password(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kPasswordBytes) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    if (a < 33 || a > 126 || b < 33 || b > 126) return std::nullopt;
    const int high =
        single(kHighSets.first[kHighGroup[a >> 4]] & kHighSets.second[kHighGroup[b >> 4]]);
    const int low = single(kLowSets.first[kLowGroup[a & 15]] & kLowSets.second[kLowGroup[b & 15]]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

bool starts_system_file(const uint8_t* block) {
  return std::memcmp(block, "$FL2@(#)", 8) == 0 || std::memcmp(block, "$FL3@(#)", 8) == 0;
}

}  // namespace korvel::sav_crypto
