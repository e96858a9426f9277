// SpssMetadata as a value: two objects holding the same metadata compare equal and hash alike,
// and an object pickles (for processes such as Dask workers) to an equal one.
#include "python/metadata_value.hpp"

#include <functional>

#include "metadata_bytes.hpp"
#include "python/metadata_object.hpp"

namespace korvel::py {
namespace {

bool is_metadata(PyObject* o) {
  // metadata_type() returns a new reference, which the Ref releases.
  Ref type = Ref::steal(metadata_type());
  if (!type) {
    // If the type cannot be created, the object is treated as a non-instance, and the error is
    // cleared so that the comparison can fall back to NotImplemented.
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type.get()));
}

PyObject* from_pickle(PyObject*, PyObject* data) {
  return guard([&]() -> PyObject* {
    if (!PyBytes_Check(data)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected bytes, got %s",
                   Py_TYPE(data)->tp_name);
      return nullptr;
    }
    auto value = metadata_from_bytes(
        std::string_view(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))));
    // An empty result from decoding means the bytes were not produced by metadata_to_bytes.
    if (!value) return raise(PyExc_ValueError, "not the pickled state of an SpssMetadata");
    return wrap_metadata(std::move(*value));
  });
}

PyObject* reduce(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const SpssMetadata* m = metadata_of(self, "self");
    if (!m) return nullptr;
    const std::string bytes = metadata_to_bytes(*m);
    Ref rebuild = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_pickle"));
    if (!rebuild) return nullptr;
    Ref state =
        Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!state) return nullptr;
    // Pickle stores the pair (callable, (bytes,)) and, when unpickling, calls the type's
    // _from_pickle with those bytes.
    return Py_BuildValue("O(O)", rebuild.get(), state.get());
  });
}

}  // namespace

PyObject* metadata_richcompare(PyObject* a, PyObject* b, int op) {
  return guard([&]() -> PyObject* {
    // Returning NotImplemented lets Python try the other operand, and for ==/!= fall back to
    // comparing identity.
    if ((op != Py_EQ && op != Py_NE) || !is_metadata(a) || !is_metadata(b)) {
      Py_RETURN_NOTIMPLEMENTED;
    }
    // Both objects passed is_metadata, so metadata_of returns non-null here; comparing an object
    // with itself skips the field-by-field comparison.
    const bool equal = a == b || *metadata_of(a, "self") == *metadata_of(b, "other");
    return PyBool_FromLong(equal == (op == Py_EQ));
  });
}

Py_hash_t metadata_hash(PyObject* self) {
  // From a few fields only: equal metadata have equal hashes, and hashing stays cheap.
  const SpssMetadata& m = *metadata_of(self, "self");
  size_t h = std::hash<std::string>()(m.file_label) ^ (m.number_columns * 0x9e3779b97f4a7c15ULL);
  for (const auto& name : m.variable_names) h = h * 31 + std::hash<std::string>()(name);
  if (m.number_rows) h ^= static_cast<size_t>(*m.number_rows) * 0xff51afd7ed558ccdULL;
  const auto hash = static_cast<Py_hash_t>(h);
  // CPython reserves -1 from tp_hash to signal an error, so a computed -1 is mapped to -2.
  return hash == -1 ? -2 : hash;
}

std::vector<PyMethodDef> metadata_value_methods() {
  return {
      {"__reduce__", reduce, METH_NOARGS,
       "__reduce__($self)\n--\n\nPickle support: the metadata as bytes, rebuilt by "
       "_from_pickle."},
      {"_from_pickle", from_pickle, METH_O | METH_CLASS,
       "_from_pickle($type, data, /)\n--\n\nThe SpssMetadata that __reduce__ pickled."},
  };
}

}  // namespace korvel::py
