// The encryption of password-protected system files (SPSS 21 and later): a 36-byte wrapper
// header, then the whole system file in AES-256 ECB blocks, its key derived from the password
// by AES-CMAC. The ciphers come from OpenSSL's libcrypto (ciphers_openssl.cpp), or in a build
// without it are refused (ciphers_none.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace korvel::sav_crypto {

inline constexpr size_t kWrapperBytes = 36;
inline constexpr size_t kBlockBytes = 16;
// Only this many bytes of a password count.
inline constexpr size_t kPasswordBytes = 10;

using Key = std::array<uint8_t, 32>;

// The wrapper header of an encrypted system file.
std::array<uint8_t, kWrapperBytes> wrapper_header();
// Whether `head` (the first bytes of a file) is an encryption wrapper: "ENCRYPTED" at offset 8.
bool is_wrapper(std::string_view head);

// The password an SPSS "encoded" password stands for: an even number of characters, at most
// 20, each in ASCII 33..126, every pair giving one byte; nothing when `text` is no such form.
std::optional<std::string> decode_encoded_password(std::string_view text);

// The AES-256 key of a password (its first 10 bytes).
Result<Key> key_from_password(std::string_view password);

// Encrypts or decrypts `n` bytes (whole 16-byte blocks) from `in` to `out`, which may be the
// same. Each call has its own cipher state, so calls may run on several threads at once.
Status crypt_blocks(const Key& key, bool encrypt, const uint8_t* in, uint8_t* out, size_t n);

// Whether a decrypted first block starts a system file.
bool starts_system_file(const uint8_t* block);

}  // namespace korvel::sav_crypto
