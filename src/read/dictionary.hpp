// The file dictionary as it stands in the file: the record loop that reads every record up to
// the termination record, leaving names and texts undecoded for resolution (read/resolve.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/encoding.hpp"
#include "error.hpp"
#include "metadata.hpp"
#include "read/byte_input.hpp"
#include "read/header.hpp"
#include "read/records/display_params.hpp"
#include "read/records/long_string_labels.hpp"
#include "read/records/long_string_missing.hpp"
#include "read/records/machine_info.hpp"
#include "read/value_labels.hpp"
#include "read/variable_record.hpp"

namespace korvel {

// The records as they stand in the file. Of two extension records of one kind the later
// replaces the earlier (subtypes 7 and 19 share `mr_sets_body`); documents accumulate.
//
// Names and the text-valued bodies stay undecoded: the encoding they may need is known only
// once every record has been read (subtype 20 usually follows the variable records), so
// resolution decodes and parses them.
struct RawDictionary {
  FileHeader header;
  std::vector<VariableRecord> variables;  // one per type-2 record, continuations included
  std::vector<ValueLabelSet> value_label_sets;
  std::vector<Bytes> documents;  // lines, trailing padding removed, undecoded
  std::optional<IntegerInfo> integer_info;
  std::optional<FloatInfo> float_info;
  std::vector<VarDisplayEntry> display_entries;
  Bytes long_names_body;           // subtype 13
  Bytes very_long_strings_body;    // subtype 14
  Bytes mr_sets_body;              // subtype 7 or 19, whichever came last
  bool mr_sets_v2 = false;         // `mr_sets_body` came from subtype 19
  Bytes variable_attributes_body;  // subtype 18
  std::optional<std::string> encoding_name;
  std::vector<LongStringLabelSet> long_string_labels;
  std::vector<LongStringMissingEntry> long_string_missing;
  // Short names stand as stored even without a long-name record: a portable file's names,
  // which PSPP and pyreadstat show in upper case.
  bool names_as_stored = false;
};

// Reads the records that follow the header, up to and including the termination record; the
// reader is left at the first byte of the case data.
//
// Malformed structure fails: an unknown record type, a type-3 record not followed by a valid
// type-4 record, a negative count or length ("negative label length -1 in type 2 record" and
// the like, as invalid-variable or, for types 3 and 4, invalid-value-label errors), and a count
// or length that needs more bytes than the input has left ("I/O error: failed to fill whole
// buffer", raised before anything is allocated for it). Malformed extension contents are
// skipped.
Result<RawDictionary> parse_dictionary(SavReader& reader, const FileHeader& header);

}  // namespace korvel
