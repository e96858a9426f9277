/*
 * Compares two SpssMetadata objects and hands the result to Python as a MetaDiff object.
 * metadata_diff parses its arguments, and build fills a DiffResult. The DiffResult holds a dict of
 * differing file-level values as (self, other) tuples, the sorted variable names found on one side
 * only, and ten lists of entry dicts, one per compared field. new_instance then gives the result
 * to a MetaDiff instance, and print_report optionally writes a text summary. Attribute access and
 * subscripting both answer through property(). d_traverse and d_clear let the garbage collector
 * break cycles through the held dict and lists.
 */
#include "python/diff.hpp"
#include "text.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "metadata.hpp"
#include "python/metadata_object.hpp"
#include "python/reports.hpp"
#include "python/text_forms.hpp"

namespace korvel::py {
namespace {

using AttributeMap = OrderedMap<std::string, std::vector<std::string>>;

// The ten compared per-field lists, in the order of the report and of the properties.
enum Field : size_t {
  kLabels,
  kValueLabels,
  kFormats,
  kMeasures,
  kDisplayWidths,
  kStorageWidths,
  kMissingValues,
  kMrSets,
  kRoles,
  kAttributes,
  // Not a field: the count of the fields above, and so the size of kFieldNames and
  // DiffResult::lists.
  kFieldCount,
};

// Indexed by Field, so its order must match the enum. Each string is both the label print_report
// shows for a list and the property name that property() matches to that list.
const char* const kFieldNames[kFieldCount] = {
    "variable_labels",         "variable_value_labels",
    "variable_formats",        "variable_measures",
    "variable_display_widths", "variable_storage_widths",
    "variable_missing_values", "mr_sets",
    "variable_roles",          "variable_attributes",
};

// Everything one comparison found. build writes it once, and after that only d_clear changes it,
// by dropping file_level and lists.
struct DiffResult {
  // Each name once, sorted (see names_only_in); only_in_other follows the same rule.
  std::vector<std::string> only_in_self;  // sorted
  std::vector<std::string> only_in_other;
  // Holds only the file-level values that differ, each mapped to a (self, other) tuple; an empty
  // dict means they all agree.
  Ref file_level;          // dict
  // Each list is created empty in build and filled by one diff_* function; null only after
  // d_clear.
  Ref lists[kFieldCount];  // lists of dicts
  // True only when the dict, both name vectors and all ten lists are empty; build computes it
  // once, at the end.
  bool is_match = true;
};

struct MetaDiffObject {
  PyObject_HEAD std::unique_ptr<DiffResult> result;  // see new_instance() and free_instance()
};

// The MetaDiff type, created on the first call to metadiff_type. This pointer keeps one reference
// to it for the life of the process.
PyObject* the_type = nullptr;

// The result owned by the instance; callers check the pointer for null before using it.
DiffResult* result_of(PyObject* self) {
  return reinterpret_cast<MetaDiffObject*>(self)->result.get();
}

// ----- building the entries -------------------------------------------------------------

// Appends a dict built from (key, value) pairs to `list`; false with an error set on failure.
bool append_entry(PyObject* list, std::initializer_list<std::pair<const char*, Ref>> items) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return false;
  for (const auto& [key, value] : items) {
    // A null value means building it already failed and set the Python error. The entry is
    // abandoned and the half-filled dict is dropped without being appended.
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return false;
  }
  return PyList_Append(list, d.get()) == 0;
}

Ref py_int(uint64_t v) {
  return Ref::steal(PyLong_FromUnsignedLongLong(v));
}
Ref py_bool(bool v) {
  // The bool singletons are borrowed and gain a reference, so each Ref releases them like any new
  // object.
  return Ref::borrow(v ? Py_True : Py_False);
}
template <typename T>
Ref py_optional_int(const T* v) {
  // A side without an entry becomes None. For example, self width 8 with none in other gives
  // self=8, other=None.
  return v ? py_int(static_cast<uint64_t>(*v)) : Ref::borrow(Py_None);
}
Ref py_optional_rows(const std::optional<int64_t>& rows) {
  // An unknown row count on either side shows as None.
  return rows ? Ref::steal(PyLong_FromLongLong(*rows)) : Ref::borrow(Py_None);
}

bool add_pair(PyObject* dict, const char* key, Ref a, Ref b) {
  // A null side already carries a Python error from its construction, so no tuple is made.
  if (!a || !b) return false;
  Ref pair = Ref::steal(PyTuple_Pack(2, a.get(), b.get()));
  return pair && PyDict_SetItemString(dict, key, pair.get()) == 0;
}

// Texts compared with a placeholder for a side without an entry.
template <typename V, typename Text>
bool diff_text_entries(PyObject* list, const std::vector<std::string_view>& shared,
                       const VarMap<V>& a, const VarMap<V>& b, std::string_view absent,
                       Text&& text) {
  // Each shared name is rendered to text on both sides, with `absent` standing in for a missing
  // entry; an entry is added only when the two texts differ. So an absent side and a side whose
  // text equals the placeholder compare equal. For labels, a missing label and an empty label give
  // no entry.
  for (std::string_view name : shared) {
    std::string key(name);
    const V* x = a.find(key);
    const V* y = b.find(key);
    // Copied into std::string, so the text callable may return either a string or a view.
    std::string tx = x ? std::string(text(*x)) : std::string(absent);
    std::string ty = y ? std::string(text(*y)) : std::string(absent);
    if (tx == ty) continue;
    if (!append_entry(list, {{"variable", str(name)}, {"self", str(tx)}, {"other", str(ty)}})) {
      return false;
    }
  }
  return true;
}

bool diff_string_maps(PyObject* list, const std::vector<std::string_view>& shared,
                      const VarMap<std::string>& a, const VarMap<std::string>& b) {
  return diff_text_entries(list, shared, a, b, "", [](const std::string& s) { return s; });
}

bool diff_measure_maps(PyObject* list, const std::vector<std::string_view>& shared,
                       const VarMap<Measure>& a, const VarMap<Measure>& b) {
  // A variable with no measure on one side shows as "?" there.
  return diff_text_entries(list, shared, a, b, "?", [](Measure v) { return to_string(v); });
}

bool diff_role_maps(PyObject* list, const std::vector<std::string_view>& shared,
                    const VarMap<Role>& a, const VarMap<Role>& b) {
  // A variable with no role on one side shows as "(none)" there.
  return diff_text_entries(list, shared, a, b, "(none)", [](Role v) { return to_string(v); });
}

template <typename W>
bool diff_width_maps(PyObject* list, const std::vector<std::string_view>& shared,
                     const VarMap<W>& a, const VarMap<W>& b) {
  for (std::string_view name : shared) {
    std::string key(name);
    const W* x = a.find(key);
    const W* y = b.find(key);
    // Both sides without a width is no difference. One side without a width is a difference,
    // reported as None by py_optional_int.
    if (!x && !y) continue;
    if (x && y && *x == *y) continue;
    if (!append_entry(list, {{"variable", str(name)},
                             {"self", py_optional_int(x)},
                             {"other", py_optional_int(y)}})) {
      return false;
    }
  }
  return true;
}

// The two width maps differ only in value type; both go through diff_width_maps.
bool diff_u32_maps(PyObject* list, const std::vector<std::string_view>& shared,
                   const VarMap<uint32_t>& a, const VarMap<uint32_t>& b) {
  return diff_width_maps(list, shared, a, b);
}

bool diff_usize_maps(PyObject* list, const std::vector<std::string_view>& shared,
                     const VarMap<size_t>& a, const VarMap<size_t>& b) {
  return diff_width_maps(list, shared, a, b);
}

// Same pairs regardless of order: every pair of `a` found with an equal label in `b`.
bool same_value_labels(const ValueLabels& a, const ValueLabels& b) {
  // Equal sizes first, so a pair that only `b` has is still caught: b = {1:"a", 2:"b"} against a =
  // {1:"a"} fails here.
  if (a.size() != b.size()) return false;
  for (const auto& [value, label] : a) {
    const std::string* other = b.find(value);
    if (!other || *other != label) return false;
  }
  return true;
}

bool diff_value_label_maps(PyObject* list, const std::vector<std::string_view>& shared,
                           const VarMap<ValueLabels>& a, const VarMap<ValueLabels>& b) {
  for (std::string_view name : shared) {
    std::string key(name);
    const ValueLabels* x = a.find(key);
    const ValueLabels* y = b.find(key);
    if (!x && !y) continue;
    if (x && y && same_value_labels(*x, *y)) continue;
    // Only the label counts are reported, not which labels differ, and a side without labels
    // counts 0. For example, three labels on each side with one text changed gives self_count 3
    // and other_count 3.
    if (!append_entry(list, {{"variable", str(name)},
                             {"self_count", py_int(x ? x->size() : 0)},
                             {"other_count", py_int(y ? y->size() : 0)}})) {
      return false;
    }
  }
  return true;
}

bool diff_missing_maps(PyObject* list, const std::vector<std::string_view>& shared,
                       const VarMap<std::vector<MissingSpec>>& a,
                       const VarMap<std::vector<MissingSpec>>& b) {
  for (std::string_view name : shared) {
    std::string key(name);
    // Only presence is compared: two sides that both have missing-value specs give no entry, even
    // when the specs differ.
    bool x = a.contains(key), y = b.contains(key);
    if (x == y) continue;
    if (!append_entry(list, {{"variable", str(name)},
                             {"self_has_missing", py_bool(x)},
                             {"other_has_missing", py_bool(y)}})) {
      return false;
    }
  }
  return true;
}

// Renders one variable's attributes for an entry: "(none)" when it has none, else "{" then name:
// [values] pairs separated by ", ", with each name and value passed through quote_escaped, then
// "}".
std::string attribute_text(const AttributeMap* attrs) {
  if (!attrs) return "(none)";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : *attrs) {
    if (!first) out += ", ";
    first = false;
    out += quote_escaped(name) + ": [";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      out += quote_escaped(values[i]);
    }
    out += "]";
  }
  out += "}";
  return out;
}

