/*
 * Turns SpssMetadata into a flat byte string and back. Out appends and In consumes, both with the
 * same primitives: integers and enum codes as 8-byte words in the host's byte order, doubles by
 * their bit pattern, strings as a length and then their bytes, optionals as a 0/1 flag and then
 * the value, and vectors and maps as a count and then their items. The put and get overloads build
 * every field type from these primitives, and each_field walks the fields in one fixed order for
 * both directions. Reading needs the magic tag first, every field next, and no bytes after the
 * last one; any failed check makes metadata_from_bytes return nothing.
 */
#include "metadata_bytes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvel {
namespace {

// Bumped whenever the layout below changes.
constexpr std::string_view kMagic = "KVMETA1";

// Collects the encoding in one growing string; take() moves it out and can only be called on an
// rvalue.
class Out {
 public:
  void u64(uint64_t v) {
    char b[8];
    std::memcpy(b, &v, 8);
    s_.append(b, 8);
  }
  // The bit pattern keeps -0.0 apart from 0.0 and keeps each NaN's payload, as Value's bitwise ==
  // needs for a read-back value to compare equal.
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  // The length comes first, so the bytes may contain NULs and need no terminator.
  void text(std::string_view t) {
    u64(t.size());
    s_.append(t);
  }
  void raw(std::string_view t) { s_.append(t); }
  std::string take() && { return std::move(s_); }

