/*
 * Imports a producer's C schema and struct arrays into our Schema and RecordBatch types, and wraps
 * a C stream in a reader that does both, batch by batch. import_record_batch first moves the
 * producer's array into a shared ImportedArray, then runs a ColumnImporter on each child. Every
 * buffer wrapped without copying holds that shared owner, so the producer's release runs once,
 * when the last of them is dropped. ColumnImporter checks lengths, offsets and buffer counts, and
 * for variable-length and view types that every referenced byte lies inside its buffer. The stream
 * reader moves the stream into a heap structure it releases on destruction, reads the schema once
 * on open and imports each next array against it.
 */
#include "arrow/import.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "arrow/array.hpp"

namespace korvel::arrow {

namespace {

// Largest element count we accept, so that byte sizes (up to 16 bytes per element) and
// offset + length sums cannot overflow.
constexpr int64_t kMaxElements = std::numeric_limits<int64_t>::max() / 32;

// The producer's array, released when the last imported buffer of it is dropped.
struct ImportedArray {
  ArrowArray array;
  ImportedArray() = default;
  // Copies are deleted so the producer's release can run only once, from the one destructor.
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;
  ~ImportedArray() {
    if (array.release) array.release(&array);
  }
};

struct ColumnImporter {
  const ArrowArray& c;
  const Field& field;
  // The shared ImportedArray; every wrapped buffer holds it, so the producer's memory outlives
  // those buffers.
  std::shared_ptr<const void> owner;

  Error fail(const std::string& text) const {
    return Error::interface("column '" + field.name + "': " + text);
  }

  // A producer buffer of `size` bytes. A null pointer is accepted for an empty buffer (or where
  // `may_be_null`) and reads as zeros; a pointer not aligned for its elements is copied into an
  // aligned block of our own.
  Result<std::shared_ptr<const Buffer>> wrap(int64_t index, size_t size, size_t align,
                                             bool may_be_null = false) const {
    // The caller has already checked n_buffers, so index is in range.
    const void* p = c.buffers[index];
    if (!p) {
      if (size == 0 || may_be_null) return std::shared_ptr<const Buffer>(Buffer::zeros());
      return fail("buffer " + std::to_string(index) + " is null");
    }
    if (reinterpret_cast<uintptr_t>(p) % align != 0) {
      // The aligned copy is our own memory and does not hold owner.
      ARROW_ASSIGN_OR_RETURN(BufferPtr copy, Buffer::allocate(size));
      std::memcpy(copy->mutable_data(), p, size);
      return std::shared_ptr<const Buffer>(std::move(copy));
    }
    return std::shared_ptr<const Buffer>(Buffer::wrap(p, size, owner));
  }

  template <typename O>
  Result<size_t> check_offsets(const Buffer& offsets, int64_t off, int64_t end) const {
    const O* o = offsets.as<O>();
    // A non-negative first offset plus the order check make every offset in the window
    // non-negative. Example: offsets 0, 3, 3, 7 with off 1 and end 3 pass and give a data size of
    // 7 bytes.
    if (o[off] < 0) return fail("negative offset");
    for (int64_t i = off; i < end; ++i)
      if (o[i + 1] < o[i]) return fail("offsets are not increasing");
    if (static_cast<uint64_t>(o[end]) > static_cast<uint64_t>(kMaxElements))
      return fail("offset out of range");
    return static_cast<size_t>(o[end]);
  }

