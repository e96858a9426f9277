#include "python/python_sources.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "read/encrypted_input.hpp"

namespace korvel::py {

namespace {

// Locks `mu`, which a thread may hold while it waits for the interpreter lock: a thread that
// holds the interpreter lock lets go of it while it waits, or neither could go on.
std::unique_lock<std::mutex> lock_beside_interpreter(std::mutex& mu) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (PyGILState_Check()) {
      ReleasedGil released;
      lock.lock();
    } else {
      lock.lock();
    }
  }
  return lock;
}

// The pending exception, kept aside for a scope and set again at its end.
class SavedException {
 public:
  SavedException() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~SavedException() { PyErr_Restore(type_, value_, traceback_); }
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
};

// The pending exception as an object (its traceback attached), cleared.
Ref fetch_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
}

// "TypeName: message", or the type's name alone for an exception without a message.
std::string describe_exception(PyObject* exception) {
  std::string text = Py_TYPE(exception)->tp_name;
  Ref message = Ref::steal(PyObject_Str(exception));
  Py_ssize_t size = 0;
  const char* utf8 = message ? PyUnicode_AsUTF8AndSize(message.get(), &size) : nullptr;
  if (utf8 && size > 0) text += ": " + std::string(utf8, static_cast<size_t>(size));
  PyErr_Clear();
  return text;
}

Ref attribute(PyObject* o, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(o, name));
  if (!value) PyErr_Clear();
  return value;
}

// A position as the object gives it; nothing, with a Python error set, for anything else.
std::optional<long long> as_position(const Ref& result, const char* method) {
  if (!result) return std::nullopt;
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "the file object's %s() returned %s, not an int", method,
                 Py_TYPE(result.get())->tp_name);
    return std::nullopt;
  }
  long long position = PyLong_AsLongLong(result.get());
  if (position == -1 && PyErr_Occurred()) return std::nullopt;
  return position;
}

PyObject* raise_unsupported(const char* message) {
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  Ref type = io ? attribute(io.get(), "UnsupportedOperation") : Ref();
  return raise(type ? type.get() : PyExc_ValueError, message);
}

}  // namespace

// ----- PythonBuffer ------------------------------------------------------------------------

std::shared_ptr<const PythonBuffer> PythonBuffer::open(PyObject* o) {
  std::shared_ptr<PythonBuffer> buffer(new PythonBuffer());
  if (PyObject_GetBuffer(o, &buffer->view_, PyBUF_SIMPLE) < 0) {
    buffer->view_.obj = nullptr;  // nothing to release
    return nullptr;
  }
  return buffer;
}

PythonBuffer::~PythonBuffer() {
  if (!view_.obj) return;
  HeldGil lock;
  PyBuffer_Release(&view_);
}

Result<size_t> PythonBuffer::read_at(uint8_t* dst, size_t n, uint64_t offset) const {
  if (offset >= size()) return size_t{0};
  const auto take = static_cast<size_t>(std::min<uint64_t>(n, size() - offset));
  std::memcpy(dst, static_cast<const uint8_t*>(view_.buf) + offset, take);
  return take;
}

// ----- PythonFile --------------------------------------------------------------------------

struct PythonFile::Object {
  Ref file;
  Ref seek;
  Ref readinto;  // or nothing: then read
  Ref read;
  long long start = 0;
  bool positioned = false;  // start is known: the position is set back when this goes
  uint64_t size = 0;
  std::mutex mu;  // one read at a time

  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();
};