// The order of attribute names is ignored, but the values under one name must match in order,
// because vectors are compared element by element.
bool same_attributes(const AttributeMap& a, const AttributeMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, values] : a) {
    const std::vector<std::string>* other = b.find(name);
    if (!other || *other != values) return false;
  }
  return true;
}

bool diff_attr_maps(PyObject* list, const std::vector<std::string_view>& shared,
                    const VarMap<AttributeMap>& a, const VarMap<AttributeMap>& b) {
  for (std::string_view name : shared) {
    std::string key(name);
    const AttributeMap* x = a.find(key);
    const AttributeMap* y = b.find(key);
    if (!x && !y) continue;
    if (x && y && same_attributes(*x, *y)) continue;
    if (!append_entry(list, {{"variable", str(name)},
                             {"self", str(attribute_text(x))},
                             {"other", str(attribute_text(y))}})) {
      return false;
    }
  }
  return true;
}

// Set names present on one side only: self's first, then other's, each in map order.
bool diff_key_sets(PyObject* list, const VarMap<MrSet>& a, const VarMap<MrSet>& b) {
  // Multiple-response sets are compared by name only: a set present on both sides under one name
  // gives no entry, whatever its contents.
  for (const auto& [name, set] : a) {
    if (b.contains(name)) continue;
    if (!append_entry(list, {{"key", str(name)}, {"status", str("only_in_self")}})) return false;
  }
  for (const auto& [name, set] : b) {
    if (a.contains(name)) continue;
    if (!append_entry(list, {{"key", str(name)}, {"status", str("only_in_other")}})) return false;
  }
  return true;
}

