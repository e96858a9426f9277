/*
 * Python bindings for reading SPSS files. _read_sav opens a file, applies a column selection and a
 * row offset, reads the rest (or n_rows rows) into one Arrow batch, and returns it with the file's
 * metadata. _read_sav_meta returns only the metadata. _SavBatchReader keeps one scanner open
 * across calls and hands out batches, guarded by a borrow count. _ArrowData wraps a RecordBatch
 * and exports it through the Arrow PyCapsule stream protocol. The file work runs in without_gil,
 * and Python objects are made only after it returns.
 */
#include "python/io.hpp"

#include <memory>

#include "arrow/export.hpp"
#include "arrow_errors.hpp"
#include "python/metadata_object.hpp"
#include "python/python_sources.hpp"
#include "python/read_options.hpp"
#include "python/read_progress.hpp"
#include "read/column_types.hpp"
#include "read/scanner.hpp"

namespace korvel::py {
namespace {

// Buffers of the dictionary reader: the case-data sources read the file on their own.
constexpr size_t kReadBuffer = size_t{1} << 20;     // whole-file and metadata reads
// Smaller than kReadBuffer because a batch reader keeps its file and buffer open between calls.
constexpr size_t kBatchBuffer = size_t{256} << 10;  // the batch reader
// Rows per batch when batch_size is None.
constexpr size_t kDefaultBatchSize = 100000;
// The capsule name the Arrow PyCapsule interface gives to stream capsules.
constexpr const char* kStreamCapsule = "arrow_array_stream";

// ----- _ArrowData ---------------------------------------------------------------------

struct ArrowDataObject {
  PyObject_HEAD std::unique_ptr<const arrow::RecordBatch>
      batch;  // see new_instance() and free_instance()
};

// The _ArrowData type, created on the first call to arrow_data_type and kept with one reference.
PyObject* arrow_data_type_obj = nullptr;

// The capsule owns the heap-allocated stream struct, which is always deleted here. It is also
// released first when no consumer has taken the data.
void stream_capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (!stream) {
    // A capsule whose name does not match yields no pointer; the error is reported as unraisable
    // because a destructor cannot raise.
    PyErr_WriteUnraisable(capsule);
    return;
  }
  // A consumer that took the stream over has cleared its release callback.
  if (stream->release) stream->release(stream);
  delete stream;
}

PyObject* ad_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args("__arrow_c_stream__", args, nargs, kwnames, {"requested_schema"}, 0, a)) {
      return nullptr;
    }
    // requested_schema must be None or a capsule.
    if (!is_none(a[0]) && !PyCapsule_CheckExact(a[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'requested_schema': expected PyCapsule, got %s",
                   Py_TYPE(a[0])->tp_name);
      return nullptr;
    }
    const arrow::RecordBatch& batch = *reinterpret_cast<ArrowDataObject*>(self)->batch;
    auto stream = std::make_unique<ArrowArrayStream>();
    arrow::mark_released(stream.get());
    // A stream of this one batch with the batch's own schema.
    Status st = from_arrow(arrow::export_stream(batch.schema, {batch}, stream.get()));
    if (!st.ok()) return raise_spss_error(st.error());
    PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, stream_capsule_destructor);
    if (!capsule) {
      // Without a capsule no destructor will run, so the exported stream is released here; the
      // unique_ptr then frees the struct.
      stream->release(stream.get());
      return nullptr;
    }
    // Ownership of the struct passes to the capsule and its destructor.
    stream.release();
    return capsule;
  });
}

PyObject* ad_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const arrow::RecordBatch& b = *reinterpret_cast<ArrowDataObject*>(self)->batch;
    return str("_ArrowData(rows=" + std::to_string(b.num_rows) +
               ", cols=" + std::to_string(b.num_columns()) + ")")
        .release();
  });
}

void ad_dealloc(PyObject* self) {
  free_instance(self, reinterpret_cast<ArrowDataObject*>(self)->batch);
}

// ----- _SavBatchReader ----------------------------------------------------------------

// One batch reader's state: the scanner of its open file and its progress through it.
struct BatchReading {
  // Kept with the scanner so that errors from later reads are raised through it.
  ReadSource source;  // held for the errors of its reads
  std::unique_ptr<SavScanner> scanner;
  ReadProgress progress;
};

