/*
 * Reads a C stream whose columns may be dictionary-encoded or 128- or 256-bit decimals, which the
 * plain importer does not take. On open, dictionary schemas are detached from the columns and
 * parsed for their value types, and decimal columns are recorded and declared Float64. The rest of
 * the schema goes through import_schema. For each batch, import_batch detaches the dictionary
 * arrays and converts decimal children into new Float64 arrays before import_record_batch takes
 * the struct array. It then imports each dictionary as a one-column batch and attaches it to a
 * copy of its column. The per-column ColumnExtra records made on open drive the handling of every
 * batch.
 */
#include "arrow/import_dictionary.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "arrow/array.hpp"

namespace korvel::arrow {

namespace {

Error cdata(const std::string& text) {
  return Error::interface(text);
}

// A missing callback and a null message both give an empty string.
std::string last_error(ArrowArrayStream* s) {
  const char* e = s->get_last_error ? s->get_last_error(s) : nullptr;
  return e ? std::string(e) : std::string();
}

// What the plain importer cannot take and we handle around it, per column.
struct ColumnExtra {
  std::optional<DataType> dictionary_type;  // dictionary-encoded: the values' type
  bool ordered = false;                     // dictionary-encoded: its order is meaningful
  int decimal_bits = 0;                     // decimal: 128 or 256
  int decimal_scale = 0;
};

// Parses "d:precision,scale[,bits]".
bool parse_decimal(std::string_view f, ColumnExtra& extra) {
  if (f.substr(0, 2) != "d:") return false;
  f.remove_prefix(2);
  // The bit width defaults to 128 when only precision and scale are given. Example: "d:10,2" gives
  // scale 2 and 128 bits; "d:38,4,256" gives scale 4 and 256 bits.
  int parts[3] = {0, 0, 128};
  for (int i = 0; i < 3 && !f.empty(); ++i) {
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), parts[i]);
    // A part that is not a number rejects the format, and the column is then not treated as
    // decimal.
    if (ec != std::errc()) return false;
    f.remove_prefix(static_cast<size_t>(p - f.data()));
    if (!f.empty() && f[0] == ',') f.remove_prefix(1);
  }
  if (parts[2] != 128 && parts[2] != 256) return false;
  extra.decimal_bits = parts[2];
  extra.decimal_scale = parts[1];
  return true;
}