// The sorted names of `a` that `b` lacks, each once.
std::vector<std::string> names_only_in(const std::vector<std::string>& a,
                                       const std::unordered_set<std::string_view>& b) {
  // `seen` drops repeats within `a`. For example, a = [x, b, x, c] with c in the other side gives
  // [b, x] after sorting.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& n : a) {
    if (!b.count(n) && seen.insert(n).second) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Fills `r` from self (`a`) and other (`b`). On false a Python error is set and `r` may be half
// filled; metadata_diff then discards it.
bool build(const SpssMetadata& a, const SpssMetadata& b, DiffResult& r) {
  r.file_level = Ref::steal(PyDict_New());
  if (!r.file_level) return false;
  PyObject* fl = r.file_level.get();
  // number_rows is optional, so an unknown count against a known one differs and prints None for
  // the unknown side.
  if (a.number_rows != b.number_rows &&
      !add_pair(fl, "number_rows", py_optional_rows(a.number_rows),
                py_optional_rows(b.number_rows))) {
    return false;
  }
  if (a.number_columns != b.number_columns &&
      !add_pair(fl, "number_columns", py_int(a.number_columns), py_int(b.number_columns))) {
    return false;
  }
  if (a.file_encoding != b.file_encoding &&
      !add_pair(fl, "file_encoding", str(a.file_encoding), str(b.file_encoding))) {
    return false;
  }
  if (a.file_label != b.file_label &&
      !add_pair(fl, "file_label", str(a.file_label), str(b.file_label))) {
    return false;
  }

  // Views into the two metadata's name vectors; they stay valid because `a` and `b` outlive this
  // call.
  std::unordered_set<std::string_view> names_a(a.variable_names.begin(), a.variable_names.end());
  std::unordered_set<std::string_view> names_b(b.variable_names.begin(), b.variable_names.end());
  r.only_in_self = names_only_in(a.variable_names, names_b);
  r.only_in_other = names_only_in(b.variable_names, names_a);
  // The shared names, each once, walked in self's order.
  std::vector<std::string_view> shared;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& n : a.variable_names) {
      if (names_b.count(n) && seen.insert(n).second) shared.push_back(n);
    }
  }

  // All ten lists exist before any diff runs, so every field property is a list, even an empty
  // one.
  for (auto& list : r.lists) {
    list = Ref::steal(PyList_New(0));
    if (!list) return false;
  }
  auto L = [&](Field f) { return r.lists[f].get(); };
  // Evaluation stops at the first failing diff, which leaves its Python error set. Report order
  // comes from the Field index, not from this call order.
  if (!diff_string_maps(L(kLabels), shared, a.variable_labels, b.variable_labels) ||
      !diff_value_label_maps(L(kValueLabels), shared, a.variable_value_labels,
                             b.variable_value_labels) ||
      !diff_string_maps(L(kFormats), shared, a.variable_formats, b.variable_formats) ||
      !diff_measure_maps(L(kMeasures), shared, a.variable_measures, b.variable_measures) ||
      !diff_u32_maps(L(kDisplayWidths), shared, a.variable_display_widths,
                     b.variable_display_widths) ||
      !diff_usize_maps(L(kStorageWidths), shared, a.variable_storage_widths,
                       b.variable_storage_widths) ||
      !diff_missing_maps(L(kMissingValues), shared, a.variable_missing_values,
                         b.variable_missing_values) ||
      !diff_key_sets(L(kMrSets), a.mr_sets, b.mr_sets) ||
      !diff_role_maps(L(kRoles), shared, a.variable_roles, b.variable_roles) ||
      !diff_attr_maps(L(kAttributes), shared, a.variable_attributes, b.variable_attributes)) {
    return false;
  }

  // Computed here once; later changes made to the dict or lists through the properties do not
  // update it.
  r.is_match = PyDict_GET_SIZE(fl) == 0 && r.only_in_self.empty() && r.only_in_other.empty();
  for (const auto& list : r.lists) r.is_match = r.is_match && PyList_GET_SIZE(list.get()) == 0;
  return true;
}

