/*
 * Exposes an immutable C++ SpssMetadata model to Python as the type _korvel.SpssMetadata. Each
 * instance owns one const SpssMetadata, set in m_new or wrap_metadata and never changed
 * afterwards. The read-only properties and the schema dict both come from the kProperties table of
 * getter functions; each getter turns one model field into fresh Python objects. The lookup
 * methods parse a single name, validate it with check_variable_name, and convert the matching
 * per-variable entry. All converters return an empty Ref when a Python call fails, and callers
 * stop at the first empty result.
 */
#include "python/metadata_object.hpp"
#include "python/metadata_updates.hpp"
#include "python/metadata_value.hpp"
#include "text.hpp"

namespace korvel::py {
namespace {

// Python object layout for the type; value owns the model and is const, so no method here can
// modify an instance after construction.
struct MetadataObject {
  PyObject_HEAD std::unique_ptr<const SpssMetadata>
      value;  // see new_instance() and free_instance()
};

// Type object cached by metadata_type on its first successful call; this module keeps that one
// reference for the life of the process.
PyObject* the_type = nullptr;

// Assumes self is an instance of this type with a non-null value, which holds for the slots and
// methods registered on the type below.
const SpssMetadata& model(PyObject* self) {
  return *reinterpret_cast<MetadataObject*>(self)->value;
}

// ----- model values as Python objects ---------------------------------------------------

Ref py_value_key(const Value& v) {
  // Numeric keys become float, so a label keyed by the number 1 appears under the key 1.0; string
  // keys become str.
  return v.is_number() ? Ref::steal(PyFloat_FromDouble(v.as_number())) : str(v.as_string());
}

Ref py_str_list(const std::vector<std::string>& items) {
  // The list is pre-sized and each slot is filled with PyList_SET_ITEM, which steals the item
  // reference; that is why s is released into it.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    Ref s = str(items[i]);
    // On a failed conversion the partly filled list is dropped through its Ref, and the Python
    // error stays set.
    if (!s) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

Ref py_optional_str(const std::optional<std::string>& s) {
  // An absent optional maps to None rather than to an empty string.
  return s ? str(*s) : Ref::borrow(Py_None);
}

// Treats an empty value as failure, so callers can pass a conversion result straight in.
// PyDict_SetItem does not steal, so value's Ref still drops its own reference afterwards.
bool dict_set(PyObject* d, PyObject* key, const Ref& value) {
  return value && PyDict_SetItem(d, key, value.get()) == 0;
}
bool dict_set(PyObject* d, const char* key, const Ref& value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

// Builds a dict from label key to label text, inserting in the iteration order of labels.
Ref py_value_labels(const ValueLabels& labels) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto& [key, label] : labels) {
    Ref k = py_value_key(key);
    if (!k || !dict_set(d.get(), k.get(), str(label))) return {};
  }
  return d;
}

// Folds the specs into one dict. If any range spec exists, the result is a range, and only the
// last range and the first discrete number are kept. For example, [Range 1..5, Discrete 9,
// Discrete 8] gives {"type": "range", "low": 1.0, "high": 5.0, "discrete": 9.0}.
Ref py_missing(const std::vector<MissingSpec>& specs) {
  std::vector<double> numbers;
  std::vector<std::string> strings;
  std::optional<std::pair<double, double>> range;
  for (const auto& s : specs) {
    switch (s.kind) {
      case MissingSpec::Kind::Discrete:
        numbers.push_back(s.value);
        break;
      case MissingSpec::Kind::Range:
        range = {s.value, s.high};
        break;
      case MissingSpec::Kind::DiscreteString:
        strings.push_back(s.text);
        break;
    }
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  if (range) {
    if (!dict_set(d.get(), "type", str("range")) ||
        !dict_set(d.get(), "low", Ref::steal(PyFloat_FromDouble(range->first))) ||
        !dict_set(d.get(), "high", Ref::steal(PyFloat_FromDouble(range->second)))) {
      return {};
    }
    // The discrete key is added only when at least one number accompanies the range.
    if (!numbers.empty() &&
        !dict_set(d.get(), "discrete", Ref::steal(PyFloat_FromDouble(numbers.front())))) {
      return {};
    }
    return d;
  }
  // Without a range the result is discrete; empty specs give {"type": "discrete", "values": []}.
  if (!dict_set(d.get(), "type", str("discrete"))) return {};
  Ref values;
  // If any string spec is present, only the strings are emitted and any numeric specs are dropped.
  if (!strings.empty()) {
    values = py_str_list(strings);
  } else {
    values = Ref::steal(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
    if (!values) return {};
    for (size_t i = 0; i < numbers.size(); ++i) {
      PyObject* f = PyFloat_FromDouble(numbers[i]);
      if (!f) return {};
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), f);
    }
  }
  if (!dict_set(d.get(), "values", values)) return {};
  return d;
}

// counted_value is None when the set has none; variables is a list of the member names.
Ref py_mr_set(const MrSet& set) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !dict_set(d.get(), "label", str(set.label)) ||
      !dict_set(d.get(), "type", str(to_string(set.mr_type))) ||
      !dict_set(d.get(), "counted_value", py_optional_str(set.counted_value)) ||
      !dict_set(d.get(), "variables", py_str_list(set.variables))) {
    return {};
  }
  return d;
}

