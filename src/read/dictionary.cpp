#include "read/dictionary.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "read/column_types.hpp"
#include "read/records/encoding_name.hpp"
#include "read/records/long_names.hpp"
#include "read/records/mr_sets.hpp"
#include "read/records/var_attributes.hpp"
#include "read/records/very_long_strings.hpp"
#include "sav_format.hpp"
#include "text.hpp"

namespace korvel {

namespace {

using sav::kDocumentLineBytes;

Status read_documents(SavReader& reader, std::vector<Bytes>& documents) {
  KORVEL_ASSIGN_OR_RETURN(size_t n, reader.read_count(kDocumentLineBytes, [](int32_t count) {
    return SpssError::invalid_variable("negative line count " + std::to_string(count) +
                                       " in type 6 record");
  }));
  documents.reserve(documents.size() + n);
  uint8_t line[kDocumentLineBytes];
  for (size_t i = 0; i < n; ++i) {
    KORVEL_TRY(reader.read_exact(line, kDocumentLineBytes));
    std::string_view kept =
        trim_trailing_padding(std::string_view(reinterpret_cast<char*>(line), sizeof line));
    documents.emplace_back(kept.begin(), kept.end());
  }
  return Ok{};
}

// Keeps in `Member` the body as `Parse` reads it, from what that parser takes: the body, the
// record's count and the file's byte order, or fewer of them.
template <auto Member, auto Parse>
void store(RawDictionary& raw, ByteSpan body, int32_t count, bool swap) {
  if constexpr (std::is_invocable_v<decltype(Parse), ByteSpan, int32_t, bool>) {
    raw.*Member = Parse(body, count, swap);
  } else if constexpr (std::is_invocable_v<decltype(Parse), ByteSpan, bool>) {
    raw.*Member = Parse(body, swap);
  } else {
    raw.*Member = Parse(body);
  }
}

// The extension records resolution uses, each with where its body goes; every other subtype
// is skipped. Text-valued bodies stay raw until the encoding is known.
struct ParsedExtension {
  int32_t subtype;
  Bytes RawDictionary::*raw_body;  // kept undecoded, or
  void (*parse)(RawDictionary& raw, ByteSpan body, int32_t count, bool swap);
};
constexpr ParsedExtension kParsedExtensions[] = {
    {sav::kExtMachineIntegers, nullptr, store<&RawDictionary::integer_info, parse_integer_info>},
    {sav::kExtMachineFloats, nullptr, store<&RawDictionary::float_info, parse_float_info>},
    {sav::kExtDisplayParams, nullptr, store<&RawDictionary::display_entries, parse_display_params>},
    {sav::kExtEncodingName, nullptr, store<&RawDictionary::encoding_name, parse_encoding_name>},
    {sav::kExtLongStringLabels, nullptr,
     store<&RawDictionary::long_string_labels, parse_long_string_labels>},
    {sav::kExtLongStringMissing, nullptr,
     store<&RawDictionary::long_string_missing, parse_long_string_missing>},
    {sav::kExtMrSets, &RawDictionary::mr_sets_body, nullptr},
    {sav::kExtMrSetsV2, &RawDictionary::mr_sets_body, nullptr},
    {sav::kExtLongNames, &RawDictionary::long_names_body, nullptr},
    {sav::kExtVeryLongStrings, &RawDictionary::very_long_strings_body, nullptr},
    {sav::kExtVariableAttributes, &RawDictionary::variable_attributes_body, nullptr},
};

Status read_extension(SavReader& reader, RawDictionary& raw) {
  KORVEL_ASSIGN_OR_RETURN(int32_t subtype, reader.read_i32());
  KORVEL_ASSIGN_OR_RETURN(int32_t size, reader.read_i32());
  KORVEL_ASSIGN_OR_RETURN(int32_t count, reader.read_i32());
  // Both factors are checked: two negative ones would multiply to a plausible length.
  if (size < 0 || count < 0) {
    return SpssError::invalid_variable(
        "negative element size or count in type 7 subtype " + std::to_string(subtype) +
        " record (size " + std::to_string(size) + ", count " + std::to_string(count) + ")");
  }
  const uint64_t len = static_cast<uint64_t>(size) * static_cast<uint64_t>(count);
  if (len > reader.remaining()) return SpssError::unexpected_eof();
  const auto* parsed = std::find_if(std::begin(kParsedExtensions), std::end(kParsedExtensions),
                                    [&](const ParsedExtension& e) { return e.subtype == subtype; });
  if (parsed == std::end(kParsedExtensions)) return reader.skip(len);

  // Every parsed subtype consumes exactly its declared body, whatever its contents, so that
  // a record of unusual size never misaligns the records after it.
  KORVEL_ASSIGN_OR_RETURN(Bytes body, reader.read_bytes(len));
  if (parsed->raw_body) {
    raw.*parsed->raw_body = std::move(body);
    if (parsed->raw_body == &RawDictionary::mr_sets_body)
      raw.mr_sets_v2 = subtype == sav::kExtMrSetsV2;
  } else {
    parsed->parse(raw, body, count, reader.swap_bytes());
  }
  return Ok{};
}

// A variable record's place in the sequence of slots: the records after a string of width w
// are its (w - 1) / 8 continuation records (-1), and a continuation follows nothing else. A
// width outside 0 to 255 is no variable at all. Anything else would shift the row's slots and
// read other variables' bytes (or a number's) as this one's value.
class SlotSequence {
 public:
  Status next(const VariableRecord& v, uint64_t offset) {
    const int32_t code = v.type_code;
    if (code == sav::kContinuationType) {
      if (due_ == 0)
        return error(offset, "a continuation record (type code -1) that continues no string");
      --due_;
      return Ok{};
    }
    KORVEL_TRY(end(offset));
    if (code < 0 || code > static_cast<int32_t>(sav::kMaxShortStringWidth))
      return error(offset, "type code " + std::to_string(code) +
                               " is neither a width from 0 to 255 nor a continuation (-1)");
    due_ = code == 0 ? 0 : (static_cast<size_t>(code) - 1) / sav::kSlotBytes;
    string_offset_ = offset;
    return Ok{};
  }
  // The variables end at `offset` (another variable record, or the termination record): the
  // last string must have had all its continuations.
  Status end(uint64_t offset) const {
    if (due_ == 0) return Ok{};
    return error(string_offset_, "the string variable lacks " + std::to_string(due_) +
                                     " continuation records (type code -1) before offset " +
                                     std::to_string(offset));
  }