// ----- the report ---------------------------------------------------------------------

Py_ssize_t held_length(const Ref& list) {
  // A list dropped by d_clear counts as zero differences.
  return list ? PyList_GET_SIZE(list.get()) : 0;
}

// Shows at most five names and then the count of the rest. For example, seven names give "[a, b,
// c, d, e, ... +2]".
std::string name_preview(const std::vector<std::string>& names) {
  std::string out = "[";
  size_t shown = std::min<size_t>(names.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 5) out += ", ... +" + std::to_string(names.size() - 5);
  out += "]";
  return out;
}

// The text of a Python object for the report; empty when it is not available.
std::string report_text(PyObject* o, bool need_str) {
  // Keys must already be str and are used as they are. Values go through str(). Any error is
  // cleared, so printing never raises.
  if (need_str && !PyUnicode_Check(o)) return "";
  // Py_NewRef gives a new reference, matching the steal taken for the str() result.
  Ref text = Ref::steal(need_str ? Py_NewRef(o) : PyObject_Str(o));
  if (!text) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!p) {
    PyErr_Clear();
    return "";
  }
  return std::string(p, static_cast<size_t>(n));
}

void print_report(const DiffResult& r) {
  ReportOutput out;
  out.line("Metadata Diff");
  out.line("=============");
  if (r.file_level && PyDict_GET_SIZE(r.file_level.get()) > 0) {
    out.line("");
    out.line("File-level:");
    // A snapshot: str() of a value may run code that changes the dict.
    Ref items = Ref::steal(PyDict_Items(r.file_level.get()));
    if (!items) {
      PyErr_Clear();
    } else {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // build adds only str keys, but the dict is reachable through file_level and may be
        // changed from Python, so a non-str key prints as empty.
        std::string key = report_text(PyTuple_GET_ITEM(item, 0), true);
        std::string value = report_text(PyTuple_GET_ITEM(item, 1), false);
        // Keys are padded to 25 columns so the values line up.
        out.line("  " + pad_right(key, 25) + value);
      }
    }
  }
  out.line("");
  out.line("Variables:");
  if (r.only_in_self.empty() && r.only_in_other.empty()) {
    out.line("  All variables shared");
  } else {
    if (!r.only_in_self.empty()) {
      out.line("  Only in self:   " + pad_left(std::to_string(r.only_in_self.size()), 5) + "   " +
               name_preview(r.only_in_self));
    }
    if (!r.only_in_other.empty()) {
      out.line("  Only in other:  " + pad_left(std::to_string(r.only_in_other.size()), 5) + "   " +
               name_preview(r.only_in_other));
    }
  }
  out.line("");
  out.line("Field diffs:");
  for (size_t f = 0; f < kFieldCount; ++f) {
    Py_ssize_t n = held_length(r.lists[f]);
    // The word after the count: " diffs" with a check mark for zero, " diff " for one (its
    // trailing space aligns it with " diffs"), and " diffs" otherwise. For example, two label
    // differences print "  variable_labels" padded to 28, then "  2 diffs".
    const char* word = n == 0 ? " diffs  \u2713" : n == 1 ? " diff " : " diffs";
    out.line("  " + pad_right(kFieldNames[f], 28) + pad_left(std::to_string(n), 3) + word);
  }
  out.line("");
  // Uses the stored is_match, not the current lengths of the lists.
  out.line(r.is_match ? "Result: MATCH" : "Result: DIFFERENCES FOUND");
}

