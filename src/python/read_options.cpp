/*
 * Turns the `password` and `encoding` keyword arguments of the read functions into a ReadOptions,
 * leaving a field unset when its argument is None. as_read_options checks the password first and
 * then the encoding, and stops at the first one that fails, so at most one Python error is set.
 * Each helper returns nothing only after it has raised.
 */
#include "python/read_options.hpp"

#include <string>

namespace korvel::py {

std::optional<std::string> as_password(PyObject* o) {
  // Bytes are kept exactly as given, with no decoding; only a str goes through as_str.
  if (PyBytes_Check(o)) {
    return std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
  }
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'password': expected str or bytes, got %s",
                 Py_TYPE(o)->tp_name);
    return std::nullopt;
  }
  return as_str(o, "password");
}

namespace {

std::optional<encoding::Encoding> as_encoding(PyObject* o) {
  auto name = as_str(o, "encoding");
  if (!name) return std::nullopt;
  auto found = encoding::encoding_for_label(*name);
  // The standard's "replacement" encoding turns every text into U+FFFD: no text is in it.
  if (!found || *found == encoding::Encoding::replacement) {
    // A Python str of the name is built so that %R prints its repr in the message; if building it
    // fails, that error is the one left set.
    Ref text = str(*name);
    if (!text) return std::nullopt;
    PyErr_Format(PyExc_ValueError,
                 "unknown encoding %R: name it by a label of the WHATWG Encoding Standard, such as "
                 "'utf-8', 'windows-1252' (or 'cp1252', 'latin1'), 'windows-1250', 'iso-8859-2', "
                 "'koi8-r', 'shift_jis', 'euc-jp', 'gbk', 'gb18030', 'big5' or 'euc-kr'",
                 text.get());
    return std::nullopt;
  }
  return found;
}

}  // namespace

// Each argument is left unset in the options when the caller passed None.
std::optional<ReadOptions> as_read_options(PyObject* password, PyObject* encoding) {
  ReadOptions options;
  if (!is_none(password)) {
    options.password = as_password(password);
    if (!options.password) return std::nullopt;
  }
  if (!is_none(encoding)) {
    options.encoding = as_encoding(encoding);
    if (!options.encoding) return std::nullopt;
  }
  return options;
}

}  // namespace korvel::py