// Maps each attribute name to the list of its string values, keeping the map's order.
Ref py_attributes(const OrderedMap<std::string, std::vector<std::string>>& attrs) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto& [name, values] : attrs) {
    Ref k = str(name);
    if (!k || !dict_set(d.get(), k.get(), py_str_list(values))) return {};
  }
  return d;
}

// These overloads are picked by the VarMap's value type, so one py_var_map template can serve
// every per-variable map in kProperties.
Ref py_item(const std::string& s) {
  return str(s);
}
// Widths and similar counts become Python int.
Ref py_item(size_t v) {
  return Ref::steal(PyLong_FromSize_t(v));
}
Ref py_item(uint32_t v) {
  return Ref::steal(PyLong_FromUnsignedLong(v));
}
// Enum values are exposed through their to_string names.
Ref py_item(Measure m) {
  return str(to_string(m));
}
Ref py_item(Alignment a) {
  return str(to_string(a));
}
Ref py_item(Role r) {
  return str(to_string(r));
}
Ref py_item(const ValueLabels& v) {
  return py_value_labels(v);
}
Ref py_item(const std::vector<MissingSpec>& v) {
  return py_missing(v);
}
Ref py_item(const MrSet& v) {
  return py_mr_set(v);
}
Ref py_item(const OrderedMap<std::string, std::vector<std::string>>& v) {
  return py_attributes(v);
}

// Builds a dict keyed by variable name; a value that fails to convert aborts the whole dict.
template <typename V>
Ref py_var_map(const VarMap<V>& map) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto& [name, value] : map) {
    Ref k = str(name);
    if (!k || !dict_set(d.get(), k.get(), py_item(value))) return {};
  }
  return d;
}

// With known variable names, each name gets an entry in variable_names order, with None for
// unlabeled ones; labels for names outside that list are omitted. For example, names [a, b] and
// labels {b: "B"} give {"a": None, "b": "B"}. With no names, only the labeled variables appear.
Ref py_variable_labels(const SpssMetadata& m) {
  if (m.variable_names.empty()) return py_var_map(m.variable_labels);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto& name : m.variable_names) {
    const std::string* label = m.variable_labels.find(name);
    Ref k = str(name);
    if (!k || !dict_set(d.get(), k.get(), label ? str(*label) : Ref::borrow(Py_None))) return {};
  }
  return d;
}

Ref py_number_rows(const SpssMetadata& m) {
  // An unknown row count is reported as None.
  return m.number_rows ? Ref::steal(PyLong_FromLongLong(*m.number_rows)) : Ref::borrow(Py_None);
}

// ----- properties ---------------------------------------------------------------------

using Getter = Ref (*)(const SpssMetadata&);

// Pairs a Python attribute name with its getter; the same entries drive both getset_table and
// schema_dict.
struct Property {
  const char* name;
  Getter get;
};

