"""Errors in a user's words: an operating-system error as file I/O raises it (the OSError
subclass of its errno, with errno and filename), anything else naming the file."""

from __future__ import annotations

import errno
import io
import os
from typing import NoReturn

# The native reader's messages that say "this is not an SPSS file" in its own terms.
_NOT_SPSS = ("invalid magic number",)

# What a user is told for the system errors they meet most, reading and writing.
_READ_TEXTS = {
    errno.ENOENT: "no such file",
    errno.EISDIR: "a folder, not an SPSS data file",
    errno.EACCES: "no permission to read",
}
_WRITE_TEXTS = {
    errno.ENOENT: "no such folder to write into",
    errno.EISDIR: "a folder, not a file to write",
    errno.EACCES: "no permission to write",
}


def system_error(code: int, path: str, *, writing: bool = False) -> OSError:
    """The OSError subclass of `code` (FileNotFoundError for ENOENT, ...) for `path`, reading like
    open()'s: "[Errno 2] I/O error: no such file: 'survey.sav'"."""
    text = (_WRITE_TEXTS if writing else _READ_TEXTS).get(code, os.strerror(code))
    return OSError(code, f"I/O error: {text}", path)


def file_error(path: str, error: OSError, *, local: bool = True) -> OSError:
    """A native reading error in a user's words, naming the file: `path`, or for a source that
    is no local file (bytes, a file object, a URL) its name."""
    if error.errno:
        # The native module raised the subclass of a system error, without the file's name.
        return system_error(error.errno, path)
    if isinstance(error, io.UnsupportedOperation):
        return io.UnsupportedOperation(f"{path}: {error}")  # a stream that cannot seek
    # Opening succeeded but the file cannot be read as one: say why in the user's terms.
    if local and not os.path.exists(path):
        return system_error(errno.ENOENT, path)
    if local and os.path.isdir(path):
        return system_error(errno.EISDIR, path)
    message = str(error)
    if message.startswith(_NOT_SPSS):
        return OSError(f"{path}: not an SPSS data file (one starts with $FL2 or $FL3)")
    return OSError(f"{path}: {message}")


def raise_file_error(path: str, error: OSError, *, local: bool = True) -> NoReturn:
    raise file_error(path, error, local=local) from error


def raise_write_error(path: str, error: OSError) -> NoReturn:
    """A native writing error in a user's words, naming the file."""
    if error.errno:
        raise system_error(error.errno, path, writing=True) from error
    raise OSError(f"{path}: {error}") from error