namespace {

// What the live sources over each file object share, by object; under the interpreter lock.
// An entry goes with its object's last source.
std::unordered_map<PyObject*, std::weak_ptr<PythonFile::Object>>& file_objects() {
  static auto* objects = new std::unordered_map<PyObject*, std::weak_ptr<PythonFile::Object>>();
  return *objects;
}

// The state of a file object that no source reads yet; nullptr with a Python error set.
std::shared_ptr<PythonFile::Object> take_file(PyObject* file) {
  auto o = std::make_shared<PythonFile::Object>();
  o->file = Ref::borrow(file);
  Ref seek = attribute(file, "seek");
  bool seekable = static_cast<bool>(seek);
  if (Ref probe = attribute(file, "seekable"); seekable && probe) {
    Ref answer = Ref::steal(PyObject_CallNoArgs(probe.get()));
    if (!answer) return nullptr;
    int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return nullptr;
    seekable = truth != 0;
  }
  if (!seekable) {
    raise_unsupported(
        "the file object cannot seek, and a file is read at offsets: pass its bytes instead "
        "(f.read()), or a seekable file object");
    return nullptr;
  }
  o->readinto = attribute(file, "readinto");
  o->read = attribute(file, "read");
  if (!o->readinto) {
    // Without readinto, read() must give bytes: a file opened in text mode gives str.
    Ref sample = Ref::steal(o->read ? PyObject_CallFunction(o->read.get(), "i", 0) : nullptr);
    if (!sample && PyErr_Occurred()) return nullptr;
    if (!sample || !PyObject_CheckBuffer(sample.get())) {
      PyErr_SetString(PyExc_TypeError,
                      "the file object reads text, not bytes: open the file in binary mode "
                      "('rb')");
      return nullptr;
    }
  }
  // The data start at the object's position now; its end is the end of the data.
  Ref tell = attribute(file, "tell");
  auto start = as_position(tell ? Ref::steal(PyObject_CallNoArgs(tell.get()))
                                : Ref::steal(PyObject_CallFunction(seek.get(), "ii", 0, 1)),
                           tell ? "tell" : "seek");
  if (!start) return nullptr;
  o->start = *start;
  o->seek = seek;
  o->positioned = true;
  Ref moved = Ref::steal(PyObject_CallFunction(seek.get(), "ii", 0, 2));
  if (!moved) return nullptr;
  auto end = PyLong_Check(moved.get()) || !tell
                 ? as_position(moved, "seek")
                 : as_position(Ref::steal(PyObject_CallNoArgs(tell.get())), "tell");
  if (!end) return nullptr;
  if (!Ref::steal(PyObject_CallFunction(seek.get(), "L", o->start))) return nullptr;
  o->size = *end > *start ? static_cast<uint64_t>(*end - *start) : 0;
  return o;
}

}  // namespace

PythonFile::Object::~Object() {
  HeldGil lock;
  auto& objects = file_objects();
  if (auto it = objects.find(file.get()); it != objects.end() && it->second.expired()) {
    objects.erase(it);
  }
  if (positioned) {
    SavedException pending;
    if (!Ref::steal(PyObject_CallFunction(seek.get(), "L", start))) PyErr_Clear();
  }
  // Let go of the object while the lock is held.
  read = Ref();
  readinto = Ref();
  seek = Ref();
  file = Ref();
}

std::shared_ptr<const PythonFile> PythonFile::open(PyObject* file) {
  auto& objects = file_objects();
  std::shared_ptr<Object> object;
  if (auto it = objects.find(file); it != objects.end()) object = it->second.lock();
  if (!object) {
    object = take_file(file);
    if (!object) return nullptr;
    objects[file] = object;
  }
  std::shared_ptr<PythonFile> source(new PythonFile());
  source->object_ = std::move(object);
  return source;
}

PythonFile::~PythonFile() {
  HeldGil lock;
  failure_ = Ref();
  object_.reset();
}

uint64_t PythonFile::size() const {
  return object_->size;
}

SpssError PythonFile::take_exception() const {
  Ref exception = fetch_exception();
  if (!exception) return SpssError::io("the file object failed without an exception");
  std::string text = describe_exception(exception.get());
  if (!failure_) failure_ = exception;
  return SpssError::io(std::move(text));
}

Ref PythonFile::take_failure() const {
  Ref failure = failure_;
  failure_ = Ref();
  return failure;
}

