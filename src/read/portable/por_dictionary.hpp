// The header and dictionary of a portable (.por) file, read into the records a system file's
// dictionary gives (read/dictionary.hpp), so that one resolution serves both kinds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "read/byte_input.hpp"
#include "read/dictionary.hpp"
#include "read/portable/por_text.hpp"

namespace korvel::por {

// Header bytes: five 40-byte splash texts, the translation table and the tag "SPSSPORT".
inline constexpr size_t kSplashBytes = 200;
inline constexpr size_t kTableBytes = 256;
inline constexpr size_t kHeaderBytes = kSplashBytes + kTableBytes + 8;
// Bytes of a file enough to hold its header with its line breaks.
inline constexpr size_t kHeadBytes = 2048;

// One variable of the data: its type and where its value goes in a row of 8-byte slots.
struct PorColumn {
  bool is_string = false;
  size_t width = 0;  // strings: bytes
  size_t slot = 0;
};

struct PortableDictionary {
  // Variables as system-file records (continuations for string slots), value labels,
  // documents and the weight; no encoding record: the text is windows-1252 once translated.
  RawDictionary raw;
  std::vector<PorColumn> columns;
  std::string creation_time;      // "YYYY-MM-DD HH:MM:SS" (as written when malformed)
  std::unique_ptr<PorText> text;  // at the first value of the first case
};

// Whether `head`, the first kHeadBytes of a file (or all of a shorter one), holds a portable
// file's header: its tag reads "SPSSPORT" through its translation table.
bool is_portable_header(std::vector<uint8_t> head);

// Reads the header and the dictionary from `reader` at offset 0, up to the data record.
// Malformed records fail with portable-file errors; every count and length is checked
// before anything is allocated for it.
Result<PortableDictionary> read_portable_dictionary(std::unique_ptr<BufferedReader> reader);

}  // namespace korvel::por
