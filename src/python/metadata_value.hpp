// SpssMetadata as a value: equality of contents, a matching hash, and pickling.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace korvel::py {

// tp_richcompare: == and != compare the metadata held; other comparisons are not supported.
PyObject* metadata_richcompare(PyObject* a, PyObject* b, int op);
// tp_hash: consistent with ==.
Py_hash_t metadata_hash(PyObject* self);
// __reduce__ and the class method _from_pickle that rebuilds the object.
std::vector<PyMethodDef> metadata_value_methods();

}  // namespace korvel::py
