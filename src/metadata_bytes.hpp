// The metadata model as bytes and back, for pickling: every field exactly as it is (numbers by
// their bits, maps in their order), so that a value read back compares equal to the original.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metadata.hpp"

namespace korvel {

std::string metadata_to_bytes(const SpssMetadata& m);
// Nothing when the bytes are not those of metadata_to_bytes (of this layout version).
std::optional<SpssMetadata> metadata_from_bytes(std::string_view bytes);

}  // namespace korvel
