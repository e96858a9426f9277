// The ciphers of encrypted system files from OpenSSL's libcrypto: AES-CMAC for the key and
// AES-256 ECB for the blocks.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/sav_encryption.hpp"

namespace korvel::sav_crypto {

namespace {

// The message whose CMAC under the padded password is half of the key.
constexpr uint8_t kKeyMessage[73] = {
    0x00, 0x00, 0x00, 0x01, 0x35, 0x27, 0x13, 0xcc, 0x53, 0xa7, 0x78, 0x89, 0x87, 0x53, 0x22,
    0x11, 0xd6, 0x5b, 0x31, 0x58, 0xdc, 0xfe, 0x2e, 0x7e, 0x94, 0xda, 0x2f, 0x00, 0xcc, 0x15,
    0x71, 0x80, 0x0a, 0x6c, 0x63, 0x53, 0x00, 0x38, 0xc3, 0x38, 0xac, 0x22, 0xf3, 0x63, 0x62,
    0x0e, 0xce, 0x85, 0x3f, 0xb8, 0x07, 0x4c, 0x4e, 0x2b, 0x77, 0xc7, 0x21, 0xf5, 0x1a, 0x80,
    0x1d, 0x67, 0xfb, 0xe1, 0xe1, 0x83, 0x07, 0xd8, 0x0d, 0x00, 0x00, 0x01, 0x00};

// Takes the oldest queued OpenSSL error, then clears the whole queue so a later failure does not
// report a stale one; with an empty queue the message ends in "unknown error".
SpssError openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  return SpssError::encryption(std::string(what) + " failed in OpenSSL: " + text);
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

Result<Key> key_from_password(std::string_view password) {
  // Only the first kPasswordBytes (10) bytes of the password count, zero-filled to a 32-byte CMAC
  // key: "abc" becomes 'a', 'b', 'c' and 29 zero bytes.
  uint8_t padded[32] = {};
  std::memcpy(padded, password.data(), std::min(password.size(), kPasswordBytes));
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return openssl_error("CMAC");
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return openssl_error("CMAC");
  // OSSL_PARAM_construct_utf8_string takes a mutable char pointer, and the size 0 lets OpenSSL
  // take the length from the string.
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  uint8_t cmac[16];
  size_t cmac_len = 0;
  // Init, update and final must all succeed and yield exactly 16 bytes; any other length is
  // treated as a failure.
  if (EVP_MAC_init(ctx.get(), padded, sizeof padded, params) != 1 ||
      EVP_MAC_update(ctx.get(), kKeyMessage, sizeof kKeyMessage) != 1 ||
      EVP_MAC_final(ctx.get(), cmac, &cmac_len, sizeof cmac) != 1 || cmac_len != sizeof cmac) {
    return openssl_error("CMAC");
  }
  Key key;
  // The 16-byte CMAC fills both halves of the 32-byte AES-256 key.
  std::memcpy(key.data(), cmac, 16);
  std::memcpy(key.data() + 16, cmac, 16);
  return key;
}

Status crypt_blocks(const Key& key, bool encrypt, const uint8_t* in, uint8_t* out, size_t n) {
  // n = 0 passes this check and returns Ok without any cipher call.
  if (n % kBlockBytes != 0) return SpssError::encryption("a partial block of ciphertext");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  // Padding is off so that each update returns exactly its input length; with padding on,
  // decryption would hold back the last block.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return openssl_error("AES");
  }
  // EVP_CipherUpdate takes an int length: large runs go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  // ECB carries no chaining between pieces, so 1 GiB pieces give the same bytes as one call: 3 GiB
  // takes three calls.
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

}  // namespace korvel::sav_crypto
