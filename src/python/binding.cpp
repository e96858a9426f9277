/*
 * Implements the Python-side helpers: the module's panic exception type, mapping of library errors
 * onto Python exceptions, keyword-aware argument parsing for the fast-call and tuple/dict
 * conventions, and typed conversions of argument objects. Every function that fails leaves a
 * Python exception set and returns nullptr, false or nothing, so callers only pass the failure up.
 * The parsers fill a caller's array of borrowed references indexed by parameter position, with
 * nullptr for "not given", and the as_* conversions then check those entries one by one.
 * PendingError holds an exception raised during native work until it can be raised again with the
 * lock held.
 */
#include "python/binding.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::py {

PyObject* panic_exception_type() {
  // The type is created on the first call and kept for the life of the process; if creation fails
  // this returns nullptr with the error set, and the next call tries again. The interpreter lock
  // serialises the first use.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_korvel.PanicException",
        "Raised when an internal invariant of the module fails; the operation was abandoned.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise(PyObject* type, const std::string& message) {
  if (!type) return nullptr;  // creating the type failed; its error is already set
  // Decoding with "replace" turns bytes that aren't valid UTF-8 into U+FFFD instead of failing; if
  // decoding still fails, its own error stays set.
  Ref text = str_lossy(message);
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_os_error(int errno_value, const std::string& message) {
  if (errno_value == 0) return raise(PyExc_OSError, message);
  // OSError called with an errno picks the subclass for it (FileNotFoundError for ENOENT, ...).
  Ref probe = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", errno_value, ""));
  if (!probe) return nullptr;
  Ref text = str_lossy(message);
  if (!text) return nullptr;
  // The subclass found by the probe is called with the message alone, so the exception's args hold
  // just the text; errno is then set by hand. ENOENT, for example, gives
  // FileNotFoundError(message) with errno set.
  Ref error = Ref::steal(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(probe.get())), text.get()));
  Ref code = Ref::steal(PyLong_FromLong(errno_value));
  if (!error || !code || PyObject_SetAttrString(error.get(), "errno", code.get()) < 0) {
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* raise_spss_error(const SpssError& e) {
  // Out-of-memory and value errors map straight to MemoryError and ValueError; every other kind
  // goes through its errno.
  if (e.kind() == SpssError::Kind::OutOfMemory) return raise(PyExc_MemoryError, e.message());
  if (e.kind() == SpssError::Kind::Value) return raise(PyExc_ValueError, e.message());
  return raise_os_error(e.os_errno(), e.message());
}

namespace {

// Binds one keyword argument to its parameter; out[i] already set means it came twice.
bool bind_keyword(const char* function, PyObject* key, PyObject* value,
                  std::initializer_list<const char*> names, PyObject** out) {
  const char* key_text = PyUnicode_AsUTF8(key);
  if (!key_text) return false;
  size_t i = 0;
  for (const char* name : names) {
    if (std::strcmp(name, key_text) == 0) break;
    ++i;
  }
  // i reaches names.size() only when no parameter name matched.
  if (i == names.size()) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function,
                 key_text);
    return false;
  }
  // A filled slot means a positional argument or an earlier keyword already bound this parameter.
  if (out[i]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, key_text);
    return false;
  }
  out[i] = value;
  return true;
}

bool check_arity(const char* function, Py_ssize_t nargs, std::initializer_list<const char*> names,
                 size_t positional) {
  // With the default positional of SIZE_MAX every parameter may be positional; with 3 names and
  // positional 1, at most 1 positional argument is accepted.
  const size_t most = std::min(names.size(), positional);
  if (static_cast<size_t>(nargs) > most) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
                 function, most, nargs);
    return false;
  }
  return true;
}

bool check_required(const char* function, std::initializer_list<const char*> names, size_t required,
                    PyObject** out) {
  size_t i = 0;
  for (const char* name : names) {
    if (i >= required) break;
    // Only the first `required` slots are checked; the message gives the position counted from 1.
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, name,
                   i + 1);
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

bool parse_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, size_t required, PyObject** out,
                size_t positional) {
  // Clearing the slots first is what lets bind_keyword spot duplicates and lets later code treat
  // nullptr as "not given".
  for (size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
  if (!check_arity(function, nargs, names, positional)) return false;
  // check_arity has ensured nargs is at most names.size(), so this stays inside `out`.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // In the vectorcall convention the keyword values follow the positional ones, at args[nargs +
    // k], in the order of kwnames.
    if (!bind_keyword(function, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], names, out)) {
      return false;
    }
  }
  return check_required(function, names, required, out);
}

bool parse_tuple_args(const char* function, PyObject* args, PyObject* kwargs,
                      std::initializer_list<const char*> names, size_t required, PyObject** out,
                      size_t positional) {
  // Constructors may get a null args tuple, which counts as no positional arguments.
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  for (size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
  if (!check_arity(function, nargs, names, positional)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next yields borrowed references, which stay valid while the caller holds the dict.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(function, key, value, names, out)) return false;
    }
  }
  return check_required(function, names, required, out);
}

