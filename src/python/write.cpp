// _write_sav: the module's writing entry.
#include <limits>
#include <unordered_map>

#include "arrow/import_dictionary.hpp"
#include "python/file_sink.hpp"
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

// "a: Int64, b: Dictionary(Utf8)": a stream's columns, as an error names them.
std::string describe_columns(const arrow::DictionaryStreamReader& reader) {
  std::string out;
  const auto& fields = reader.schema()->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!out.empty()) out += ", ";
    const auto& dict = reader.dictionary_types()[i];
    out +=
        fields[i].name + ": " +
        (dict ? "Dictionary(" + arrow::to_string(*dict) + ")" : arrow::to_string(fields[i].type));
  }
  return out;
}

// The batches of the caller's data as they are asked for: the Arrow C stream of one object
// (`__arrow_c_stream__`), or of each object an iterator yields in turn, all with the columns of
// the first. Everything that touches the producer (its callbacks, the iterator, releasing its
// batches) runs with the interpreter lock, which next() takes when the write runs without it.
class CallerStream final : public BatchStream {
 public:
  explicit CallerStream(PendingError& error) : error_(error) {}

  // Opens the data's first stream; false with an exception set on failure.
  bool open(PyObject* data) {
    if (PyObject_HasAttrString(data, "__arrow_c_stream__") || !PyIter_Check(data))
      return open_reader(data);
    iterator_ = Ref::borrow(data);
    Ref first = Ref::steal(PyIter_Next(data));
    if (!first) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError,
                        "the iterator gave no frame: a file needs the columns of one");
      return false;
    }
    return open_reader(first.get());
  }

  // The first stream's columns, which are the write's.
  const std::shared_ptr<const arrow::Schema>& schema() const { return first_->schema(); }
  const std::vector<std::optional<arrow::DataType>>& dictionary_types() const {
    return first_->dictionary_types();
  }
  const std::vector<bool>& ordered() const { return first_->ordered_dictionaries(); }
  // Category columns are coded as their batches come.
  void code_with(CategoryCoder coder) { coder_ = std::move(coder); }
  // The text of a failure to read the producer's stream, raised as OSError as it is.
  const std::string& import_failure() const { return import_failure_; }

  Result<std::optional<arrow::RecordBatch>> next() override {
    std::optional<arrow::RecordBatch> batch;
    {
      HeldGil gil;
      for (;;) {
        auto got = reader().next();
        if (!got.ok()) {
          import_failure_ = "error reading Arrow batch: " + got.error().message();
          return SpssError::arrow(import_failure_);
        }
        batch = std::move(got).value();
        if (batch || !iterator_) break;
        Ref item = Ref::steal(PyIter_Next(iterator_.get()));
        if (!item) {
          if (!PyErr_Occurred()) break;  // the end of the iterator
          error_.capture();
          return SpssError::write("the iterator of frames failed");
        }
        if (!open_reader(item.get())) {
          error_.capture();
          return SpssError::write("a frame of the iterator cannot be read");
        }
        const std::string first = describe_columns(*first_), now = describe_columns(reader());
        if (now != first)
          return SpssError::write(
              "the frames of a stream must all have the columns of the "
              "first: frame " +
              std::to_string(frames_) + " has (" + now + "), the first had (" + first + ")");
      }
      if (batch) returned_.push_back(*batch);
    }
    if (batch && coder_) KORVEL_TRY(coder_->code(*batch));
    return batch;
  }

  void done_with_returned() override {
    HeldGil gil;
    returned_.clear();
  }

 private:
  arrow::DictionaryStreamReader& reader() { return later_ ? *later_ : *first_; }

  // Opens the stream of one object; raises on failure.
  bool open_reader(PyObject* data) {
    Ref capsule = Ref::steal(PyObject_CallMethod(data, "__arrow_c_stream__", "O", Py_None));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyCapsule'",
                   Py_TYPE(capsule.get())->tp_name);
      return false;
    }
    auto* stream = static_cast<ArrowArrayStream*>(
        PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get())));
    if (!stream) return false;
    auto opened = arrow::DictionaryStreamReader::open(stream);
    if (!opened.ok()) {
      raise(PyExc_OSError, "failed to read Arrow stream: " + opened.error().message());
      return false;
    }
    auto reader = std::make_unique<arrow::DictionaryStreamReader>(std::move(opened).value());
    (first_ ? later_ : first_) = std::move(reader);
    ++frames_;
    return true;
  }

  PendingError& error_;
  Ref iterator_;
  size_t frames_ = 0;
  std::unique_ptr<arrow::DictionaryStreamReader> first_;
  std::unique_ptr<arrow::DictionaryStreamReader> later_;  // of a later frame of the iterator
  std::optional<CategoryCoder> coder_;
  std::vector<arrow::RecordBatch> returned_;  // released under the lock
  std::string import_failure_;
};

