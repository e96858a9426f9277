// Encrypted system files: the key of a password, encoded passwords, and reading the plaintext
// of a file encrypted block by block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/sav_encryption.hpp"
#include "read/encrypted_input.hpp"
#include "temp_file.hpp"
#include "writer/encrypted_output.hpp"
#include "writer/output.hpp"

using namespace korvel;
using korvel::testing::TempFile;

namespace {

// Builds n bytes that start with a system-file magic and product text, cut short when n is under
// 18, followed by a pattern in which every offset holds a known value; for i = 20 the byte is 20 *
// 7 + 3 = 143.
std::vector<uint8_t> plaintext(size_t n) {
  std::vector<uint8_t> p(n);
  std::memcpy(p.data(), "$FL2@(#) test file", std::min<size_t>(n, 18));
  for (size_t i = 18; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

// The wrapper, then the PKCS #7 padded plaintext in AES blocks.
std::vector<uint8_t> encrypt(std::vector<uint8_t> plain, const std::string& password) {
  // PKCS #7 always adds 1 to 16 bytes, each equal to the count. 32 bytes of input get a whole
  // block of sixteen 16s, and 17 bytes get fifteen 15s, so the result is always whole blocks.
  const size_t pad = sav_crypto::kBlockBytes - plain.size() % sav_crypto::kBlockBytes;
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  // Encrypts in place, with the same buffer as input and output. EXPECT rather than ASSERT lets a
  // failure show while the helper still returns a vector.
  auto key = sav_crypto::key_from_password(password);
  EXPECT_TRUE(key.ok());
  EXPECT_TRUE(
      sav_crypto::crypt_blocks(key.value(), true, plain.data(), plain.data(), plain.size()).ok());
  // The wrapper header goes in front, unencrypted, followed directly by the cipher blocks.
  auto header = sav_crypto::wrapper_header();
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

// Sizes the vector from size(), so it returns the whole plaintext only when called on a reader
// still at its start.
std::vector<uint8_t> read_all(BufferedReader& reader) {
  std::vector<uint8_t> out(static_cast<size_t>(reader.size()));
  EXPECT_TRUE(reader.read_exact(out.data(), out.size()).ok());
  return out;
}

}  // namespace

TEST(Encryption, KeyOfThePasswordPsppHasTheKnownCmac) {
  auto key = sav_crypto::key_from_password("pspp");
  ASSERT_TRUE(key.ok());
  const uint8_t cmac[16] = {0x3e, 0xda, 0x09, 0x8e, 0x66, 0x04, 0xd4, 0xfd,
                            0xf9, 0x63, 0x0c, 0x2c, 0xa8, 0x6f, 0xb0, 0x45};
  // The key is 32 bytes, and its first and second halves both equal the same 16-byte value.
  EXPECT_EQ(0, std::memcmp(key.value().data(), cmac, 16));
  EXPECT_EQ(0, std::memcmp(key.value().data() + 16, cmac, 16));
}

TEST(Encryption, OnlyTheFirstTenBytesOfAPasswordCount) {
  // A ten-character password and a longer one sharing its first ten characters give the same key,
  // while a nine-character prefix gives a different key.
  auto a = sav_crypto::key_from_password("0123456789");
  auto b = sav_crypto::key_from_password("0123456789 and more");
  auto c = sav_crypto::key_from_password("012345678");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_NE(a.value(), c.value());
}

TEST(Encryption, EncodedPasswords) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Each rejected case breaks exactly one rule: odd length, emptiness, a character outside 33 to
  // 126, or excess length. Decoding reports all of them as nullopt rather than as an error.
  const Case cases[] = {
      {"-|", "b"},
      {"-|-|", "bb"},
      {"-", std::nullopt},                   // odd length
      {"", std::nullopt},                    // empty
      {"- ", std::nullopt},                  // a space is below 33
      {std::string(22, '-'), std::nullopt},  // more than 20 characters
      {"--", "3"},                           // each pair of sets meets in one nibble
      {"-\x7f", std::nullopt},               // DEL is above 126
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sav_crypto::decode_encoded_password(c.text), c.decoded) << c.text;
  }
}

TEST(Encryption, WrapperHeaderIsRecognised) {
  auto h = sav_crypto::wrapper_header();
  const std::string_view text(reinterpret_cast<const char*>(h.data()), h.size());
  EXPECT_TRUE(sav_crypto::is_wrapper(text));
  // Bytes 8 to 19 of the header spell the tag. The 12-byte-prefix check below shows that
  // recognition needs more than the start of the header.
  EXPECT_EQ(text.substr(8, 12), "ENCRYPTEDSAV");
  EXPECT_FALSE(sav_crypto::is_wrapper("$FL2@(#) IBM SPSS STATISTICS"));
  EXPECT_FALSE(sav_crypto::is_wrapper(text.substr(0, 12)));
}

TEST(Encryption, ReadsThePlaintextOfEveryLength) {
  // Lengths around whole blocks: a full block of padding, and 1 to 15 bytes of it.
  for (size_t n : {16u, 17u, 31u, 32u, 33u, 1000u, 70000u}) {
    const std::vector<uint8_t> plain = plaintext(n);
    TempFile file(encrypt(plain, "secret"));
    // 4096 is the reader's buffer size, so the 70000-byte case crosses many buffer refills as well
    // as block edges.
    auto reader = open_input(file.path, 4096, std::string("secret"));
    ASSERT_TRUE(reader.ok()) << n << ": " << reader.error().message();
    // size() is the plaintext length, with the wrapper and the padding removed.
    ASSERT_EQ(reader.value()->size(), n);
    EXPECT_EQ(read_all(*reader.value()), plain) << n;
  }
}

TEST(Encryption, ReadsAnyRangeAtAnyOffset) {
  const std::vector<uint8_t> plain = plaintext(5000);
  TempFile file(encrypt(plain, "secret"));
  auto reader = open_input(file.path, 4096, std::string("secret"));
  ASSERT_TRUE(reader.ok());
  // Reads go to this source by offset, independent of the reader's sequential position.
  const auto& source = reader.value()->file();
  // (15, 2) straddles the first block edge, (4095, 905) crosses the 4096-byte buffer edge and ends
  // exactly at byte 5000, and (4999, 1) reads the last byte.
  for (auto [offset, length] : {std::pair<size_t, size_t>{0, 1},
                                {1, 15},
                                {15, 2},
                                {16, 16},
                                {4095, 905},
                                {4999, 1},
                                {123, 3000}}) {
    std::vector<uint8_t> got(length);
    ASSERT_TRUE(source->read_exact_at(got.data(), length, offset).ok()) << offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + offset)) << offset;
  }
  uint8_t byte;
  // A read starting exactly at the end succeeds with a count of 0 instead of an error.
  auto past = source->read_at(&byte, 1, 5000);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past.value(), 0u);
}