std::optional<std::string> as_str(PyObject* o, const char* param) {
  if (!o || !PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", param,
                 o ? Py_TYPE(o)->tp_name : "nothing");
    return std::nullopt;
  }
  Py_ssize_t n;
  // Fails, with the interpreter's error set, for a str that can't be encoded as UTF-8, such as one
  // with lone surrogates.
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<size_t>(n));
}

PendingError::~PendingError() {
  // Releases whatever capture kept and restore never handed back.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void PendingError::capture() {
  // A later exception is cleared and dropped, so the first one kept wins.
  if (type_) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&type_, &value_, &traceback_);
}

bool PendingError::restore() {
  if (!type_) return false;
  // Ownership passes to the interpreter, and the fields are emptied so the destructor doesn't
  // release them a second time.
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                std::exchange(traceback_, nullptr));
  return true;
}

std::optional<std::string> as_path(PyObject* o, const char* param) {
  // str is encoded as open() encodes it: in the file system encoding, with the undecodable
  // bytes of a name back through surrogateescape; bytes are the name itself. Path objects are
  // the caller's to convert (os.fspath). The converter refuses embedded null bytes.
  if (!o || !(PyUnicode_Check(o) || PyBytes_Check(o))) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str or bytes, got %s", param,
                 o ? Py_TYPE(o)->tp_name : "nothing");
    return std::nullopt;
  }
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(o, &encoded)) return std::nullopt;
  // The converter returns a new bytes reference; Ref owns it and drops it only after its contents
  // are copied below.
  Ref bytes = Ref::steal(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

std::optional<std::vector<std::string>> as_str_list(PyObject* o, const char* param) {
  // A str is itself a sequence of str, so it is refused before the generic sequence check.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': can't extract str to a sequence of str", param);
    return std::nullopt;
  }
  // PySequence_Fast's own message is replaced by a TypeError that names the parameter.
  Ref seq = Ref::steal(PySequence_Fast(o, ""));
  if (!seq) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str, got %s", param,
                 Py_TYPE(o)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str, found %s", param,
                   Py_TYPE(item)->tp_name);
      return std::nullopt;
    }
    Py_ssize_t len;
    const char* p = PyUnicode_AsUTF8AndSize(item, &len);
    if (!p) return std::nullopt;
    out.emplace_back(p, static_cast<size_t>(len));
  }
  return out;
}

std::optional<size_t> as_size(PyObject* o, const char* param) {
  // True and False are ints to Python, but a count given as one is a mistake, not a 1 or a 0.
  if (!o || !PyLong_Check(o) || PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected int, got %s", param,
                 o ? Py_TYPE(o)->tp_name : "nothing");
    return std::nullopt;
  }
  int overflow = 0;
  // overflow is -1 below LLONG_MIN and +1 above LLONG_MAX; 2**63, for example, overflows and is
  // read again as unsigned below.
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    // A conversion error already set is kept; otherwise a plain negative int gets this message.
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': can't convert negative int to unsigned",
                   param);
    }
    return std::nullopt;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "argument '%s': int too big to convert", param);
      return std::nullopt;
    }
    return static_cast<size_t>(u);
  }
  // -1 is a valid result, so only a set error marks failure.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<size_t>(v);
}

bool as_dict(PyObject* o, const char* param) {
  if (o && PyDict_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected dict, got %s", param,
               o ? Py_TYPE(o)->tp_name : "nothing");
  return false;
}

bool as_list(PyObject* o, const char* param) {
  if (o && PyList_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected list, got %s", param,
               o ? Py_TYPE(o)->tp_name : "nothing");
  return false;
}

std::optional<double> as_f64(PyObject* o, const char* param) {
  if (!o) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected float, got nothing", param);
    return std::nullopt;
  }
  // PyFloat_AsDouble also takes ints and objects with a float conversion; -1.0 together with a set
  // error marks failure.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

namespace {

// NumPy's boolean scalar type: named "bool_" (NumPy 1) or "bool" (NumPy 2), module "numpy".
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  // The type's module and name are compared, so no NumPy import is needed and objects of other
  // libraries never match.
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref name = module ? Ref::steal(PyObject_GetAttrString(type, "__name__")) : Ref();
  if (!module || !name) {
    // A type without these attributes is simply not a NumPy bool; the lookup error is cleared.
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

std::optional<bool> as_bool(PyObject* o, const char* param) {
  // Only True and False pass here; plain ints are refused below.
  if (o && PyBool_Check(o)) return o == Py_True;
  if (o && is_numpy_bool(o)) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_bool) {
      Ref type_text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(o))));
      if (!type_text) return std::nullopt;
      PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                   type_text.get());
      return std::nullopt;
    }
    int truth = nb->nb_bool(o);
    // nb_bool returns -1 with an exception set on failure.
    if (truth < 0) return std::nullopt;
    return truth != 0;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", param,
               o ? Py_TYPE(o)->tp_name : "nothing");
  return std::nullopt;
}

Ref str(std::string_view s) {
  // Strict UTF-8: invalid input gives a null Ref with UnicodeDecodeError set, unlike str_lossy,
  // which substitutes U+FFFD.
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref str_lossy(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace korvel::py
