// Resolution of the dictionary: the records read by the record loop (read/dictionary.hpp),
// interpreted together once the file's encoding is known, into metadata, a column list and an
// encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/encoding.hpp"
#include "metadata.hpp"
#include "read/dictionary.hpp"

namespace korvel {

struct ResolvedDictionary {
  SpssMetadata metadata;
  FileHeader header;  // as read; its nominal_case_size plays no part in the row layout
  // The columns in dictionary order, one per entry of metadata.variable_names. Every column's
  // slots, segments included, lie inside the row.
  std::vector<VariableRecord> variables;
  encoding::Encoding encoding = encoding::Encoding::windows_1252;
  // Slots of one case row: the number of type-2 records. Other writers often store -1 or 0
  // as the header's nominal case size, so that field is never used for this.
  size_t slots_per_row = 0;
};

// Interprets the records together. Never fails: references that lead nowhere are dropped.
// Texts are decoded in `encoding_override` when the caller names one, whatever the file says:
// names and the header's texts too, valid UTF-8 or not.
//
// Column names are unique: a column whose name an earlier column already has is renamed to
// that name with "_2" appended, or "_3", ..., the first that no column has ("Q1", "Q1" and
// "Q1_2" become "Q1", "Q1_3" and "Q1_2"), so that every column keeps its own metadata.
// Without an override, the header's file label, creation date and creation time are read as
// UTF-8 when they are valid UTF-8, else in the file's encoding, like the names.
ResolvedDictionary resolve_dictionary(
    RawDictionary raw, std::optional<encoding::Encoding> encoding_override = std::nullopt);

// The decoding of texts stored in the file's encoding: valid UTF-8 in a UTF-8 file stands
// as it is; otherwise a byte-order mark selects UTF-8/UTF-16 and is removed, or `e` decodes.
// Malformed sequences become U+FFFD.
inline std::string decode_text(std::string_view bytes, encoding::Encoding e) {
  std::string out;
  encoding::decode_text_append(e, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               out);
  return out;
}

// Removes every trailing space and U+FFFD (the remains of a cut multi-byte character).
std::string clean_label(std::string text);

// The encoding of a file's texts: the caller's `override` when given (old writers declared
// code pages that their texts were not in); else a subtype-20 name if present (a name the
// encoding standard does not know, or an empty one, gives windows-1252), else the integer
// info's character code, else windows-1252.
encoding::Encoding choose_encoding(const std::optional<std::string>& encoding_name,
                                   const std::optional<IntegerInfo>& integer_info,
                                   std::optional<encoding::Encoding> override = std::nullopt);

// What the file itself says of its encoding: the subtype-20 name as written, else "code page N"
// from the integer info; nothing when it says nothing.
std::optional<std::string> declared_encoding(const std::optional<std::string>& encoding_name,
                                             const std::optional<IntegerInfo>& integer_info);

// The creation time text from the header's date and time: "2024-03-05 14:30:00" for
// "05 Mar 24" and "14:30:00", "1996-04-30 ..." for "30 Apr 96" (two-digit years 70 to 99
// are 19yy); a date of another shape gives the date, a space and the time.
std::string format_creation_time(std::string_view date, std::string_view time);

// Slots a string of `width` bytes in `n_segments` segments occupies from its first slot: every
// segment but the last takes 32 slots (255 bytes), the last holds the rest of the width at 252
// bytes per earlier segment. A numeric variable takes 1.
size_t slots_occupied(const VarType& type, size_t n_segments);

}  // namespace korvel
