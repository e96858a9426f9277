// A build without OpenSSL's libcrypto (-DKORVEL_ENCRYPTION=OFF): encrypted files are recognised
// and refused with a clear error instead of being read or written.
#include "crypto/sav_encryption.hpp"

namespace korvel::sav_crypto {

namespace {

SpssError no_ciphers() {
  return SpssError::encryption(
      "this build of korvel has no AES (it was built without OpenSSL's libcrypto), so it cannot "
      "read or write encrypted files");
}

}  // namespace

Result<Key> key_from_password(std::string_view) {
  return no_ciphers();
}

Status crypt_blocks(const Key&, bool, const uint8_t*, uint8_t*, size_t) {
  return no_ciphers();
}

}  // namespace korvel::sav_crypto
