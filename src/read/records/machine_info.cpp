#include "read/records/machine_info.hpp"

#include <type_traits>

namespace korvel {
namespace {

// Both records are a run of numbers of one type, 4-byte integers or binary64, read into
// `fields` in order; a body too short for all of them gives nothing.
template <typename Info, typename Field, size_t N>
std::optional<Info> parse_fields(ByteSpan body, bool swap_bytes, Field Info::*const (&fields)[N]) {
  if (body.size() < N * sizeof(Field)) return std::nullopt;
  BodyCursor c(body, swap_bytes);
  Info info;
  for (Field Info::*field : fields) {
    if constexpr (std::is_same_v<Field, double>) {
      info.*field = *c.f64();
    } else {
      info.*field = *c.i32();
    }
  }
  return info;
}

}  // namespace

std::optional<IntegerInfo> parse_integer_info(ByteSpan body, bool swap_bytes) {
  static constexpr int32_t IntegerInfo::*kFields[] = {
      &IntegerInfo::version_major, &IntegerInfo::version_minor,      &IntegerInfo::version_revision,
      &IntegerInfo::machine_code,  &IntegerInfo::floating_point_rep, &IntegerInfo::compression_code,
      &IntegerInfo::endianness,    &IntegerInfo::character_code,
  };
  return parse_fields(body, swap_bytes, kFields);
}

std::optional<FloatInfo> parse_float_info(ByteSpan body, bool swap_bytes) {
  static constexpr double FloatInfo::*kFields[] = {&FloatInfo::sysmis, &FloatInfo::highest,
                                                   &FloatInfo::lowest};
  return parse_fields(body, swap_bytes, kFields);
}

}  // namespace korvel