// In registration order.
const Property kProperties[] = {
    {"file_label", [](const SpssMetadata& m) { return str(m.file_label); }},
    {"file_encoding", [](const SpssMetadata& m) { return str(m.file_encoding); }},
    {"compression", [](const SpssMetadata& m) { return str(to_string(m.compression)); }},
    {"creation_time", [](const SpssMetadata& m) { return str(m.creation_time); }},
    {"notes", [](const SpssMetadata& m) { return py_str_list(m.notes); }},
    {"number_rows", py_number_rows},
    {"number_columns",
     [](const SpssMetadata& m) { return Ref::steal(PyLong_FromSize_t(m.number_columns)); }},
    {"file_format", [](const SpssMetadata& m) { return str(m.file_format); }},
    {"variable_names", [](const SpssMetadata& m) { return py_str_list(m.variable_names); }},
    {"variable_labels", py_variable_labels},
    {"variable_formats", [](const SpssMetadata& m) { return py_var_map(m.variable_formats); }},
    {"arrow_data_types", [](const SpssMetadata& m) { return py_var_map(m.arrow_data_types); }},
    {"variable_value_labels",
     [](const SpssMetadata& m) { return py_var_map(m.variable_value_labels); }},
    {"variable_alignments",
     [](const SpssMetadata& m) { return py_var_map(m.variable_alignments); }},
    {"variable_storage_widths",
     [](const SpssMetadata& m) { return py_var_map(m.variable_storage_widths); }},
    {"variable_display_widths",
     [](const SpssMetadata& m) { return py_var_map(m.variable_display_widths); }},
    {"variable_measures", [](const SpssMetadata& m) { return py_var_map(m.variable_measures); }},
    {"variable_missing_values",
     [](const SpssMetadata& m) { return py_var_map(m.variable_missing_values); }},
    {"mr_sets", [](const SpssMetadata& m) { return py_var_map(m.mr_sets); }},
    {"variable_roles", [](const SpssMetadata& m) { return py_var_map(m.variable_roles); }},
    {"variable_attributes",
     [](const SpssMetadata& m) { return py_var_map(m.variable_attributes); }},
    {"weight_variable", [](const SpssMetadata& m) { return py_optional_str(m.weight_variable); }},
    {"declared_encoding",
     [](const SpssMetadata& m) { return py_optional_str(m.declared_encoding); }},
};

// Linear search by name; returns nullptr for a name not in kProperties.
Getter getter_named(std::string_view name) {
  for (const auto& p : kProperties)
    if (name == p.name) return p.get;
  return nullptr;
}

// Builds the schema dict in the fixed kOrder sequence, which differs from registration order. Each
// key is fetched through getter_named, so every entry of kOrder must name an entry of kProperties.
// declared_encoding is a property but not part of this dict.
Ref schema_dict(const SpssMetadata& m) {
  static const char* const kOrder[] = {
      "file_label",
      "file_format",
      "file_encoding",
      "creation_time",
      "compression",
      "number_columns",
      "number_rows",
      "weight_variable",
      "notes",
      "variable_names",
      "variable_labels",
      "variable_value_labels",
      "variable_formats",
      "variable_measures",
      "variable_alignments",
      "variable_storage_widths",
      "variable_display_widths",
      "variable_roles",
      "variable_missing_values",
      "variable_attributes",
      "mr_sets",
      "arrow_data_types",
  };
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const char* key : kOrder) {
    // The first failing field ends the loop, discarding the partial dict.
    if (!dict_set(d.get(), key, getter_named(key)(m))) return {};
  }
  return d;
}

// closure is the Getter that getset_table stored in the PyGetSetDef, converted back from void*.
PyObject* get_property(PyObject* self, void* closure) {
  return guard(
      [&]() -> PyObject* { return reinterpret_cast<Getter>(closure)(model(self)).release(); });
}

// Computes the whole nested dict again on every access; nothing is cached.
PyObject* get_schema(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return schema_dict(model(self)).release(); });
}

// ----- lookups ------------------------------------------------------------------------

// Parses the single `name` argument and runs the name check.
std::optional<std::string> name_arg(const char* method, PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  // Returns nullopt, with a Python error set, when parsing fails, the argument is not a str, or
  // the name is unknown to the model.
  PyObject* a[1];
  if (!parse_args(method, args, nargs, kwnames, {"name"}, 1, a)) return std::nullopt;
  auto name = as_str(a[0], "name");
  if (!name || !check_variable_name(model(self), *name)) return std::nullopt;
  return name;
}

// map selects the per-variable map inside the model. A valid name with no entry yields None;
// otherwise to_py converts the entry.
template <typename V, typename F>
PyObject* lookup(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, const VarMap<V>& (*map)(const SpssMetadata&), F&& to_py) {
  return guard([&]() -> PyObject* {
    auto name = name_arg(method, self, args, nargs, kwnames);
    if (!name) return nullptr;
    const V* v = map(model(self)).find(*name);
    if (!v) Py_RETURN_NONE;
    return to_py(*v).release();
  });
}

PyObject* m_check_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    // Returns None on success; an unknown name propagates the KeyError raised by
    // check_variable_name.
    if (!name_arg("check_var", self, args, nargs, kw)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* m_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return lookup<std::string>(
      "label", self, args, nargs, kw,
      [](const SpssMetadata& m) -> const VarMap<std::string>& { return m.variable_labels; },
      [](const std::string& s) { return str(s); });
}