// Takes the dictionary schemas off the root's children (recording their value types) and
// reads the schema with the plain importer.
Result<Schema> import_schema_detaching(ArrowSchema* root, std::vector<ColumnExtra>& extras) {
  // A released or childless root is left for import_schema to report.
  if (root->release && root->n_children > 0 && root->children) {
    extras.resize(static_cast<size_t>(root->n_children));
    for (int64_t i = 0; i < root->n_children; ++i) {
      ArrowSchema* c = root->children[i];
      if (!c) continue;
      // Decimal columns are only recorded; any dictionary they carry is not looked at.
      if (c->format && parse_decimal(c->format, extras[i])) continue;
      if (!c->dictionary) continue;
      extras[i].ordered = (c->flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
      // The dictionary schema's contents are copied into a local. Clearing the original's release
      // keeps the child's own release from freeing it a second time.
      ArrowSchema dict = *c->dictionary;  // moved out: the producer no longer releases it
      c->dictionary->release = nullptr;
      // With the pointer cleared, import_schema no longer rejects the column as
      // dictionary-encoded.
      c->dictionary = nullptr;
      auto type = dict.format ? parse_format(dict.format) : Result<DataType>(cdata("no format"));
      // Only the value type is kept, so the detached schema is released right after parsing.
      if (dict.release) dict.release(&dict);
      if (!type.ok()) return std::move(type).error();
      extras[i].dictionary_type = std::move(type).value();
    }
  }
  return import_schema(root);
}

// A dictionary array moved into a one-column batch of its own, so that the plain importer
// checks it and ties its lifetime to its buffers.
struct DictionaryRoot {
  ArrowArray dict;
  ArrowArray* children[1];
  // The root's only buffer, its validity, is null.
  const void* buffers[1] = {nullptr};
};

void release_dictionary_root(ArrowArray* root) {
  auto* holder = static_cast<DictionaryRoot*>(root->private_data);
  // The dictionary is released before the holder that stores it is deleted.
  if (holder->dict.release) holder->dict.release(&holder->dict);
  delete holder;
  root->release = nullptr;
}

Result<ArrayRef> import_dictionary(ArrowArray* dict, const DataType& type) {
  auto* holder = new DictionaryRoot();
  // The caller's dictionary is taken over; its release is cleared so that only the holder releases
  // it.
  holder->dict = *dict;
  dict->release = nullptr;
  holder->children[0] = &holder->dict;
  // Zero-initialised, so the root's offset and null count are 0, and its length is set to the
  // dictionary's.
  ArrowArray root{};
  root.length = holder->dict.length;
  root.n_buffers = 1;
  root.n_children = 1;
  root.buffers = holder->buffers;
  root.children = holder->children;
  root.release = release_dictionary_root;
  root.private_data = holder;
  auto schema = std::make_shared<const Schema>(Schema{{Field{"dictionary", type, true}}});
  // import_record_batch takes over root, so release_dictionary_root runs when the last buffer of
  // the dictionary column is dropped.
  ARROW_ASSIGN_OR_RETURN(RecordBatch batch, import_record_batch(&root, schema));
  return batch.columns[0];
}

// The decimal child converted to Float64, checked like any fixed-width column.
Result<ArrayRef> import_decimal(const ArrowArray& c, const ColumnExtra& extra, int64_t parent_off,
                                int64_t rows, const std::string& name) {
  auto fail = [&](const std::string& t) { return cdata("column '" + name + "': " + t); };
  if (c.length < 0 || c.offset < 0 || c.n_buffers != 2 || !c.buffers)
    return fail("malformed decimal array");
  if (c.length < parent_off + rows) return fail("array is shorter than the batch");
  // Keeping the offset below 2^40 bounds off and the byte position of off times width.
  if (c.offset > (int64_t{1} << 40)) return fail("offset out of range");
  const int64_t off = c.offset + parent_off;
  const size_t width = static_cast<size_t>(extra.decimal_bits / 8);
  const auto* values = static_cast<const uint8_t*>(c.buffers[1]);
  const auto* validity = static_cast<const uint8_t*>(c.buffers[0]);
  // With zero rows, a null values pointer is accepted because nothing is read.
  if (!values && rows > 0) return fail("decimal values are missing");
  auto out = std::make_shared<ArrayData>();
  out->type = DataType(TypeId::Float64);
  out->length = rows;
  ARROW_ASSIGN_OR_RETURN(BufferPtr data, Buffer::allocate(static_cast<size_t>(rows) * 8));
  BufferPtr bits;
  // A bitmap is built only when the producer has one and its null count is not 0; a count of -1
  // also builds one.
  if (validity && c.null_count != 0) {
    ARROW_ASSIGN_OR_RETURN(bits, Buffer::allocate(static_cast<size_t>(rows + 7) / 8, true));
  }
  const double scale = std::pow(10.0, -extra.decimal_scale);
  for (int64_t i = 0; i < rows; ++i) {
    // Input row r indexes the producer's window, while i indexes our output, which starts at
    // offset 0.
    const int64_t r = off + i;
    if (bits && !bit_is_set(validity, r)) {
      ++out->null_count;
      continue;
    }
    // Only valid rows set their bit, so the bitmap must begin all zero.
    if (bits) bits->mutable_data()[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    // Two's complement in little-endian words: take the magnitude, then the sign, so that
    // small negative values do not vanish in the sum of large words.
    const uint8_t* p = values + static_cast<size_t>(r) * width;
    uint64_t w[4] = {};
    const size_t words = width / 8;
    std::memcpy(w, p, width);
    // The top bit of the highest word is the sign.
    const bool negative = (w[words - 1] >> 63) != 0;
    if (negative) {
      uint64_t carry = 1;
      for (size_t k = 0; k < words; ++k) {
        // Inverting every word and carrying the added one upward gives the magnitude; for -1, two
        // words of all ones become 1 and 0.
        w[k] = ~w[k] + carry;
        carry = carry && w[k] == 0;
      }
    }
    double v = 0.0;
    // Words are combined from the highest down, each step multiplying by 2 to the 64th, so words 5
    // and 1 give 2^64 + 5.
    for (size_t k = words; k-- > 0;) v = v * 18446744073709551616.0 + static_cast<double>(w[k]);
    if (negative) v = -v;
    // The unscaled integer is multiplied by ten to the minus scale, so 12345 with scale 2 becomes
    // 123.45.
    data->mutable_as<double>()[i] = v * scale;
  }
  // The bitmap is kept only when a null was found.
  out->buffers = {out->null_count ? std::shared_ptr<const Buffer>(bits) : nullptr,
                  std::shared_ptr<const Buffer>(data)};
  return ArrayRef(std::move(out));
}

// Dictionaries taken off a batch's columns, released unless imported.
struct MovedDictionaries {
  std::vector<ArrowArray> arrays;
  // import_dictionary clears the release of each entry it takes over, so only dictionaries that
  // were never imported are released here.
  ~MovedDictionaries() {
    for (ArrowArray& a : arrays)
      if (a.release) a.release(&a);
  }
};

// Imports one struct array, with the extras of its columns.
Result<RecordBatch> import_batch(ArrowArray* array, const std::shared_ptr<const Schema>& schema,
                                 const std::vector<ColumnExtra>& extras) {
  MovedDictionaries moved;
  moved.arrays.resize(extras.size());
  std::vector<ArrayRef> decimals(extras.size());
  // Children are inspected only when the array looks well formed; otherwise nothing is detached
  // and import_record_batch reports the problem.
  const bool sound = array->release && array->length >= 0 && array->offset >= 0 &&
                     array->n_children == static_cast<int64_t>(extras.size()) &&
                     (extras.empty() || array->children);
  for (size_t i = 0; sound && i < extras.size(); ++i) {
    ArrowArray* c = array->children[i];
    if (!c || !c->release) continue;  // the plain importer reports it
    if (extras[i].decimal_bits) {
      auto d = import_decimal(*c, extras[i], array->offset, array->length, schema->fields[i].name);
      if (!d.ok()) {
        // The struct array has not yet been handed to import_record_batch, so failures here
        // release it directly.
        array->release(array);
        return std::move(d).error();
      }
      decimals[i] = std::move(d).value();
    } else if (extras[i].dictionary_type && c->dictionary) {
      moved.arrays[i] = *c->dictionary;
      c->dictionary->release = nullptr;
      c->dictionary = nullptr;
    } else if (extras[i].dictionary_type) {
      array->release(array);
      return cdata("column '" + schema->fields[i].name + "': the dictionary is missing");
    }
  }
  // import_record_batch takes over the array; if it fails, moved releases the detached
  // dictionaries.
  ARROW_ASSIGN_OR_RETURN(RecordBatch b, import_record_batch(array, schema));
  for (size_t i = 0; i < extras.size(); ++i) {
    // The column the plain importer built for a decimal child is replaced by the converted Float64
    // array.
    if (decimals[i]) b.columns[i] = decimals[i];
    if (!moved.arrays[i].release) continue;
    ARROW_ASSIGN_OR_RETURN(ArrayRef dict,
                           import_dictionary(&moved.arrays[i], *extras[i].dictionary_type));
    // The column data is copied before the dictionary is set, so the ArrayData built by the
    // importer is not changed in place.
    auto copy = std::make_shared<ArrayData>(*b.columns[i]);
    copy->dictionary = std::move(dict);
    b.columns[i] = std::move(copy);
  }
  return b;
}

}  // namespace

struct DictionaryStreamReader::State {
  ArrowArrayStream s;
  std::vector<ColumnExtra> extras;
  ~State() {
    if (s.release) s.release(&s);
  }
};

// Moves transfer the state pointer, so the address of the stream passed to its callbacks never
// changes.
DictionaryStreamReader::DictionaryStreamReader(DictionaryStreamReader&&) noexcept = default;
DictionaryStreamReader& DictionaryStreamReader::operator=(DictionaryStreamReader&&) noexcept =
    default;
DictionaryStreamReader::~DictionaryStreamReader() = default;

Result<DictionaryStreamReader> DictionaryStreamReader::open(ArrowArrayStream* stream) {
  if (!stream || !stream->release) return cdata("input stream is already released");
  DictionaryStreamReader r;
  r.state_ = std::make_unique<State>();
  // The caller's stream is taken over by copying its contents and clearing its release.
  r.state_->s = *stream;
  stream->release = nullptr;
  ArrowArrayStream* s = &r.state_->s;
  if (!s->get_schema || !s->get_next) return cdata("input stream lacks its callbacks");
  ArrowSchema root;
  // Zeroed so that root.release stays null unless the producer sets it.
  std::memset(&root, 0, sizeof root);
  if (const int rc = s->get_schema(s, &root); rc != 0) {
    if (root.release) root.release(&root);
    const std::string msg = last_error(s);
    return cdata("Cannot get schema from input stream. Error code: " + std::to_string(rc) +
                 (msg.empty() ? "" : ": " + msg));
  }
  std::vector<ColumnExtra>& extras = r.state_->extras;
  ARROW_ASSIGN_OR_RETURN(Schema plain, import_schema_detaching(&root, extras));
  // extras was sized only when the root had children, so it is resized to the field count here.
  extras.resize(plain.fields.size());
  for (size_t i = 0; i < extras.size(); ++i)
    if (extras[i].decimal_bits) plain.fields[i].type = DataType(TypeId::Float64);
  r.schema_ = std::make_shared<const Schema>(std::move(plain));
  for (const ColumnExtra& e : extras) {
    r.dictionary_types_.push_back(e.dictionary_type);
    r.ordered_.push_back(e.ordered);
  }
  return r;
}

Result<std::optional<RecordBatch>> DictionaryStreamReader::next() {
  // Requires a reader made by open; a moved-from reader has no state.
  ArrowArrayStream* s = &state_->s;
  ArrowArray array;
  std::memset(&array, 0, sizeof array);
  if (const int rc = s->get_next(s, &array); rc != 0) {
    if (array.release) array.release(&array);
    const std::string msg = last_error(s);
    // A producer message is reported alone; the error code appears only when there is no message.
    return cdata(msg.empty()
                     ? "Cannot get next array from input stream. Error code: " + std::to_string(rc)
                     : msg);
  }
  // A successful call that returns a released array marks the end of the stream.
  if (!array.release) return std::optional<RecordBatch>();
  ARROW_ASSIGN_OR_RETURN(RecordBatch batch, import_batch(&array, schema_, state_->extras));
  return std::optional<RecordBatch>(std::move(batch));
}

Result<ImportedStream> import_stream_with_dictionaries(ArrowArrayStream* stream,
                                                       bool* schema_failed) {
  bool ignored = false;
  if (!schema_failed) schema_failed = &ignored;
  *schema_failed = true;
  ARROW_ASSIGN_OR_RETURN(DictionaryStreamReader reader, DictionaryStreamReader::open(stream));
  ImportedStream out;
  out.schema = reader.schema();
  out.ordered_dictionaries = reader.ordered_dictionaries();
  *schema_failed = false;
  for (;;) {
    // A failing batch returns its error and discards the batches read so far; the reader releases
    // the stream either way.
    ARROW_ASSIGN_OR_RETURN(std::optional<RecordBatch> batch, reader.next());
    if (!batch) break;
    out.batches.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace korvel::arrow