struct BatchReaderObject {
  PyObject_HEAD std::unique_ptr<BatchReading>
      reading;  // owns the open file; see new_instance() and free_instance()
  // 0 when free, n > 0 for n shared borrows, -1 for an exclusive one. The value stays nonzero
  // while a call reads without the interpreter lock, so another thread's call fails instead of
  // overlapping.
  int borrow;   // > 0: shared borrows, -1: an exclusive one
};

PyObject* batch_reader_type_obj = nullptr;

// Borrows the reader for one call; fails when the borrow would overlap another.
class Borrow {
 public:
  Borrow(PyObject* self, bool exclusive) : o_(reinterpret_cast<BatchReaderObject*>(self)) {
    // An exclusive borrow needs no borrow at all; a shared one only needs no exclusive one. For
    // example, with two shared borrows held (borrow 2), an exclusive request fails with "Already
    // borrowed".
    if (exclusive ? o_->borrow != 0 : o_->borrow < 0) {
      PyErr_SetString(PyExc_RuntimeError,
                      exclusive ? "Already borrowed" : "Already mutably borrowed");
      // A null o_ marks the failed borrow, so the destructor leaves the count untouched.
      o_ = nullptr;
      return;
    }
    exclusive_ = exclusive;
    o_->borrow = exclusive ? -1 : o_->borrow + 1;
  }
  ~Borrow() {
    // Undoes what the constructor did: an exclusive borrow resets to 0, a shared one gives back
    // one.
    if (o_) o_->borrow = exclusive_ ? 0 : o_->borrow - 1;
  }
  explicit operator bool() const { return o_ != nullptr; }
  SavScanner& scanner() const { return *o_->reading->scanner; }
  ReadProgress& progress() const { return o_->reading->progress; }
  const ReadSource& source() const { return o_->reading->source; }

 private:
  BatchReaderObject* o_;
  bool exclusive_ = false;
};

PyObject* br_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // path and batch_size may be positional; password and encoding are the two keyword-only
    // arguments the type's docstring shows.
    PyObject* a[4];
    if (!parse_tuple_args("_SavBatchReader", args, kwargs,
                          {"path", "batch_size", "password", "encoding"}, 1, a, 2)) {
      return nullptr;
    }
    auto options = as_read_options(a[2], a[3]);
    if (!options) return nullptr;
    size_t batch_size = kDefaultBatchSize;
    if (!is_none(a[1])) {
      auto n = as_size(a[1], "batch_size");
      if (!n) return nullptr;
      batch_size = *n;
    }
    auto source = ReadSource::from(a[0], "path");
    if (!source) return nullptr;
    // The file is opened without the interpreter lock; the source is not needed after this except
    // for its errors.
    auto file = without_gil([&] { return source->open(kBatchBuffer, options->password); });
    // The system's text alone for a file that cannot be opened, unlike the read functions.
    if (!file.ok()) {
      // Errors other than I/O errors are raised as the read functions raise them.
      if (file.error().kind() != SpssError::Kind::Io) return source->raise_error(file.error());
      raise_os_error(file.error().os_errno(), file.error().detail());
      return source->attach_failure();
    }
    auto scanner = without_gil([&] { return SavScanner::open(std::move(file).value(), *options); });
    if (!scanner.ok()) return source->raise_error(scanner.error());
    auto reading = std::make_unique<BatchReading>();
    reading->source = std::move(*source);
    reading->scanner = std::move(scanner).value();
    reading->progress.batch_size = batch_size;
    PyObject* self = new_instance(type, &BatchReaderObject::reading, std::move(reading));
    // The borrow count is set only once the instance exists.
    if (self) reinterpret_cast<BatchReaderObject*>(self)->borrow = 0;
    return self;
  });
}

void br_dealloc(PyObject* self) {
  free_instance(self, reinterpret_cast<BatchReaderObject*>(self)->reading);  // closes the file
}

PyObject* br_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args("select", args, nargs, kw, {"columns"}, 1, a)) return nullptr;
    auto names = as_str_list(a[0], "columns");
    if (!names) return nullptr;
    // Exclusive, because changing the projection affects every later batch and the schema.
    Borrow b(self, true);
    if (!b) return nullptr;
    Status st = b.scanner().select(*names);
    // A bad selection is raised through raise_spss_error, not through the source.
    if (!st.ok()) return raise_spss_error(st.error());
    Py_RETURN_NONE;
  });
}

