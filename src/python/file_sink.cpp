/*
 * Writes the writer's output to a caller's Python file object. file_sink checks that the file can
 * seek, records its position from tell() as `start`, and makes a FileSink. For each flush,
 * write_at takes the interpreter lock. It seeks only when the offset differs from where the last
 * write ended, then hands the bytes to write() as memoryviews until all of them are taken. Python
 * exceptions are captured into the shared PendingError and turned into an I/O SpssError.
 */
#include "python/file_sink.hpp"

#include <algorithm>

namespace korvel::py {

namespace {

class FileSink final : public ByteSink {
 public:
  FileSink(PyObject* file, uint64_t start, PendingError& error)
      : file_(file), start_(start), error_(error) {}

  Status write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    HeldGil gil;
    // position_ starts at 0, so a first write at offset 0 needs no seek. For example, with start
    // 100, a later write at offset 0 seeks to byte 100 of the file.
    if (offset != position_) {
      Ref done = Ref::steal(PyObject_CallMethod(file_, "seek", "K",
                                                static_cast<unsigned long long>(start_ + offset)));
      if (!done) return failed("seek");
      position_ = offset;
    }
    while (n > 0) {
      // A memoryview's length is a Py_ssize_t, so very large writes go in chunks.
      const size_t k = std::min<size_t>(n, PY_SSIZE_T_MAX);
      // A view of the writer's buffer, released after the call: a file that kept it would
      // find it closed rather than read freed memory.
      Ref view =
          Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                                             static_cast<Py_ssize_t>(k), PyBUF_READ));
      if (!view) return failed("write");
      Ref written = Ref::steal(PyObject_CallMethod(file_, "write", "O", view.get()));
      Status called = written ? Status(Ok{}) : failed("write");  // takes the exception away
      Ref released = Ref::steal(PyObject_CallMethod(view.get(), "release", nullptr));
      // The view is released before the result of write() is checked, so it is closed even when
      // write() failed.
      if (!called.ok()) return called;
      if (!released) return failed("write");
      // write() gives the bytes it took; None (some file objects) means all of them.
      size_t took = k;
      if (written.get() != Py_None) {
        const Py_ssize_t count = PyLong_AsSsize_t(written.get());
        // A short count loops to write the rest. For example, k=10 and count 4 gives a next view
        // of the last 6 bytes.
        if (count < 0 || static_cast<size_t>(count) > k) {
          if (!PyErr_Occurred())
            PyErr_SetString(PyExc_OSError, "the file's write() gave an impossible byte count");
          return failed("write");
        }
        if (count == 0) {
          PyErr_SetString(PyExc_OSError, "the file's write() took no bytes");
          return failed("write");
        }
        took = static_cast<size_t>(count);
      }
      data += took;
      n -= took;
      position_ += took;
    }
    return Ok{};
  }

  bool any_thread() const override { return false; }

 private:
  // Moves the pending Python exception into `error_` and returns an I/O error naming the method
  // that failed.
  Status failed(const char* what) {
    error_.capture();
    return SpssError::io(std::string("the file object's ") + what + "() failed");
  }

  PyObject* file_;
  const uint64_t start_;
  uint64_t position_ = 0;  // of the file, counted from start_
  PendingError& error_;
};

}  // namespace

bool is_file_object(PyObject* o) {
  // str, bytes and os.PathLike objects are paths even if they also have a write attribute.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyObject_HasAttrString(o, "__fspath__"))
    return false;
  return PyObject_HasAttrString(o, "write");
}

std::unique_ptr<ByteSink> file_sink(PyObject* file, PendingError& error) {
  Ref seekable = Ref::steal(PyObject_CallMethod(file, "seekable", nullptr));
  if (!seekable) return nullptr;
  const int yes = PyObject_IsTrue(seekable.get());
  if (yes < 0) return nullptr;
  if (!yes) {
    PyErr_SetString(PyExc_ValueError,
                    "the file object cannot seek: the writer goes back to the header at the end");
    return nullptr;
  }
  // Offsets given to write_at are counted from this position, so the output starts wherever the
  // file currently is.
  Ref at = Ref::steal(PyObject_CallMethod(file, "tell", nullptr));
  if (!at) return nullptr;
  const unsigned long long start = PyLong_AsUnsignedLongLong(at.get());
  // A negative or non-integer position from tell() fails here with its exception set.
  if (PyErr_Occurred()) return nullptr;
  return std::make_unique<FileSink>(file, start, error);
}

}  // namespace korvel::py
