// _write_sav: the module's writing entry.
#include <limits>

#include "arrow/import_dictionary.hpp"
#include "python/io.hpp"
#include "python/metadata_object.hpp"
#include "python/read_options.hpp"
#include "text.hpp"
#include "writer/categories.hpp"
#include "writer/encrypted_output.hpp"
#include "writer/layout.hpp"
#include "writer/write_sav.hpp"

namespace korvel::py {
namespace {

constexpr size_t kWriteBuffer = size_t{4} << 20;

// Metadata's missing values against what the metadata alone says of each variable's kind.
bool check_metadata_missing_kinds(const SpssMetadata& m) {
  for (const auto& [name, specs] : m.variable_missing_values) {
    bool is_string;
    if (const std::string* f = m.variable_formats.find(name)) {
      const auto parsed = SpssFormat::from_string(*f);
      if (!parsed) continue;  // an invalid format is reported by the write's own checks
      is_string = parsed->is_string();
    } else if (const std::string* t = m.arrow_data_types.find(name)) {
      is_string = *t == "String" || *t == "Utf8View";
    } else {
      continue;
    }
    Status st = korvel::check_missing_kinds(name, is_string, specs);
    if (!st.ok()) {
      raise(PyExc_ValueError, st.error().detail());
      return false;
    }
  }
  return true;
}

// The whole Arrow C stream of `data`, as one table of its batches in order; `ordered` tells
// per column whether its dictionary is ordered.
std::optional<WriteTable> import_data(PyObject* data, std::vector<bool>& ordered) {
  Ref capsule = Ref::steal(PyObject_CallMethod(data, "__arrow_c_stream__", "O", Py_None));
  if (!capsule) return std::nullopt;
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyCapsule'",
                 Py_TYPE(capsule.get())->tp_name);
    return std::nullopt;
  }
  auto* stream = static_cast<ArrowArrayStream*>(
      PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get())));
  if (!stream) return std::nullopt;
  bool schema_failed = false;
  auto imported = arrow::import_stream_with_dictionaries(stream, &schema_failed);
  if (!imported.ok()) {
    raise(PyExc_OSError,
          (schema_failed ? "failed to read Arrow stream: " : "error reading Arrow batch: ") +
              imported.error().message());
    return std::nullopt;
  }
  WriteTable t;
  t.schema = imported.value().schema;
  t.batches = std::move(imported.value().batches);
  ordered = std::move(imported.value().ordered_dictionaries);
  return t;
}

PyObject* write_sav(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[7];
    if (!parse_args("_write_sav", args, nargs, kwnames,
                    {"path", "data", "metadata", "compression", "compression_level",
                     "fit_text_widths", "password"},
                    2, a, 5)) {
      return nullptr;
    }
    auto path = as_path(a[0], "path");
    if (!path) return nullptr;
    std::optional<std::string> password;
    if (!is_none(a[6])) {
      password = as_password(a[6]);
      if (!password) return nullptr;
      // SPSS takes no more than 10 bytes of a password: a longer one would open the file too.
      if (password->empty() || password->size() > sav_crypto::kPasswordBytes) {
        PyErr_SetString(PyExc_ValueError,
                        "a password of an encrypted file has 1 to 10 bytes (SPSS reads no more)");
        return nullptr;
      }
    }
    std::string compression_text = "bytecode";
    if (a[3]) {
      auto c = as_str(a[3], "compression");
      if (!c) return nullptr;
      compression_text = *c;
    }
    std::optional<uint32_t> level;
    if (!is_none(a[4])) {
      auto n = as_size(a[4], "compression_level");
      if (!n) return nullptr;
      if (*n > std::numeric_limits<uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError,
                        "argument 'compression_level': int too big to convert");
        return nullptr;
      }
      level = static_cast<uint32_t>(*n);
    }
    TextWidths widths = TextWidths::AtLeast255;
    if (!is_none(a[5])) {
      auto fit = as_bool(a[5], "fit_text_widths");
      if (!fit) return nullptr;
      if (*fit) widths = TextWidths::Fit;
    }
    const SpssMetadata* given = nullptr;
    if (!is_none(a[2])) {
      given = metadata_of(a[2], "metadata");
      if (!given) return nullptr;
    }
    const auto compression = compression_from_string(compression_text);
    if (!compression)
      return raise(PyExc_OSError, "unknown compression: " + quote_escaped(compression_text) +
                                      ". Expected 'uncompressed', 'bytecode', or 'zlib'");
    if (given && !check_metadata_missing_kinds(*given)) return nullptr;
    std::vector<bool> ordered;
    std::optional<WriteTable> table = import_data(a[1], ordered);
    if (!table) return nullptr;
    auto coded = code_categories(*table, ordered, given);
    if (!coded.ok()) return raise_spss_error(coded.error());
    SpssMetadata metadata;
    if (given) {
      metadata = *given;
    } else {
      auto defaults = default_metadata(*table, widths);
      if (!defaults.ok()) return raise_spss_error(defaults.error());
      metadata = std::move(defaults).value();
    }
    label_categories(metadata, coded.value(), !given);
    std::unique_ptr<OutputCipher> cipher;
    if (password) {
      auto made = OutputCipher::make(*password);
      if (!made.ok()) return raise_spss_error(made.error());
      cipher = std::move(made).value();
    }
    // From here on nothing touches a Python object: the stream is imported and the metadata
    // copied. The table is released after the lock is taken back, in case a producer's
    // release callback needs it.
    Status st = without_gil([&] {
      return write_sav_file(*path, kWriteBuffer, *table, metadata, *compression, level, widths,
                            std::move(cipher));
    });
    if (!st.ok()) return raise_spss_error(st.error());
    Py_RETURN_NONE;
  });
}

PyObject* is_string_format(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args("_is_string_format", args, nargs, kwnames, {"format"}, 1, a)) return nullptr;
    auto text = as_str(a[0], "format");
    if (!text) return nullptr;
    const auto parsed = SpssFormat::from_string(*text);
    return PyBool_FromLong(parsed && parsed->is_string());
  });
}

PyMethodDef is_string_format_def = {
    "_is_string_format", fastcall(is_string_format), METH_FASTCALL | METH_KEYWORDS,
    "_is_string_format(format)\n--\n\nWhether an SPSS format text (\"A8\", \"AHEX16\") is the "
    "format of a string variable."};

PyMethodDef write_sav_def = {
    "_write_sav", fastcall(write_sav), METH_FASTCALL | METH_KEYWORDS,
    "_write_sav(path, data, metadata=None, compression=\"bytecode\", compression_level=None, *, "
    "fit_text_widths=False, password=None)\n--"
    "\n\nWrite a DataFrame to an SPSS .sav or .zsav file.\n\nAccepts any object that implements "
    "the Arrow PyCapsule Interface\n(`__arrow_c_stream__`), such as a Polars DataFrame."};

}  // namespace

PyObject* write_sav_function() {
  return PyCFunction_New(&write_sav_def, nullptr);
}

PyObject* is_string_format_function() {
  return PyCFunction_New(&is_string_format_def, nullptr);
}

}  // namespace korvel::py