PyObject* br_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args("limit", args, nargs, kw, {"n"}, 1, a)) return nullptr;
    auto n = as_size(a[0], "n");
    if (!n) return nullptr;
    Borrow b(self, true);
    if (!b) return nullptr;
    // Only stored; next_batch applies it through rows_wanted.
    b.progress().row_limit = *n;
    Py_RETURN_NONE;
  });
}

PyObject* br_skip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args("skip", args, nargs, kw, {"n"}, 1, a)) return nullptr;
    auto n = as_size(a[0], "n");
    if (!n) return nullptr;
    Borrow b(self, true);
    if (!b) return nullptr;
    SavScanner& s = b.scanner();
    // Rows are passed over without the lock, under the exclusive borrow. The count returned may be
    // fewer than n at the end of the data.
    auto skipped = without_gil([&] { return s.skip_rows(*n); });
    if (!skipped.ok()) return b.source().raise_error(skipped.error());
    return PyLong_FromSize_t(skipped.value());
  });
}

PyObject* br_schema(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // Shared: reading the schema does not change the reader.
    Borrow b(self, false);
    if (!b) return nullptr;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // Held here: the fields must not outlive the schema that owns them.
    const auto schema = b.scanner().projected_schema();
    // The dict keeps the projected column order, mapping each name to its type name.
    for (const auto& field : schema->fields) {
      Ref key = str(field.name);
      Ref value = str(schema_type_name(field.type));
      if (!key || !value || PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return d.release();
  });
}

PyObject* br_metadata(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Borrow b(self, false);
    if (!b) return nullptr;
    // A Python object of the metadata of the open file.
    return wrap_metadata(b.scanner().metadata());
  });
}

PyObject* br_next_batch(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Borrow b(self, true);
    if (!b) return nullptr;
    SavScanner& s = b.scanner();
    ReadProgress& p = b.progress();
    // A reached limit returns None without ending the reader: a larger limit may follow.
    if (p.exhausted || p.rows_wanted() == 0) Py_RETURN_NONE;
    // The exclusive borrow, taken with the lock held, keeps other threads off the reader
    // while it reads without the lock.
    auto batch = without_gil([&] { return s.read_batch_columnar(p.next_batch_rows()); });
    if (!batch.ok()) return b.source().raise_error(batch.error());
    // No batch or an empty one means the end of the data: the reader is marked exhausted, and
    // later calls return None without reading.
    if (!batch.value() || batch.value()->num_rows == 0) {
      p.exhausted = true;
      Py_RETURN_NONE;
    }
    // Counted so that rows_wanted can hold later batches to the limit.
    p.rows_read += static_cast<size_t>(batch.value()->num_rows);
    return wrap_batch(std::move(*batch.value()));
  });
}

// ----- module functions ---------------------------------------------------------------

Result<std::unique_ptr<SavScanner>> open_for_read(const ReadSource& source,
                                                  const ReadOptions& options) {
  // Opens the source with the whole-file buffer and hands the file to a new scanner.
  KORVEL_ASSIGN_OR_RETURN(auto file, source.open(kReadBuffer, options.password));
  return SavScanner::open(std::move(file), options);
}

// What a whole-file read gives: the batch and the metadata of the whole file.
struct WholeRead {
  arrow::RecordBatch batch;
  SpssMetadata metadata;
};

// Opens, reads the selection into one batch and closes the file; touches no Python object, so
// it runs without the interpreter lock.
Result<WholeRead> read_whole(const ReadSource& source, const ReadOptions& options,
                             const std::optional<std::vector<std::string>>& columns,
                             std::optional<size_t> n_rows, size_t row_offset) {
  KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<SavScanner> scanner, open_for_read(source, options));
  // Taken before select, so the metadata describes the whole file whatever the column selection.
  SpssMetadata metadata = scanner->metadata();
  if (columns) KORVEL_TRY(scanner->select(*columns));
  if (row_offset > 0) KORVEL_TRY(scanner->skip_rows(row_offset));
  // The rest of the file (or its next n_rows rows) in one batch.
  KORVEL_ASSIGN_OR_RETURN(auto batch, scanner->read_batch_columnar(n_rows.value_or(SIZE_MAX)));
  arrow::RecordBatch result =
      batch ? std::move(*batch) : arrow::make_empty_record_batch(scanner->projected_schema());
  return WholeRead{std::move(result), std::move(metadata)};
}