TEST(Encryption, PasswordFailures) {
  TempFile file(encrypt(plaintext(100), "secret"));
  struct Case {
    std::optional<std::string> password;
    const char* message;
  };
  // A missing password gets its own message, while a case-changed password and the empty password
  // are both plain mismatches.
  const Case cases[] = {
      {std::nullopt, "encrypted file: the file is encrypted and needs its password (password=...)"},
      {std::string("Secret"), "encrypted file: the password does not match"},
      {std::string(""), "encrypted file: the password does not match"},
  };
  for (const Case& c : cases) {
    auto reader = open_input(file.path, 4096, c.password);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().message(), c.message);
  }
}

TEST(Encryption, DamagedCiphertextFailsClearly) {
  // The 36-byte wrapper is followed by 112 bytes of cipher: 100 bytes padded by 12 to 7 blocks,
  // 148 bytes in all.
  std::vector<uint8_t> whole = encrypt(plaintext(100), "secret");
  // Cutting 5 bytes leaves 107 bytes after the wrapper, not a multiple of 16. The cut case keeps 6
  // whole blocks but loses the final block, which held the padding.
  std::vector<uint8_t> ragged(whole.begin(), whole.end() - 5);          // not whole blocks
  std::vector<uint8_t> cut(whole.begin(), whole.end() - 16);            // last block gone
  std::vector<uint8_t> header_only(whole.begin(), whole.begin() + 36);  // no data at all
  for (const auto* bytes : {&ragged, &cut, &header_only}) {
    TempFile file(*bytes);
    auto reader = open_input(file.path, 4096, std::string("secret"));
    ASSERT_FALSE(reader.ok());
    // All three must be reported with the Encryption kind.
    EXPECT_EQ(reader.error().kind(), SpssError::Kind::Encryption) << reader.error().message();
  }
}

