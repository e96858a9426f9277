// What the caller of a read may say about the file beyond its path.
#pragma once

#include <optional>
#include <string>

#include "encoding/encoding.hpp"

namespace korvel {

struct ReadOptions {
  // The password of an encrypted file (plain or in SPSS's encoded form).
  std::optional<std::string> password;
  // The encoding of the file's texts, whatever the file declares.
  std::optional<encoding::Encoding> encoding;
};

}  // namespace korvel
