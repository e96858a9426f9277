#include "crypto/sav_encryption.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace korvel::sav_crypto {

namespace {

// The message whose CMAC under the padded password is half of the key.
constexpr uint8_t kKeyMessage[73] = {
    0x00, 0x00, 0x00, 0x01, 0x35, 0x27, 0x13, 0xcc, 0x53, 0xa7, 0x78, 0x89, 0x87, 0x53, 0x22,
    0x11, 0xd6, 0x5b, 0x31, 0x58, 0xdc, 0xfe, 0x2e, 0x7e, 0x94, 0xda, 0x2f, 0x00, 0xcc, 0x15,
    0x71, 0x80, 0x0a, 0x6c, 0x63, 0x53, 0x00, 0x38, 0xc3, 0x38, 0xac, 0x22, 0xf3, 0x63, 0x62,
    0x0e, 0xce, 0x85, 0x3f, 0xb8, 0x07, 0x4c, 0x4e, 0x2b, 0x77, 0xc7, 0x21, 0xf5, 0x1a, 0x80,
    0x1d, 0x67, 0xfb, 0xe1, 0xe1, 0x83, 0x07, 0xd8, 0x0d, 0x00, 0x00, 0x01, 0x00};

SpssError openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  return SpssError::encryption(std::string(what) + " failed in OpenSSL: " + text);
}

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

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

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

Result<Key> key_from_password(std::string_view password) {
  uint8_t padded[32] = {};
  std::memcpy(padded, password.data(), std::min(password.size(), kPasswordBytes));
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return openssl_error("CMAC");
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return openssl_error("CMAC");
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  uint8_t cmac[16];
  size_t cmac_len = 0;
  if (EVP_MAC_init(ctx.get(), padded, sizeof padded, params) != 1 ||
      EVP_MAC_update(ctx.get(), kKeyMessage, sizeof kKeyMessage) != 1 ||
      EVP_MAC_final(ctx.get(), cmac, &cmac_len, sizeof cmac) != 1 || cmac_len != sizeof cmac) {
    return openssl_error("CMAC");
  }
  Key key;
  std::memcpy(key.data(), cmac, 16);
  std::memcpy(key.data() + 16, cmac, 16);
  return key;
}

Status crypt_blocks(const Key& key, bool encrypt, const uint8_t* in, uint8_t* out, size_t n) {
  if (n % kBlockBytes != 0) return SpssError::encryption("a partial block of ciphertext");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return openssl_error("AES");
  }
  // EVP_CipherUpdate takes an int length: large runs go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  while (n > 0) {
    const size_t take = std::min(n, kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(take)) != 1 ||
        static_cast<size_t>(written) != take) {
      return openssl_error("AES");
    }
    in += take;
    out += take;
    n -= take;
  }
  return Ok{};
}

bool starts_system_file(const uint8_t* block) {
  return std::memcmp(block, "$FL2@(#)", 8) == 0 || std::memcmp(block, "$FL3@(#)", 8) == 0;
}

}  // namespace korvel::sav_crypto