Result<size_t> PythonFile::fill(uint8_t* dst, size_t n) const {
  const Object& o = *object_;
  size_t got = 0;
  while (got < n) {
    const size_t want = n - got;
    size_t more = 0;
    if (o.readinto) {
      Ref view = Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(dst + got),
                                                    static_cast<Py_ssize_t>(want), PyBUF_WRITE));
      if (!view) return take_exception();
      Ref result = Ref::steal(PyObject_CallOneArg(o.readinto.get(), view.get()));
      {
        // The memory is lent for this call only: an object that kept the view must not reach
        // it afterwards.
        SavedException pending;
        if (!Ref::steal(PyObject_CallMethod(view.get(), "release", nullptr))) PyErr_Clear();
      }
      if (!result) return take_exception();
      if (result.get() == Py_None) {
        return SpssError::io("the file object's readinto() returned None: no data available");
      }
      Py_ssize_t count = PyLong_AsSsize_t(result.get());
      if (count == -1 && PyErr_Occurred()) return take_exception();
      if (count < 0 || static_cast<size_t>(count) > want) {
        return SpssError::io("the file object's readinto() returned " + std::to_string(count) +
                             " for " + std::to_string(want) + " bytes");
      }
      more = static_cast<size_t>(count);
    } else {
      Ref data =
          Ref::steal(PyObject_CallFunction(o.read.get(), "n", static_cast<Py_ssize_t>(want)));
      if (!data) return take_exception();
      Py_buffer view;
      if (PyObject_GetBuffer(data.get(), &view, PyBUF_SIMPLE) < 0) return take_exception();
      more = static_cast<size_t>(view.len);
      if (more <= want) std::memcpy(dst + got, view.buf, more);
      PyBuffer_Release(&view);
      if (more > want) {
        return SpssError::io("the file object's read() returned " + std::to_string(more) +
                             " bytes for " + std::to_string(want));
      }
    }
    if (more == 0) break;  // the object ends before its size said: the caller sees the end
    got += more;
  }
  return got;
}

Result<size_t> PythonFile::read_at(uint8_t* dst, size_t n, uint64_t offset) const {
  Object& o = *object_;
  if (offset >= o.size || n == 0) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, o.size - offset));
  std::unique_lock<std::mutex> turn = lock_beside_interpreter(o.mu);
  HeldGil lock;
  const auto at = static_cast<long long>(static_cast<uint64_t>(o.start) + offset);
  if (!Ref::steal(PyObject_CallFunction(o.seek.get(), "L", at))) return take_exception();
  return fill(dst, n);
}

// ----- ReadSource --------------------------------------------------------------------------

std::optional<ReadSource> ReadSource::from(PyObject* o, const char* param) {
  ReadSource source;
  if (o && (PyUnicode_Check(o) || PyBytes_Check(o))) {
    source.path_ = as_path(o, param);
    if (!source.path_) return std::nullopt;
    return source;
  }
  if (o && PyObject_CheckBuffer(o)) {
    source.file_ = PythonBuffer::open(o);
    if (!source.file_) return std::nullopt;
    return source;
  }
  if (o && (PyObject_HasAttrString(o, "readinto") || PyObject_HasAttrString(o, "read"))) {
    source.python_file_ = PythonFile::open(o);
    if (!source.python_file_) return std::nullopt;
    source.file_ = source.python_file_;
    return source;
  }
  PyErr_Format(PyExc_TypeError,
               "argument '%s': expected a path (str or bytes), a buffer or a binary file object, "
               "got %s",
               param, o ? Py_TYPE(o)->tp_name : "nothing");
  return std::nullopt;
}

Result<std::unique_ptr<BufferedReader>> ReadSource::open(
    size_t capacity, const std::optional<std::string>& password) const {
  if (path_) return open_input(*path_, capacity, password);
  return open_input(file_, capacity, password);
}

PyObject* ReadSource::attach_failure() const {
  if (!python_file_) return nullptr;
  Ref cause = python_file_->take_failure();
  if (!cause) return nullptr;
  if (!PyErr_GivenExceptionMatches(cause.get(), PyExc_Exception)) {
    // KeyboardInterrupt, SystemExit: what the user asked for, not a failed read.
    PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.get())), cause.get());
    return nullptr;
  }
  Ref error = fetch_exception();
  if (!error) return nullptr;
  PyException_SetContext(error.get(), Ref(cause).release());
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* ReadSource::raise_error(const SpssError& error) const {
  raise_spss_error(error);
  return attach_failure();
}

}  // namespace korvel::py