PyObject* m_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return lookup<std::string>(
      "format", self, args, nargs, kw,
      [](const SpssMetadata& m) -> const VarMap<std::string>& { return m.variable_formats; },
      [](const std::string& s) { return str(s); });
}

PyObject* m_measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return lookup<Measure>(
      "measure", self, args, nargs, kw,
      [](const SpssMetadata& m) -> const VarMap<Measure>& { return m.variable_measures; },
      [](Measure v) { return str(to_string(v)); });
}

PyObject* m_role(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return lookup<Role>(
      "role", self, args, nargs, kw,
      [](const SpssMetadata& m) -> const VarMap<Role>& { return m.variable_roles; },
      [](Role v) { return str(to_string(v)); });
}

PyObject* m_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return lookup<ValueLabels>(
      "value", self, args, nargs, kw,
      [](const SpssMetadata& m) -> const VarMap<ValueLabels>& { return m.variable_value_labels; },
      [](const ValueLabels& v) { return v.empty() ? Ref::borrow(Py_None) : py_value_labels(v); });
}

PyObject* m_attribute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    PyObject* a[2];
    // name is required and attr is optional; attr counts as absent when a[1] is None.
    if (!parse_args("attribute", args, nargs, kw, {"name", "attr"}, 1, a)) return nullptr;
    auto name = as_str(a[0], "name");
    if (!name) return nullptr;
    std::optional<std::string> attr;
    if (!is_none(a[1])) {
      attr = as_str(a[1], "attr");
      if (!attr) return nullptr;
    }
    // The name is validated only after both arguments have passed their type checks.
    if (!check_variable_name(model(self), *name)) return nullptr;
    const auto* attrs = model(self).variable_attributes.find(*name);
    // With no attr, the call returns all attributes of the variable, or None if it has none.
    if (!attr) {
      if (!attrs) Py_RETURN_NONE;
      return py_attributes(*attrs).release();
    }
    const std::vector<std::string>* values = attrs ? attrs->find(*attr) : nullptr;
    // With attr given, a missing attribute raises KeyError, including when the variable has no
    // attributes at all.
    if (!values) {
      return raise(PyExc_KeyError,
                   "attribute '" + *attr + "' not found for variable '" + *name + "'");
    }
    return py_str_list(*values).release();
  });
}

// ----- text form ----------------------------------------------------------------------

PyObject* m_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const SpssMetadata& m = model(self);
    // Produces text such as SpssMetadata(columns=3, rows=unknown, encoding=..., compression=...);
    // the same function also serves as str().
    std::string text = "SpssMetadata(columns=" + std::to_string(m.number_columns) +
                       ", rows=" + (m.number_rows ? std::to_string(*m.number_rows) : "unknown") +
                       ", encoding=" + quote_escaped(m.file_encoding) +
                       ", compression=" + quote_escaped(to_string(m.compression)) + ")";
    return str(text).release();
  });
}

// ----- construction -------------------------------------------------------------------

PyObject* m_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Only keyword arguments are accepted; with none, the instance holds a default-constructed
    // SpssMetadata.
    if (args && PyTuple_GET_SIZE(args) > 0) {
      return raise(PyExc_TypeError, "SpssMetadata() takes no positional arguments");
    }
    SpssMetadata value;
    // All keywords are applied while value is still mutable, before it is frozen behind the const
    // unique_ptr.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
      // Keyword fields are applied by the update machinery.
      if (!apply_metadata_kwargs(value, kwargs)) return nullptr;
    }
    return new_instance(type, &MetadataObject::value,
                        std::make_unique<const SpssMetadata>(std::move(value)));
  });
}

void m_dealloc(PyObject* self) {
  // Hands the owning pointer to free_instance, which pairs with the new_instance call in m_new and
  // wrap_metadata.
  free_instance(self, reinterpret_cast<MetadataObject*>(self)->value);
}