// The whole data as one table of its batches in order (the lock held).
std::optional<WriteTable> import_data(CallerStream& stream, PendingError& error) {
  WriteTable t{stream.schema(), {}};
  for (;;) {
    auto batch = stream.next();
    if (!batch.ok()) {
      if (!error.restore()) {
        if (!stream.import_failure().empty())
          raise(PyExc_OSError, stream.import_failure());
        else
          raise_spss_error(batch.error());
      }
      return std::nullopt;
    }
    if (!batch.value()) return t;
    t.batches.push_back(std::move(*batch.value()));
  }
}

// Text lengths a caller measured ahead: {name: bytes}.
std::optional<std::unordered_map<std::string, size_t>> as_text_lengths(PyObject* o) {
  std::unordered_map<std::string, size_t> out;
  if (is_none(o)) return out;
  if (!as_dict(o, "text_lengths")) return std::nullopt;
  const bool ok = for_each_dict_item(o, [&](PyObject* key, PyObject* value) {
    auto name = as_str(key, "text_lengths");
    auto n = name ? as_size(value, "text_lengths") : std::nullopt;
    if (!n) return false;
    out[*name] = *n;
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Categories a caller gathered ahead: {name: [category, ...]}.
std::optional<CategoryLists> as_categories(PyObject* o) {
  CategoryLists out;
  if (is_none(o)) return out;
  if (!as_dict(o, "categories")) return std::nullopt;
  const bool ok = for_each_dict_item(o, [&](PyObject* key, PyObject* value) {
    auto name = as_str(key, "categories");
    auto list = name ? as_str_list(value, "categories") : std::nullopt;
    if (!list) return false;
    out[*name] = std::move(*list);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// What a stream says of its columns before its rows: coded category columns are numbers,
// other dictionary-encoded ones their values' type, and text columns as long as measured.
ColumnFacts stream_facts(const CallerStream& stream, const CategoryCoder& coder,
                         const std::unordered_map<std::string, size_t>& text_lengths) {
  ColumnFacts f;
  f.schema = coder.schema();
  for (size_t col = 0; col < f.schema->fields.size(); ++col) {
    const arrow::Field& field = f.schema->fields[col];
    const auto& dict = stream.dictionary_types()[col];
    f.types.push_back(dict && !coder.codes(col) ? *dict : field.type);
    const auto it = text_lengths.find(field.name);
    f.longest.push_back(arrow::is_text(f.types.back().id) && it != text_lengths.end()
                            ? std::optional<size_t>(it->second)
                            : std::nullopt);
  }
  return f;
}

PyObject* write_sav(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[10];
    if (!parse_args("_write_sav", args, nargs, kwnames,
                    {"path", "data", "metadata", "compression", "compression_level",
                     "fit_text_widths", "password", "streaming", "text_lengths", "categories"},
                    2, a, 5)) {
      return nullptr;
    }
    PyObject* file = is_file_object(a[0]) ? a[0] : nullptr;
    std::optional<std::string> path;
    if (!file) {
      path = as_path(a[0], "path");
      if (!path) return nullptr;
    }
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
    bool streaming = false;
    if (!is_none(a[7])) {
      auto s = as_bool(a[7], "streaming");
      if (!s) return nullptr;
      streaming = *s;
    }
    auto text_lengths = as_text_lengths(a[8]);
    if (!text_lengths) return nullptr;
    auto categories = as_categories(a[9]);
    if (!categories) return nullptr;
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
    PendingError error;
    // The output: a new file replacing the path's, or the caller's file object. Checked before
    // the data, so that a FIFO or a directory is refused even for a write validation refuses.
    if (path) {
      Status target = BufferedWriter::check_replaceable(*path);
      if (!target.ok()) return raise_spss_error(target.error());
    }
    std::unique_ptr<ByteSink> sink;
    if (file) {
      sink = file_sink(file, error);
      if (!sink) return nullptr;
    }
    OutputOpener open = path ? replacement_output(*path, kWriteBuffer)
                             : OutputOpener([&]() -> Result<std::unique_ptr<BufferedWriter>> {
                                 return BufferedWriter::to_sink(std::move(sink), kWriteBuffer);
                               });
    if (password) {
      auto made = OutputCipher::make(*password);
      if (!made.ok()) return raise_spss_error(made.error());
      open = encrypted(std::move(open), std::move(made).value());
    }
    CallerStream stream(error);
    if (!stream.open(a[1])) return nullptr;
    SpssMetadata metadata;
    Status st;
    if (streaming) {
      auto coder = CategoryCoder::make(stream.schema(), stream.dictionary_types(), stream.ordered(),
                                       given, *categories);
      if (!coder.ok()) return raise_spss_error(coder.error());
      const ColumnFacts facts = stream_facts(stream, coder.value(), *text_lengths);
      if (given) {
        metadata = *given;
      } else {
        auto defaults = default_metadata(facts, widths);
        if (!defaults.ok()) return raise_spss_error(defaults.error());
        metadata = std::move(defaults).value();
      }
      label_categories(metadata, coder.value().coded(), !given);
      stream.code_with(std::move(coder).value());
      // Batches are read (and their producer called) with the lock, taken per batch.
      st = without_gil([&] {
        return write_sav_stream(open, facts, stream, metadata, *compression, level, widths);
      });
    } else {
      std::optional<WriteTable> table = import_data(stream, error);
      if (!table) return nullptr;
      auto coded = code_categories(*table, stream.ordered(), given);
      if (!coded.ok()) return raise_spss_error(coded.error());
      if (given) {
        metadata = *given;
      } else {
        auto defaults = default_metadata(*table, widths);
        if (!defaults.ok()) return raise_spss_error(defaults.error());
        metadata = std::move(defaults).value();
      }
      label_categories(metadata, coded.value(), !given);
      // From here on nothing touches a Python object but a file object's write, which takes
      // the lock: the stream is imported and the metadata copied. The table is released after
      // the lock is taken back, in case a producer's release callback needs it.
      st = without_gil(
          [&] { return write_sav(open, *table, metadata, *compression, level, widths); });
    }
    if (!st.ok()) {
      if (error.restore()) return nullptr;
      if (!stream.import_failure().empty()) return raise(PyExc_OSError, stream.import_failure());
      return raise_spss_error(st.error());
    }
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
    "fit_text_widths=False, password=None, streaming=False, text_lengths=None, categories=None)"
    "\n--"
    "\n\nWrite a DataFrame to an SPSS .sav or .zsav file.\n\nAccepts any object that implements "
    "the Arrow PyCapsule Interface\n(`__arrow_c_stream__`), such as a Polars DataFrame."};

}  // namespace

PyObject* write_sav_function() {
  return PyCFunction_New(&write_sav_def, nullptr);
}

PyObject* is_string_format_function() {
  return PyCFunction_New(&is_string_format_def, nullptr);
}

PyObject* compressions_tuple() {
  // Each compression's text form in code order, then the alias.
  const std::string_view names[] = {to_string(Compression::Uncompressed),
                                    to_string(Compression::Bytecode), to_string(Compression::Zlib),
                                    kUncompressedAlias};
  Ref tuple = Ref::steal(PyTuple_New(std::size(names)));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < std::size(names); ++i) {
    Ref text = str(names[i]);
    if (!text) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text.release());
  }
  return tuple.release();
}

}  // namespace korvel::py
