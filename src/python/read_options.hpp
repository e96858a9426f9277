// The keyword arguments `password` and `encoding` of the read functions.
#pragma once

#include <optional>

#include "python/binding.hpp"
#include "read/read_options.hpp"

namespace korvel::py {

// A password: str (as UTF-8) or bytes; nothing, with TypeError set, for anything else.
std::optional<std::string> as_password(PyObject* o);

// Checks `password` (None, str or bytes) and `encoding` (None or a str naming an encoding);
// nothing, with a Python error set, when either is wrong. An encoding the module cannot name
// raises ValueError saying how to name one.
std::optional<ReadOptions> as_read_options(PyObject* password, PyObject* encoding);

}  // namespace korvel::py
