"""Where a read takes its file from: a local path, the bytes of a file, a binary file object, or
a URL that fsspec opens (s3://, gs://, https://, memory://, file://, ...).

The native reader takes a path, any object with the buffer protocol (read in place) and any
binary file object with `seek` (read at offsets, in the ranges the reader needs). A URL is
opened through fsspec as a file object and read the same way; nothing is downloaded first.
"""

from __future__ import annotations

import contextlib
import errno
import glob
import os
import re
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, Any, Union, cast

from ._deps import require
from ._errors import system_error

# A file path, as open() takes one.
FilePath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What the read functions read: a path or URL, the bytes of a file (bytes, bytearray, memoryview
# or any other buffer), or a binary file object.
SavSource = Union[FilePath, bytearray, memoryview, IO[bytes]]

# A scheme of two letters or more and "://" (one letter would be a drive): what pandas and
# polars hand to fsspec.
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]+://")
# The longest path the system takes: longer bytes can only be a file's contents.
_PATH_MAX = 4096


def is_url(source: object) -> bool:
    """Whether `source` is a URL for fsspec: a str that starts with a scheme and "://"."""
    return isinstance(source, str) and _URL.match(source) is not None


def names_a_file(data: bytes) -> bool:
    """Whether bytes are a file name rather than a file's contents. Every system file holds NUL
    bytes and a portable file holds line breaks, neither of which a file name can; nor can a
    name be longer than the system takes."""
    return len(data) <= _PATH_MAX and b"\0" not in data and b"\n" not in data and b"\r" not in data


def _file_name(file: object) -> str:
    """A file object's name for messages: its `name` when it has a textual one (an open file's
    path, a zip member's name), else its type in angle brackets."""
    name = getattr(file, "name", None)
    if isinstance(name, str):
        return name
    if isinstance(name, bytes):
        return os.fsdecode(name)
    return f"<{type(file).__name__}>"


def _is_buffer(obj: object) -> bool:
    try:
        memoryview(obj)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def open_url(url: str, storage_options: dict[str, Any] | None) -> IO[bytes]:
    """`url` opened for reading through fsspec, with `storage_options` for its file system; a
    missing file, a folder and a refused one raise the OSError subclass that open() raises,
    naming the URL."""
    fsspec = require("fsspec", f"reading {url}")
    try:
        return fsspec.open(url, mode="rb", **(storage_options or {})).open()  # type: ignore[no-any-return]
    except FileNotFoundError as exc:
        raise system_error(errno.ENOENT, url) from exc
    except IsADirectoryError as exc:
        raise system_error(errno.EISDIR, url) from exc
    except PermissionError as exc:
        raise system_error(errno.EACCES, url) from exc


class ReadSource:
    """One file to read: what the native reader takes for it, and its name for messages.

    `storage_options` go to fsspec with a URL; with anything else they raise ValueError, as
    pandas and polars have it.
    """

    def __init__(self, source: SavSource, storage_options: dict[str, Any] | None = None) -> None:
        self.url: str | None = None
        self.storage_options = storage_options
        # A path of the local file system, as the native reader takes it (str or bytes).
        self.path: str | bytes | None = None
        self._native: Any = None
        if is_url(source):
            self.url = self.name = str(source)
            return
        if storage_options is not None:
            raise ValueError(
                "storage_options apply to URLs (s3://, gs://, https://, ...) only, "
                f"not to {'a path' if isinstance(source, (str, os.PathLike)) else type(source).__name__}"
            )
        if isinstance(source, (str, os.PathLike)) or (isinstance(source, bytes) and names_a_file(source)):
            self.path = self._native = os.fspath(source)
            self.name = os.fsdecode(self.path)
        elif _is_buffer(source):
            # The native reader takes bytes as a path: a memoryview of them is read in place.
            self._native = memoryview(source) if isinstance(source, bytes) else source  # type: ignore[arg-type]
            self.name = f"<{type(source).__name__}>"
        elif hasattr(source, "read"):
            self._native = source
            self.name = _file_name(source)
        else:
            raise TypeError(
                "expected a path, a URL, the bytes of a file or a binary file object, "
                f"not {type(source).__name__}"
            )

    @property
    def local(self) -> bool:
        """Whether this is a path of the local file system (whose errors the system names)."""
        return self.path is not None

    def open(self) -> Any:
        """The native reader's argument. A URL is opened anew, and the file object closes when
        the last reference to it goes (the native batch reader holds one while it lives)."""
        if self.url is not None:
            return open_url(self.url, self.storage_options)
        return self._native

    @contextlib.contextmanager
    def opened(self) -> Iterator[Any]:
        """The native reader's argument for the block; a URL's file object is closed after it."""
        native = self.open()
        try:
            yield native
        finally:
            if self.url is not None:
                native.close()


def _is_one_file(source: object) -> bool:
    return isinstance(source, (str, bytes, bytearray, memoryview, os.PathLike)) or hasattr(source, "read") or _is_buffer(source)


def _glob_url(url: str, storage_options: dict[str, Any] | None) -> list[str]:
    fsspec = require("fsspec", f"reading {url}")
    fs, pattern = fsspec.core.url_to_fs(url, **(storage_options or {}))
    return [fs.unstrip_protocol(path) for path in sorted(fs.glob(pattern))]


def expand_sources(
    source: SavSource | Sequence[SavSource], storage_options: dict[str, Any] | None = None
) -> list[ReadSource]:
    """The files of one source, a glob pattern ("waves/*.sav", "s3://bucket/waves/*.sav") or
    a list of sources, in order."""
    if not _is_one_file(source) and isinstance(source, Iterable):
        items = list(cast("Iterable[SavSource]", source))
        if not items:
            raise ValueError("no file to scan: the list of paths is empty")
        return [ReadSource(item, storage_options) for item in items]
    if is_url(source):
        url = str(source)
        if glob.has_magic(url):
            matches = _glob_url(url, storage_options)
            if not matches:
                raise FileNotFoundError(f"no file matches {url!r}")
            return [ReadSource(match, storage_options) for match in matches]
        return [ReadSource(url, storage_options)]
    one = ReadSource(source, storage_options)  # type: ignore[arg-type]
    if one.local and glob.has_magic(one.name):
        matches = sorted(glob.glob(one.name))
        if not matches:
            raise FileNotFoundError(f"no file matches {one.name!r}")
        return [ReadSource(match) for match in matches]
    return [one]