  Result<ArrayRef> run(int64_t parent_offset, int64_t rows) const {
    // A null count of -1 means unknown and is allowed.
    if (c.length < 0 || c.offset < 0 || c.null_count < -1 || c.n_buffers < 0 || c.n_children < 0)
      return fail("negative length, offset, null count or buffer count");
    // The child must cover the parent's window, which starts at parent_offset and spans rows
    // elements.
    if (c.length < parent_offset + rows)
      return fail("array of length " + std::to_string(c.length) + " is shorter than the batch");
    // import_record_batch already bounds parent_offset + rows by kMaxElements, so this keeps off +
    // rows within kMaxElements and the byte sizes below from overflowing.
    if (c.offset > kMaxElements - parent_offset - rows) return fail("offset out of range");
    if (c.dictionary) return fail("dictionary-encoded columns are not supported");
    const TypeId id = field.type.id;
    auto a = std::make_shared<ArrayData>();
    a->type = field.type;
    // The imported column covers only the parent's window; offset below points into the child's
    // buffers.
    a->length = rows;
    // Other keeps only its type and length; no buffer is read.
    if (id == TypeId::Other) return ArrayRef(std::move(a));
    if (id == TypeId::Null) {
      a->null_count = rows;
      return ArrayRef(std::move(a));
    }
    const int64_t off = c.offset + parent_offset, end = off + rows;
    const int width = byte_width(id);
    // View arrays take at least three buffers (validity, views, any data blocks, then sizes);
    // binary-like arrays take exactly three and other types exactly two.
    const int64_t want = is_view(id) ? 3 : is_binary_like(id) ? 3 : 2;
    if (is_view(id) ? c.n_buffers < want : c.n_buffers != want)
      return fail("expected " + std::to_string(want) + " buffers, found " +
                  std::to_string(c.n_buffers));
    if (!c.buffers) return fail("buffers are missing");
    a->offset = off;

    // Validity: kept only when the window holds nulls.
    std::shared_ptr<const Buffer> validity;
    // A missing bitmap with a null count of 0 or -1 means all values are valid.
    if (!c.buffers[0]) {
      if (c.null_count > 0) return fail("null count without a validity bitmap");
    } else if (c.null_count != 0) {
      // The bitmap must reach end, not just the window, so end 10 needs 2 bytes. A null count of
      // -1 also reaches this branch and is replaced by a real count.
      ARROW_ASSIGN_OR_RETURN(validity, wrap(0, static_cast<size_t>((end + 7) / 8), 1));
      a->null_count = count_nulls(validity->data(), off, rows);
      // With no nulls in the window the bitmap is dropped, so a null entry means all values are
      // valid.
      if (a->null_count == 0) validity.reset();
    }
    // Slot 0 is always present, null or not, so value buffers stay at index 1 and up.
    a->buffers.push_back(validity);

    if (id == TypeId::Boolean || width > 0) {
      const size_t bytes = id == TypeId::Boolean ? static_cast<size_t>((end + 7) / 8)
                                                 : static_cast<size_t>(end) * width;
      ARROW_ASSIGN_OR_RETURN(auto values, wrap(1, bytes, id == TypeId::Boolean ? 1 : width));
      a->buffers.push_back(std::move(values));
    } else if (is_binary_like(id)) {
      const bool large = id == TypeId::LargeUtf8 || id == TypeId::LargeBinary;
      const size_t ow = large ? 8 : 4;
      // An empty array may come without its offsets buffer.
      ARROW_ASSIGN_OR_RETURN(auto offsets,
                             wrap(1, static_cast<size_t>(end + 1) * ow, ow, end == 0));
      size_t data_size = 0;
      if (large) {
        // The data buffer's size comes from the last offset, so every value's bytes lie inside it.
        ARROW_ASSIGN_OR_RETURN(data_size, check_offsets<int64_t>(*offsets, off, end));
      } else {
        ARROW_ASSIGN_OR_RETURN(data_size, check_offsets<int32_t>(*offsets, off, end));
      }
      ARROW_ASSIGN_OR_RETURN(auto data, wrap(2, data_size, 1));
      a->buffers.push_back(std::move(offsets));
      a->buffers.push_back(std::move(data));
    } else if (is_view(id)) {
      // Data blocks sit between the views buffer and the trailing sizes buffer; with exactly three
      // buffers there are none.
      const int64_t n_data = c.n_buffers - 3;
      const void* sizes_ptr = c.buffers[c.n_buffers - 1];
      if (n_data > 0 && !sizes_ptr) return fail("data buffer sizes are missing");
      ARROW_ASSIGN_OR_RETURN(auto views,
                             wrap(1, static_cast<size_t>(end) * sizeof(View), alignof(View)));
      a->buffers.push_back(std::move(views));
      std::vector<int64_t> sizes(static_cast<size_t>(n_data));
      // memcpy reads the sizes without assuming the producer's buffer is aligned for int64.
      if (n_data > 0) std::memcpy(sizes.data(), sizes_ptr, sizes.size() * 8);
      for (int64_t i = 0; i < n_data; ++i) {
        if (sizes[i] < 0 || sizes[i] > kMaxElements) return fail("invalid data buffer size");
        ARROW_ASSIGN_OR_RETURN(auto block, wrap(2 + i, static_cast<size_t>(sizes[i]), 1));
        a->buffers.push_back(std::move(block));
      }
      const View* v = a->buffers[1]->as<View>();
      for (int64_t i = off; i < end; ++i) {
        // Views of null slots may hold anything and are not checked.
        if (validity && !bit_is_set(validity->data(), i)) continue;
        const View& e = v[i];
        if (e.length < 0) return fail("negative view length");
        // Short values are stored inside the view itself and reference no buffer.
        if (e.length <= kMaxInlineView) continue;
        // Example: a block of 100 bytes and a view of length 20 admit offsets 0 to 80. Comparing
        // against size minus length avoids an overflowing sum.
        if (e.ref.buffer_index < 0 || e.ref.buffer_index >= n_data || e.ref.offset < 0 ||
            e.ref.offset > sizes[e.ref.buffer_index] - e.length)
          return fail("view out of the bounds of its data buffer");
      }
    }
    return ArrayRef(std::move(a));
  }
};

}  // namespace

Result<Schema> import_schema(ArrowSchema* schema) {
  if (!schema || !schema->release) return Error::interface("schema is already released");
  ArrowSchema local;
  // The caller's schema is moved into a local first, so the guard releases it on every return path
  // below, errors included.
  move_c_struct(schema, &local);
  struct Guard {
    ArrowSchema* s;
    ~Guard() {
      if (s->release) s->release(s);
    }
  } guard{&local};
  // Only a struct root is accepted; its children become the fields.
  if (!local.format || std::string_view(local.format) != "+s")
    return Error::interface("Unable to interpret C data struct as a Schema");
  if (local.n_children < 0 || (local.n_children > 0 && !local.children))
    return Error::interface("struct schema without its children");
  Schema out;
  out.fields.reserve(static_cast<size_t>(local.n_children));
  for (int64_t i = 0; i < local.n_children; ++i) {
    const ArrowSchema* c = local.children[i];
    if (!c || !c->format) return Error::interface("field " + std::to_string(i) + " has no format");
    Field f;
    // A missing name becomes an empty one.
    f.name = c->name ? c->name : "";
    if (c->dictionary)
      return Error::interface("column '" + f.name +
                              "': dictionary-encoded columns are not supported");
    ARROW_ASSIGN_OR_RETURN(f.type, parse_format(c->format));
    // Of the flags, only nullability is kept.
    f.nullable = (c->flags & ARROW_FLAG_NULLABLE) != 0;
    out.fields.push_back(std::move(f));
  }
  return out;
}

Result<RecordBatch> import_record_batch(ArrowArray* array, std::shared_ptr<const Schema> schema) {
  if (!array || !array->release) return Error::interface("array is already released");
  auto owner = std::make_shared<ImportedArray>();
  // The move comes before any check, so the caller's structure is taken over even when import
  // fails; owner releases it when its last reference drops.
  move_c_struct(array, &owner->array);
  if (!schema) return Error::interface("no schema for the imported array");
  const ArrowArray& a = owner->array;
  // This bound on offset + length lets ColumnImporter add the child's offset without overflow.
  if (a.length < 0 || a.offset < 0 || a.length > kMaxElements || a.offset > kMaxElements - a.length)
    return Error::interface("invalid length or offset of the record batch array");
  if (a.n_children != static_cast<int64_t>(schema->fields.size()))
    return Error::interface("record batch array has " + std::to_string(a.n_children) +
                            " children, the schema " + std::to_string(schema->fields.size()) +
                            " fields");
  if (a.n_children > 0 && !a.children)
    return Error::interface("record batch array without its children");
  if (a.dictionary) return Error::interface("record batch array with a dictionary");
  // The struct's own validity is read only when it could hold nulls. Any null in the window
  // rejects the batch, because a batch has no row-level nulls.
  if (a.null_count != 0 && a.n_buffers >= 1 && a.buffers && a.buffers[0] &&
      count_nulls(static_cast<const uint8_t*>(a.buffers[0]), a.offset, a.length) > 0)
    return Error::interface("cannot import a struct array with nulls as a record batch");
  RecordBatch batch;
  batch.num_rows = a.length;
  batch.columns.reserve(schema->fields.size());
  for (size_t i = 0; i < schema->fields.size(); ++i) {
    // a.children has n_children entries, which equals the field count checked above.
    const ArrowArray* child = a.children[i];
    if (!child || !child->release)
      return Error::interface("column '" + schema->fields[i].name + "' is missing or released");
    // Each importer shares owner, so the producer's array lives until every imported column is
    // gone.
    ColumnImporter imp{*child, schema->fields[i], owner};
    ARROW_ASSIGN_OR_RETURN(ArrayRef col, imp.run(a.offset, a.length));
    batch.columns.push_back(std::move(col));
  }
  // The schema is moved only after all columns succeed.
  batch.schema = std::move(schema);
  return batch;
}

void ArrowStreamReader::Release::operator()(ArrowArrayStream* s) const {
  // The stream is released before its heap structure is freed.
  if (s->release) s->release(s);
  delete s;
}

namespace {
// Has the stream produce its schema or its next array into `out`. On failure, what the producer
// left in `out` is released and the error is worded by `describe(code, producer's message)` (the
// message is empty where the producer gives none).
template <typename T, typename Describe>
Status produce(ArrowArrayStream* s, int (*get)(ArrowArrayStream*, T*), T& out,
               Describe&& describe) {
  // Zeroing means out.release stays null unless the producer sets it.
  std::memset(&out, 0, sizeof out);
  const int rc = get(s, &out);
  if (rc == 0) return Ok{};
  // Anything the producer partly filled is released before the error is reported.
  if (out.release) out.release(&out);
  // get_last_error is optional; without it, or with a null result, the message is empty.
  const char* e = s->get_last_error ? s->get_last_error(s) : nullptr;
  return Error::interface(describe(std::to_string(rc), e ? std::string(e) : std::string()));
}
}  // namespace

Result<ArrowStreamReader> ArrowStreamReader::open(ArrowArrayStream* stream) {
  if (!stream || !stream->release) return Error::interface("input stream is already released");
  ArrowStreamReader r;
  // The stream lives on the heap, so the pointer passed to its callbacks stays the same when the
  // reader is moved.
  r.stream_.reset(new ArrowArrayStream);
  move_c_struct(stream, r.stream_.get());
  ArrowArrayStream* s = r.stream_.get();
  // On this failure, the stream already moved into r is still released when r is dropped.
  if (!s->get_schema || !s->get_next) return Error::interface("input stream lacks its callbacks");
  ArrowSchema schema;
  ARROW_TRY(produce(s, s->get_schema, schema, [](const std::string& rc, const std::string& msg) {
    return "Cannot get schema from input stream. Error code: " + rc +
           (msg.empty() ? "" : ": " + msg);
  }));
  // import_schema takes over the produced schema and releases it.
  ARROW_ASSIGN_OR_RETURN(Schema imported, import_schema(&schema));
  r.schema_ = std::make_shared<const Schema>(std::move(imported));
  return r;
}

Result<std::optional<RecordBatch>> ArrowStreamReader::next() {
  if (!stream_ || !stream_->release) return Error::interface("input stream is already released");
  ArrowArrayStream* s = stream_.get();
  ArrowArray array;
  ARROW_TRY(produce(s, s->get_next, array, [](const std::string& rc, const std::string& msg) {
    // A producer message is reported alone; the error code appears only when there is no message.
    return msg.empty() ? "Cannot get next array from input stream. Error code: " + rc : msg;
  }));
  // A successful call that returns a released array marks the end of the stream.
  if (!array.release) return std::optional<RecordBatch>();
  ARROW_ASSIGN_OR_RETURN(RecordBatch batch, import_record_batch(&array, schema_));
  return std::optional<RecordBatch>(std::move(batch));
}

}  // namespace korvel::arrow