// The metadata alone, read without the interpreter lock.
Result<SpssMetadata> read_metadata(const ReadSource& source, const ReadOptions& options) {
  KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<SavScanner> scanner, open_for_read(source, options));
  return scanner->metadata();
}

PyObject* read_sav(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // path, columns and n_rows may be given positionally.
    PyObject* a[6];
    // Keyword-only after n_rows: rows to pass over before the first one read, the password of
    // an encrypted file, the encoding to read texts in.
    if (!parse_args("_read_sav", args, nargs, kwnames,
                    {"path", "columns", "n_rows", "row_offset", "password", "encoding"}, 1, a, 3)) {
      return nullptr;
    }
    auto options = as_read_options(a[4], a[5]);
    if (!options) return nullptr;
    std::optional<std::vector<std::string>> columns;
    if (!is_none(a[1])) {
      columns = as_str_list(a[1], "columns");
      if (!columns) return nullptr;
    }
    std::optional<size_t> n_rows;
    if (!is_none(a[2])) {
      n_rows = as_size(a[2], "n_rows");
      if (!n_rows) return nullptr;
    }
    size_t row_offset = 0;
    if (!is_none(a[3])) {
      auto n = as_size(a[3], "row_offset");
      if (!n) return nullptr;
      row_offset = *n;
    }
    // Last of the arguments: a file object is not touched before the others are checked.
    auto source = ReadSource::from(a[0], "path");
    if (!source) return nullptr;
    auto read =
        without_gil([&] { return read_whole(*source, *options, columns, n_rows, row_offset); });
    if (!read.ok()) return source->raise_error(read.error());
    Ref data = Ref::steal(wrap_batch(std::move(read.value().batch)));
    // A failure here drops nothing but the new objects; the Refs release whatever was already
    // made.
    if (!data) return nullptr;
    Ref meta = Ref::steal(wrap_metadata(std::move(read.value().metadata)));
    if (!meta) return nullptr;
    // PyTuple_Pack takes its own references; the Refs release theirs when the lambda returns.
    return PyTuple_Pack(2, data.get(), meta.get());
  });
}

PyObject* read_sav_meta(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[3];
    // path only may be positional; password and encoding are keyword-only.
    if (!parse_args("_read_sav_meta", args, nargs, kwnames, {"path", "password", "encoding"}, 1, a,
                    1)) {
      return nullptr;
    }
    auto options = as_read_options(a[1], a[2]);
    if (!options) return nullptr;
    auto source = ReadSource::from(a[0], "path");
    if (!source) return nullptr;
    auto metadata = without_gil([&] { return read_metadata(*source, *options); });
    if (!metadata.ok()) return source->raise_error(metadata.error());
    return wrap_metadata(std::move(metadata).value());
  });
}

PyObject* open_regular(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args("_open_regular_file", args, nargs, kwnames, {"path"}, 1, a)) return nullptr;
    // Unlike the readers, this takes only a path, through as_path.
    auto path = as_path(a[0], "path");
    if (!path) return nullptr;
    auto opened = without_gil([&] { return open_regular_descriptor(*path); });
    if (!opened.ok()) return raise_spss_error(opened.error());
    // The raw descriptor number; closing it is left to the caller.
    return PyLong_FromLong(opened.value().fd);
  });
}

// Static, since the function objects made from these definitions keep pointers to them.
PyMethodDef open_regular_def = {
    "_open_regular_file", fastcall(open_regular), METH_FASTCALL | METH_KEYWORDS,
    "_open_regular_file(path)\n--\n\nA file descriptor of the regular file at path, open for "
    "reading as the readers open their files: a FIFO, device or socket is refused at once."};

PyMethodDef read_sav_def = {"_read_sav", fastcall(read_sav), METH_FASTCALL | METH_KEYWORDS,
                            "_read_sav(path, columns=None, n_rows=None, *, row_offset=0, "
                            "password=None, encoding=None)\n--\n\nRead an "
                            "SPSS .sav/.zsav file. Returns (_ArrowData, SpssMetadata)."};