// ----- the class ----------------------------------------------------------------------

Ref py_names(const std::vector<std::string>& names) {
  // A fresh list on each call, so Python code cannot change the stored name vectors.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return {};
  for (size_t i = 0; i < names.size(); ++i) {
    Ref s = str(names[i]);
    if (!s) return {};
    // PyList_SET_ITEM takes over the reference that release() hands it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

// The property `name` of the result, or nullptr (no error set) for an unknown name.
PyObject* property(const DiffResult* r, std::string_view name) {
  // No result gives nullptr with no error; the callers turn that into their own error.
  if (!r) return nullptr;
  if (name == "is_match") return py_bool(r->is_match).release();
  // A new reference to the held dict itself, not a copy, so changes made through it appear in
  // later reads; nullptr after d_clear.
  if (name == "file_level") return Ref(r->file_level).release();
  if (name == "variables_only_in_self") return py_names(r->only_in_self).release();
  if (name == "variables_only_in_other") return py_names(r->only_in_other).release();
  // Field lists are found by a linear match against kFieldNames, the same strings kPropertyNames
  // lists.
  for (size_t f = 0; f < kFieldCount; ++f) {
    if (name == kFieldNames[f]) return Ref(r->lists[f]).release();
  }
  return nullptr;
}

// Every name property() answers, each made into one attribute getter by getset_table.
const char* const kPropertyNames[] = {
    "is_match",
    "file_level",
    "variables_only_in_self",
    "variables_only_in_other",
    "variable_labels",
    "variable_value_labels",
    "variable_formats",
    "variable_measures",
    "variable_display_widths",
    "variable_storage_widths",
    "variable_missing_values",
    "mr_sets",
    "variable_roles",
    "variable_attributes",
};

// `closure` is the property name that getset_table stored for this getter.
PyObject* d_get(PyObject* self, void* closure) {
  return guard([&]() -> PyObject* {
    PyObject* v = property(result_of(self), static_cast<const char*>(closure));
    if (!v && !PyErr_Occurred()) {
      // Only after the collector has cleared a cycle through this object.
      return raise(PyExc_AttributeError, "MetaDiff has been cleared");
    }
    return v;
  });
}

// obj["name"] answers the same names as the attributes. An unknown name raises KeyError with the
// name quoted, and a non-str key fails in as_str.
PyObject* d_subscript(PyObject* self, PyObject* key) {
  return guard([&]() -> PyObject* {
    auto name = as_str(key, "key");
    if (!name) return nullptr;
    PyObject* v = property(result_of(self), *name);
    if (!v && !PyErr_Occurred()) return raise(PyExc_KeyError, "'" + *name + "'");
    return v;
  });
}

PyObject* d_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const DiffResult* r = result_of(self);
    size_t diffs = 0;
    bool match = false;
    if (r) {
      // The count covers only one-sided variable names and the label, value-label and format
      // lists. File-level differences and the other seven lists are left out. For example, two
      // names only in self plus one label entry give diffs=3.
      diffs =
          r->only_in_self.size() + r->only_in_other.size() +
          static_cast<size_t>(held_length(r->lists[kLabels]) + held_length(r->lists[kValueLabels]) +
                              held_length(r->lists[kFormats]));
      match = r->is_match;
    }
    std::string text = std::string("MetaDiff(is_match=") + (match ? "true" : "false") +
                       ", diffs=" + std::to_string(diffs) + ")";
    return str(text).release();
  });
}