TEST(Encryption, PlainFilesOpenAsTheyAre) {
  const std::vector<uint8_t> plain = plaintext(300);
  TempFile file(plain);
  // The password is ignored for a file without the wrapper, and the bytes come back unchanged.
  auto reader = open_input(file.path, 4096, std::string("unused"));
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(read_all(*reader.value()), plain);
}

namespace {

// Writes pieces of every size around a block, flushing in between, then rewrites bytes in the
// middle after a seek back, as the .zsav writer does with its header.
void write_pieces(BufferedWriter& w) {
  // The same sequence runs against both writers, so the plain writer's bytes are the expected
  // plaintext of the encrypted one.
  std::vector<uint8_t> plain = plaintext(40000);
  size_t at = 0;
  const uint64_t patch_at = 1003;
  // Marks bytes 1003 to 1026 for a later rewrite, before any write reaches them.
  w.keep_for_rewrite(patch_at, 24);
  // The pieces total 9179 bytes. The flush after the 16-byte piece falls at byte 32, on a block
  // edge, and the pieces after it start off block edges again.
  for (size_t n : {1u, 15u, 16u, 17u, 3u, 4096u, 5000u, 31u}) {
    ASSERT_TRUE(w.write(plain.data() + at, n).ok());
    at += n;
    if (n == 16) {
      ASSERT_TRUE(w.flush().ok());
    }
  }
  // The remaining 30821 bytes bring the total to 40000, passing the marked range long before the
  // seek back.
  ASSERT_TRUE(w.write(plain.data() + at, plain.size() - at).ok());
  // The end position is saved so the writer can return there after the patch and flush from the
  // end.
  const uint64_t end = w.position();
  ASSERT_TRUE(w.seek(patch_at).ok());
  const std::string patch(24, 'P');
  ASSERT_TRUE(w.write(patch).ok());
  ASSERT_TRUE(w.seek(end).ok());
  ASSERT_TRUE(w.flush().ok());
}

}  // namespace

TEST(Encryption, EncryptedWritesDecryptToThePlainWrite) {
  auto plain = BufferedWriter::to_memory();
  write_pieces(*plain);
  auto encrypted = BufferedWriter::to_memory();
  auto cipher = OutputCipher::make("secret");
  ASSERT_TRUE(cipher.ok());
  encrypted->encrypt_with(std::move(cipher).value());
  write_pieces(*encrypted);
  // Padding always adds 1 to 16 bytes, so 40000 plain bytes become 2501 blocks: 36 + 40016 = 40052
  // bytes.
  ASSERT_EQ(encrypted->bytes().size(), 36 + (plain->bytes().size() / 16 + 1) * 16);
  TempFile file(encrypted->bytes());
  auto reader = open_input(file.path, 4096, std::string("secret"));
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  // The decrypted bytes must equal the plain writer's bytes, including the 24 'P' bytes patched
  // after the seek back.
  EXPECT_EQ(read_all(*reader.value()), plain->bytes());
}

TEST(Encryption, RewritingBytesThatWereNotKeptFails) {
  auto w = BufferedWriter::to_memory();
  // No keep_for_rewrite call is made here, so no range is marked for rewriting.
  w->encrypt_with(OutputCipher::make("secret").value());
  const std::vector<uint8_t> plain = plaintext(100);
  ASSERT_TRUE(w->write(plain.data(), plain.size()).ok());
  ASSERT_TRUE(w->seek(5).ok());
  ASSERT_TRUE(w->write("xy").ok());
  // The seek back and the write both succeed; the failure is reported only when the writer seeks
  // away from the changed bytes.
  EXPECT_FALSE(w->seek(100).ok());
}