 private:
  std::string s_;
};

// Reads from a view of the caller's bytes, which must outlive it; each successful read drops what
// it read from the front.
class In {
 public:
  explicit In(std::string_view s) : s_(s) {}
  bool u64(uint64_t& v) {
    if (s_.size() < 8) return false;
    std::memcpy(&v, s_.data(), 8);
    s_.remove_prefix(8);
    return true;
  }
  bool f64(double& v) {
    uint64_t bits;
    if (!u64(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  bool text(std::string& t) {
    uint64_t n;
    // The length is checked against the bytes left before the cast, so an oversized prefix can't
    // truncate or read past the end: a length of 10 with 6 bytes left fails.
    if (!u64(n) || n > s_.size()) return false;
    t.assign(s_.data(), static_cast<size_t>(n));
    s_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  // A count of items that each take at least `min_bytes`: bounded by the bytes left.
  bool count(size_t& n, size_t min_bytes) {
    uint64_t v;
    // min_bytes must be nonzero. A forged count can't make the caller reserve more than the input
    // could hold: with 40 bytes left and min_bytes 8, at most 5 items pass.
    if (!u64(v) || v > s_.size() / min_bytes) return false;
    n = static_cast<size_t>(v);
    return true;
  }
  bool raw(std::string_view expected) {
    // substr clamps to what is left, so input shorter than `expected` compares unequal and fails.
    if (s_.substr(0, expected.size()) != expected) return false;
    s_.remove_prefix(expected.size());
    return true;
  }
  bool at_end() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// ----- writing --------------------------------------------------------------------------

void put(Out& o, const std::string& v) {
  o.text(v);
}
void put(Out& o, uint64_t v) {
  o.u64(v);
}
void put(Out& o, uint32_t v) {
  o.u64(v);
}
void put(Out& o, int64_t v) {
  // Stored as its two's-complement bits; get(int64_t) casts them back.
  o.u64(static_cast<uint64_t>(v));
}
template <typename E>
requires std::is_enum_v<E>
void put(Out& o, E v) {
  o.u64(static_cast<uint64_t>(v));
}
void put(Out& o, const Value& v) {
  // Tag 0 is a number and 1 is a string; get(Value) rejects any other tag.
  o.u64(v.is_number() ? 0 : 1);
  if (v.is_number()) {
    o.f64(v.as_number());
  } else {
    o.text(v.as_string());
  }
}
void put(Out& o, const MissingSpec& v) {
  // All three payload fields are written whatever the kind, so the reader needs no switch and the
  // unused fields survive the round trip.
  put(o, v.kind);
  o.f64(v.value);
  o.f64(v.high);
  o.text(v.text);
}
template <typename T>
void put(Out& o, const std::optional<T>& v) {
  o.u64(v ? 1 : 0);
  if (v) put(o, *v);
}
template <typename T>
void put(Out& o, const std::vector<T>& items) {
  o.u64(items.size());
  for (const auto& item : items) put(o, item);
}
void put(Out& o, const MrSet& v) {
  put(o, v.name);
  put(o, v.label);
  put(o, v.mr_type);
  put(o, v.counted_value);
  put(o, v.variables);
}
template <typename K, typename V, typename H>
void put(Out& o, const OrderedMap<K, V, H>& map) {
  o.u64(map.size());
  // Entries go out in the map's iteration order; get(OrderedMap) inserts them back in the same
  // order.
  for (const auto& [key, value] : map) {
    put(o, key);
    put(o, value);
  }
}

// ----- reading --------------------------------------------------------------------------

bool get(In& in, std::string& v) {
  return in.text(v);
}
bool get(In& in, uint64_t& v) {
  return in.u64(v);
}
bool get(In& in, uint32_t& v) {
  uint64_t n;
  // Values above UINT32_MAX are refused, not truncated.
  if (!in.u64(n) || n > UINT32_MAX) return false;
  v = static_cast<uint32_t>(n);
  return true;
}
bool get(In& in, int64_t& v) {
  uint64_t n;
  if (!in.u64(n)) return false;
  v = static_cast<int64_t>(n);
  return true;
}
// An enumeration whose codes run from 0 to `last`.
template <typename E>
bool get_enum(In& in, E& v, E last) {
  uint64_t n;
  if (!in.u64(n) || n > static_cast<uint64_t>(last)) return false;
  v = static_cast<E>(n);
  return true;
}
bool get(In& in, Measure& v) {
  return get_enum(in, v, Measure::Scale);
}
bool get(In& in, Alignment& v) {
  return get_enum(in, v, Alignment::Center);
}
bool get(In& in, Role& v) {
  return get_enum(in, v, Role::Split);
}
bool get(In& in, MrType& v) {
  return get_enum(in, v, MrType::Category);
}
bool get(In& in, Compression& v) {
  return get_enum(in, v, Compression::Zlib);
}
bool get(In& in, Value& v) {
  uint64_t kind;
  if (!in.u64(kind) || kind > 1) return false;
  if (kind == 0) {
    double d;
    if (!in.f64(d)) return false;
    v = Value::number(d);
    return true;
  }
  std::string s;
  if (!in.text(s)) return false;
  v = Value::string(std::move(s));
  return true;
}
bool get(In& in, MissingSpec& v) {
  return get_enum(in, v.kind, MissingSpec::Kind::DiscreteString) && in.f64(v.value) &&
         in.f64(v.high) && in.text(v.text);
}
template <typename T>
bool get(In& in, std::optional<T>& v) {
  uint64_t present;
  if (!in.u64(present) || present > 1) return false;
  if (!present) {
    v.reset();
    return true;
  }
  T item;
  if (!get(in, item)) return false;
  v = std::move(item);
  return true;
}
// A count, then that many items of at least `min_bytes` each, handed one by one to `add`.
template <typename Item, typename Container, typename Add>
bool get_items(In& in, size_t min_bytes, Container& items, Add&& add) {
  size_t n;
  if (!in.count(n, min_bytes)) return false;
  // The container is cleared so a reused one holds only decoded items; a failure partway leaves a
  // partial list, but the whole result is then discarded.
  items.clear();
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Item item;
    if (!get(in, item)) return false;
    add(items, std::move(item));
  }
  return true;
}
template <typename T>
bool get(In& in, std::vector<T>& items) {
  // 8 bytes is the smallest encoding of any item kept in a vector: an empty string is just its
  // 8-byte length.
  return get_items<T>(in, 8, items,
                      [](std::vector<T>& v, T&& item) { v.push_back(std::move(item)); });
}
bool get(In& in, MrSet& v) {
  return get(in, v.name) && get(in, v.label) && get(in, v.mr_type) && get(in, v.counted_value) &&
         get(in, v.variables);
}
template <typename K, typename V>
bool get(In& in, std::pair<K, V>& entry) {
  return get(in, entry.first) && get(in, entry.second);
}
template <typename K, typename V, typename H>
bool get(In& in, OrderedMap<K, V, H>& map) {
  // 16 bytes because a key and a value each take at least 8.
  return get_items<std::pair<K, V>>(in, 16, map,
                                    [](OrderedMap<K, V, H>& m, std::pair<K, V>&& entry) {
                                      m.insert(std::move(entry.first), std::move(entry.second));
                                    });
}

// Every field in one order for both directions.
template <typename Meta, typename F>
bool each_field(Meta& m, F&& f) {
  // && stops at the first failing read. declared_encoding comes last, not in struct order; adding,
  // removing or reordering a field changes the layout, so kMagic must change with it.
  return f(m.file_label) && f(m.file_format) && f(m.file_encoding) && f(m.creation_time) &&
         f(m.compression) && f(m.number_columns) && f(m.number_rows) && f(m.weight_variable) &&
         f(m.notes) && f(m.variable_names) && f(m.variable_labels) && f(m.variable_value_labels) &&
         f(m.variable_formats) && f(m.variable_measures) && f(m.variable_alignments) &&
         f(m.variable_storage_widths) && f(m.variable_display_widths) && f(m.variable_roles) &&
         f(m.variable_missing_values) && f(m.variable_attributes) && f(m.mr_sets) &&
         f(m.arrow_data_types) && f(m.declared_encoding);
}

}  // namespace

std::string metadata_to_bytes(const SpssMetadata& m) {
  Out o;
  o.raw(kMagic);
  // The lambda always returns true, so every field is written.
  each_field(m, [&](const auto& field) {
    put(o, field);
    return true;
  });
  return std::move(o).take();
}

std::optional<SpssMetadata> metadata_from_bytes(std::string_view bytes) {
  In in(bytes);
  SpssMetadata m;
  if (!in.raw(kMagic)) return std::nullopt;
  if (!each_field(m, [&](auto& field) { return get(in, field); })) return std::nullopt;
  // Trailing bytes are refused, so only an exact encoding is accepted.
  if (!in.at_end()) return std::nullopt;
  return m;
}

}  // namespace korvel