// Direct construction from Python is refused; instances come only from metadata_diff through
// new_instance.
PyObject* d_new(PyTypeObject*, PyObject*, PyObject*) {
  return raise(PyExc_TypeError, "MetaDiff objects are made by SpssMetadata.diff()");
}

// The held dict and lists can be made to refer back to this object, so it takes part in
// cycle collection.
int d_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to their type, so the type is visited too.
  Py_VISIT(Py_TYPE(self));
  if (const DiffResult* r = result_of(self)) {
    Py_VISIT(r->file_level.get());
    for (const auto& list : r->lists) Py_VISIT(list.get());
  }
  return 0;
}

// Drops only the Python references; the name vectors and is_match stay, so repr still works after
// a clear.
int d_clear(PyObject* self) {
  if (DiffResult* r = result_of(self)) {
    // Moved out first, so that code run by the releases sees the object already cleared.
    Ref file_level = std::move(r->file_level);
    Ref lists[kFieldCount];
    // The local Refs release the dict and lists when this block ends; d_get then raises
    // AttributeError for those properties.
    for (size_t f = 0; f < kFieldCount; ++f) lists[f] = std::move(r->lists[f]);
  }
  return 0;
}

void d_dealloc(PyObject* self) {
  // Untracked first so the collector cannot visit the object while it is being freed.
  PyObject_GC_UnTrack(self);
  free_instance(self, reinterpret_cast<MetaDiffObject*>(self)->result);
}

// Built once from kPropertyNames, with a null entry as terminator; the static vector keeps the
// pointer given to Py_tp_getset valid.
std::vector<PyGetSetDef>& getset_table() {
  static std::vector<PyGetSetDef> table = [] {
    std::vector<PyGetSetDef> t;
    for (const char* name : kPropertyNames) {
      t.push_back({name, d_get, nullptr, nullptr, const_cast<char*>(name)});
    }
    t.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return t;
  }();
  return table;
}

}  // namespace

// Creates the type on the first call. Each call returns a new reference that the caller must
// release.
PyObject* metadiff_type() {
  if (!the_type) {
    // Static, like the spec, so both stay valid for the life of the process.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_new, reinterpret_cast<void*>(d_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(d_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(d_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(d_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(d_repr)},
        {Py_tp_str, reinterpret_cast<void*>(d_repr)},
        {Py_mp_subscript, reinterpret_cast<void*>(d_subscript)},
        {Py_tp_getset, getset_table().data()},
        {0, nullptr},
    };
    // HAVE_GC needs the traverse and clear slots above; IMMUTABLETYPE forbids setting attributes
    // on the type.
    static PyType_Spec spec = {"_korvel.MetaDiff", sizeof(MetaDiffObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                               slots};
    the_type = PyType_FromSpec(&spec);
    if (!the_type) return nullptr;
  }
  Py_INCREF(the_type);
  return the_type;
}

// SpssMetadata.diff(other, print_output=True): `other` is required, and `self` and `other` must
// both be SpssMetadata.
PyObject* metadata_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const SpssMetadata* a = metadata_of(self, "self");
    if (!a) return nullptr;
    PyObject* argv[2];
    if (!parse_args("diff", args, nargs, kwnames, {"other", "print_output"}, 1, argv)) {
      return nullptr;
    }
    const SpssMetadata* b = metadata_of(argv[0], "other");
    if (!b) return nullptr;
    bool print_output = true;
    if (argv[1]) {
      auto flag = as_bool(argv[1], "print_output");
      if (!flag) return nullptr;
      print_output = *flag;
    }
    // The comparison is built before any Python object exists, so a failure leaves no half-made
    // MetaDiff.
    auto result = std::make_unique<DiffResult>();
    if (!build(*a, *b, *result)) return nullptr;

    Ref type = Ref::steal(metadiff_type());
    if (!type) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    // The instance takes ownership of the result; from here on it is reached through result_of.
    Ref obj = Ref::steal(new_instance(t, &MetaDiffObject::result, std::move(result)));
    if (!obj) return nullptr;
    // The report is printed only after the object exists, so a failure in creating it prints
    // nothing.
    if (print_output) print_report(*result_of(obj.get()));
    return obj.release();
  });
}

}  // namespace korvel::py