// Built once in a static vector because the type spec keeps a pointer into its data(); the vector
// must not grow after metadata_type has read it.
std::vector<PyMethodDef>& method_table() {
  // Registration order: update, the lookups, then the reports, diff and the with_ methods.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t = {
        metadata_update_method(),
        {"check_var", fastcall(m_check_var), METH_FASTCALL | METH_KEYWORDS,
         "check_var($self, name)\n--\n\nValidate that a variable name exists in the metadata.\n"
         "For from-scratch metadata (empty variable_names), any name is valid."},
        {"label", fastcall(m_label), METH_FASTCALL | METH_KEYWORDS,
         "label($self, name)\n--\n\nGet the variable label for a single variable. Returns None "
         "if unlabeled."},
        {"format", fastcall(m_format), METH_FASTCALL | METH_KEYWORDS,
         "format($self, name)\n--\n\nGet the SPSS format string for a variable (e.g. \"F8.2\"). "
         "Returns None if not set."},
        {"measure", fastcall(m_measure), METH_FASTCALL | METH_KEYWORDS,
         "measure($self, name)\n--\n\nGet the measurement level for a variable. Returns None if "
         "not set."},
        {"role", fastcall(m_role), METH_FASTCALL | METH_KEYWORDS,
         "role($self, name)\n--\n\nGet the role for a variable. Returns None if no role is set."},
        {"attribute", fastcall(m_attribute), METH_FASTCALL | METH_KEYWORDS,
         "attribute($self, name, attr=None)\n--\n\nGet custom attribute(s) for a variable.\n"
         "With one arg: returns all attributes as dict, or None.\n"
         "With two args: returns specific attribute values, or raises KeyError."},
        {"value", fastcall(m_value), METH_FASTCALL | METH_KEYWORDS,
         "value($self, name)\n--\n\nGet the value labels dict for a variable. Returns None if no "
         "value labels exist."},
    };
    const auto& rest = metadata_report_and_with_methods();
    t.insert(t.end(), rest.begin(), rest.end());
    const auto value_methods = metadata_value_methods();
    t.insert(t.end(), value_methods.begin(), value_methods.end());
    // The all-null entry terminates the table, as CPython requires.
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table;
}

// One getter per kProperties entry in registration order, plus schema; every setter is null, so
// all properties are read-only.
std::vector<PyGetSetDef>& getset_table() {
  static std::vector<PyGetSetDef> table = [] {
    std::vector<PyGetSetDef> t;
    for (const auto& p : kProperties) {
      // The getter function pointer travels through the closure slot and is recovered in
      // get_property.
      t.push_back({p.name, get_property, nullptr, nullptr, reinterpret_cast<void*>(p.get)});
    }
    t.push_back(
        {"schema", get_schema, nullptr, "Returns all metadata as a nested Python dict.", nullptr});
    t.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return t;
  }();
  return table;
}

}  // namespace

// Metadata with empty variable_names accepts any name. Otherwise it does a linear search, and on a
// miss it raises KeyError and returns false, so callers must return nullptr without setting
// another error.
bool check_variable_name(const SpssMetadata& m, const std::string& name) {
  if (m.variable_names.empty()) return true;
  for (const auto& n : m.variable_names)
    if (n == name) return true;
  raise(PyExc_KeyError, "variable '" + name + "' not found in metadata");
  return false;
}

PyObject* metadata_type() {
  // If PyType_FromSpec fails, the_type stays null and the next call tries again.
  if (!the_type) {
    // The slots and spec are static because the type keeps pointers into them. The IMMUTABLETYPE
    // flag stops Python code from setting attributes on the type.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("SpssMetadata(**kwargs)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(m_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(m_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(m_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(metadata_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(metadata_hash)},
        {Py_tp_str, reinterpret_cast<void*>(m_repr)},
        {Py_tp_methods, method_table().data()},
        {Py_tp_getset, getset_table().data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"_korvel.SpssMetadata", sizeof(MetadataObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    the_type = PyType_FromSpec(&spec);
    if (!the_type) return nullptr;
  }
  // Each call returns a new reference, which is why callers wrap the result with Ref::steal.
  Py_INCREF(the_type);
  return the_type;
}

// Moves value into a new instance; returns nullptr with an error set if the type or the instance
// cannot be created.
PyObject* wrap_metadata(SpssMetadata value) {
  Ref type = Ref::steal(metadata_type());
  if (!type) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  return new_instance(t, &MetadataObject::value,
                      std::make_unique<const SpssMetadata>(std::move(value)));
}

// Returns a pointer into the model owned by o, valid only while o is alive. A wrong type sets
// TypeError naming param, such as "argument 'other': expected SpssMetadata, got dict".
const SpssMetadata* metadata_of(PyObject* o, const char* param) {
  Ref type = Ref::steal(metadata_type());
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type.get()))) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected SpssMetadata, got %s", param,
                 Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<MetadataObject*>(o)->value.get();
}

// True for schema and for every name in kProperties, matching the attribute names registered in
// getset_table.
bool is_metadata_property(std::string_view name) {
  return name == "schema" || getter_named(name) != nullptr;
}

}  // namespace korvel::py
