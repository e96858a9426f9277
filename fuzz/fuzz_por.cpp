// Opens a portable file from the fuzzer's bytes and reads it to the end
// (fuzz/read_harness.hpp). Bytes that do not start with a portable header get an ASCII one
// in front, so that mutations reach the records and the data rather than the header.
#include <algorithm>
#include <string>

#include "read/portable/por_dictionary.hpp"
#include "read_harness.hpp"

namespace {

std::vector<uint8_t> ascii_header() {
  std::string h(korvel::por::kSplashBytes, ' ');
  std::string table(korvel::por::kTableBytes, '0');
  const std::string chars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz .<(+|&[]!$*);^-/";
  table.replace(64, chars.size(), chars);
  h += table + "SPSSPORT";
  return {h.begin(), h.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const size_t head = std::min(size, korvel::por::kHeadBytes);
  if (!korvel::por::is_portable_header({data, data + head})) {
    static const std::vector<uint8_t> header = ascii_header();
    bytes.insert(bytes.begin(), header.begin(), header.end());
  }
  korvel::fuzzing::read_through(bytes);
  return 0;
}