 private:
  static SpssError error(uint64_t offset, const std::string& what) {
    return SpssError::invalid_variable("type 2 record at offset " + std::to_string(offset) + ": " +
                                       what);
  }
  size_t due_ = 0;
  uint64_t string_offset_ = 0;
};

}  // namespace

Result<RawDictionary> parse_dictionary(SavReader& reader, const FileHeader& header) {
  RawDictionary raw;
  raw.header = header;
  SlotSequence slots;
  for (;;) {
    const uint64_t offset = reader.position();
    KORVEL_ASSIGN_OR_RETURN(int32_t type, reader.read_i32());
    switch (type) {
      case sav::kRecordVariable: {
        KORVEL_ASSIGN_OR_RETURN(VariableRecord v,
                                read_variable_record(reader, raw.variables.size()));
        KORVEL_TRY(slots.next(v, offset));
        raw.variables.push_back(std::move(v));
        break;
      }
      case sav::kRecordValueLabels: {
        KORVEL_ASSIGN_OR_RETURN(ValueLabelSet set, read_value_label_set(reader));
        raw.value_label_sets.push_back(std::move(set));
        break;
      }
      case sav::kRecordDocument:
        KORVEL_TRY(read_documents(reader, raw.documents));
        break;
      case sav::kRecordExtension:
        KORVEL_TRY(read_extension(reader, raw));
        break;
      case sav::kRecordTermination: {
        KORVEL_TRY(slots.end(offset));
        uint8_t filler[4];
        KORVEL_TRY(reader.read_exact(filler, 4));
        return raw;
      }
      default:
        return SpssError::unexpected_record_type(type, offset);
    }
  }
}

}  // namespace korvel