PyMethodDef read_sav_meta_def = {
    "_read_sav_meta", fastcall(read_sav_meta), METH_FASTCALL | METH_KEYWORDS,
    "_read_sav_meta(path, *, password=None, encoding=None)\n--\n\nRead only metadata from an "
    "SPSS file (no data)."};

}  // namespace

PyObject* read_sav_function() {
  // Each call makes a new function object from the shared definition.
  return PyCFunction_New(&read_sav_def, nullptr);
}
PyObject* read_sav_meta_function() {
  return PyCFunction_New(&read_sav_meta_def, nullptr);
}
PyObject* open_regular_file_function() {
  return PyCFunction_New(&open_regular_def, nullptr);
}

// Created on the first call, and a new reference returned on each call; DISALLOW_INSTANTIATION
// leaves wrap_batch as the only way to make instances.
PyObject* arrow_data_type() {
  if (!arrow_data_type_obj) {
    static PyMethodDef methods[] = {
        {"__arrow_c_stream__", fastcall(ad_arrow_c_stream), METH_FASTCALL | METH_KEYWORDS,
         "__arrow_c_stream__($self, requested_schema=None)\n--\n\nArrow PyCapsule Interface: "
         "export as an ArrowArrayStream capsule."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>(
             "Wraps an Arrow RecordBatch and exports it via the Arrow PyCapsule Interface.\n"
             "Consumers like Polars call `__arrow_c_stream__` to get the data with zero-copy.")},
        {Py_tp_methods, methods},
        {Py_tp_repr, reinterpret_cast<void*>(ad_repr)},
        {Py_tp_dealloc, reinterpret_cast<void*>(ad_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "_korvel._ArrowData", sizeof(ArrowDataObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    arrow_data_type_obj = PyType_FromSpec(&spec);
    if (!arrow_data_type_obj) return nullptr;
  }
  Py_INCREF(arrow_data_type_obj);
  return arrow_data_type_obj;
}

// Created on the first call, and a new reference returned on each call. Instances are made by
// br_new and hold an open file until they are freed.
PyObject* batch_reader_type() {
  if (!batch_reader_type_obj) {
    static PyMethodDef methods[] = {
        {"select", fastcall(br_select), METH_FASTCALL | METH_KEYWORDS,
         "select($self, columns)\n--\n\nSet column projection \xE2\x80\x94 only these columns "
         "will be decoded."},
        {"limit", fastcall(br_limit), METH_FASTCALL | METH_KEYWORDS,
         "limit($self, n)\n--\n\nSet a row limit."},
        {"schema", br_schema, METH_NOARGS,
         "schema($self)\n--\n\nReturn the schema as an ordered dict of {column_name: "
         "type_string}."},
        {"metadata", br_metadata, METH_NOARGS, "metadata($self)\n--\n\nReturn file metadata."},
        {"next_batch", br_next_batch, METH_NOARGS,
         "next_batch($self)\n--\n\nRead the next batch. Returns _ArrowData or None at EOF."},
        {"skip", fastcall(br_skip), METH_FASTCALL | METH_KEYWORDS,
         "skip($self, n)\n--\n\nPass over the next n rows without building columns (they "
         "count neither as read nor towards the limit). Returns the rows passed, fewer at the "
         "end of the data."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>("_SavBatchReader(path, batch_size=None, *, password=None, "
                           "encoding=None)\n--\n\nWraps a SavScanner and "
                           "exposes batch iteration to Python.\nEach batch is returned as an "
                           "_ArrowData object (PyCapsule-capable).")},
        {Py_tp_methods, methods},
        {Py_tp_new, reinterpret_cast<void*>(br_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(br_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"_korvel._SavBatchReader", sizeof(BatchReaderObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    batch_reader_type_obj = PyType_FromSpec(&spec);
    if (!batch_reader_type_obj) return nullptr;
  }
  Py_INCREF(batch_reader_type_obj);
  return batch_reader_type_obj;
}

// Moves the batch into a heap copy owned by a new _ArrowData; the local type reference is dropped
// when this returns.
PyObject* wrap_batch(arrow::RecordBatch batch) {
  Ref type = Ref::steal(arrow_data_type());
  if (!type) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  return new_instance(t, &ArrowDataObject::batch,
                      std::make_unique<const arrow::RecordBatch>(std::move(batch)));
}

}  // namespace korvel::py
