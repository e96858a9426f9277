// A caller's binary file object as the output of the writer: what the writer flushes goes to
// the file's write(), under the interpreter lock, taken for each flush.
#pragma once

#include <memory>

#include "python/binding.hpp"
#include "writer/output.hpp"

namespace korvel::py {

// Whether `o` is taken as a file to write to: not a path (str, bytes, os.PathLike) but an
// object with a write method.
bool is_file_object(PyObject* o);

// The sink of `file` (a writable binary file whose seekable() is true), writing from its
// current position on; nullptr with an exception set when it is no such file. The file must
// outlive the sink. An exception its methods raise during the write is kept in `error`.
std::unique_ptr<ByteSink> file_sink(PyObject* file, PendingError& error);

}  // namespace korvel::py
