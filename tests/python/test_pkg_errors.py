"""Errors of file I/O as Python users expect them: a missing file raises FileNotFoundError, a
directory IsADirectoryError, a file the user may not open PermissionError, each with errno and
filename, from every reading and writing entry of the package (and, without the file name, of
the native module, whose messages stay as they are)."""

import errno
import json
import os
import shutil
import subprocess
import sys

import polars as pl
import pytest

import _korvel
import korvel
import korvel.dask
from pkg_helpers import SAMPLE

FRAME = pl.DataFrame({"x": [1.0, 2.0]})


def _iterate(path):
    return list(korvel.iter_sav(path))


CALLS = {
    "read_sav": lambda path: korvel.read_sav(path),
    "read_sav_meta": korvel.read_sav_meta,
    "iter_sav": _iterate,
    "scan_sav": lambda path: korvel.scan_sav(path).collect(),
    "dask": lambda path: korvel.dask.read_sav(path).compute(),
    "write_sav": lambda path: korvel.write_sav(FRAME, path),
}
READS = [name for name in CALLS if name != "write_sav"]


def _missing(tmp_path):
    return str(tmp_path / "no_such_folder" / "x.sav")


@pytest.mark.parametrize("name", list(CALLS))
def test_missing_file_raises_file_not_found_with_errno_and_filename(tmp_path, name):
    path = _missing(tmp_path)
    with pytest.raises(FileNotFoundError) as caught:
        CALLS[name](path)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == path
    assert "I/O error" in str(caught.value) and path in str(caught.value)


@pytest.mark.parametrize("name", list(CALLS))
def test_directory_raises_is_a_directory_with_errno_and_filename(tmp_path, name):
    with pytest.raises(IsADirectoryError) as caught:
        CALLS[name](str(tmp_path))
    assert caught.value.errno == errno.EISDIR
    assert caught.value.filename == str(tmp_path)


_DENIED = r"""
import json, sys
import polars as pl
import korvel, korvel.dask
path, target = sys.argv[1], sys.argv[2]
calls = {
    "read_sav": lambda: korvel.read_sav(path),
    "read_sav_meta": lambda: korvel.read_sav_meta(path),
    "iter_sav": lambda: list(korvel.iter_sav(path)),
    "scan_sav": lambda: korvel.scan_sav(path).collect(),
    "dask": lambda: korvel.dask.read_sav(path).compute(),
    "write_sav": lambda: korvel.write_sav(pl.DataFrame({"x": [1.0]}), target),
}
out = {}
for name, call in calls.items():
    try:
        call()
        out[name] = None
    except OSError as e:
        out[name] = [type(e).__name__, e.errno, e.filename]
print(json.dumps(out))
"""


def test_denied_file_raises_permission_error_with_errno_and_filename(tmp_path):
    """Run without the capabilities that let root open any file."""
    folder = tmp_path / "denied"
    folder.mkdir()
    path = folder / "locked.sav"
    path.write_bytes(SAMPLE.read_bytes())
    path.chmod(0)
    target = folder / "locked_folder" / "out.sav"
    target.parent.mkdir()
    target.parent.chmod(0o555)
    command = [sys.executable, "-c", _DENIED, str(path), str(target)]
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv to drop the file-access capabilities")
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *command]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout)
    expected = {name: ["PermissionError", errno.EACCES, str(path)] for name in READS}
    expected["write_sav"] = ["PermissionError", errno.EACCES, str(target)]
    assert got == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda path: _korvel._read_sav(path), "I/O error: No such file or directory (os error 2)"),
        (lambda path: _korvel._read_sav_meta(path), "I/O error: No such file or directory (os error 2)"),
        (lambda path: _korvel._SavBatchReader(path), "No such file or directory (os error 2)"),
        (lambda path: _korvel._write_sav(path, FRAME), "I/O error: No such file or directory (os error 2)"),
    ],
    ids=["_read_sav", "_read_sav_meta", "_SavBatchReader", "_write_sav"],
)
def test_native_module_raises_the_subclass_and_keeps_its_message(tmp_path, call, message):
    with pytest.raises(FileNotFoundError) as caught:
        call(_missing(tmp_path))
    assert caught.value.errno == errno.ENOENT
    assert caught.value.args == (message,)
    assert str(caught.value) == message


def test_errors_other_than_the_system_keep_plain_oserror(tmp_path):
    path = tmp_path / "bad.sav"
    path.write_bytes(b"PK\x03\x04" + bytes(200))
    with pytest.raises(OSError) as caught:
        korvel.read_sav(path)
    assert type(caught.value) is OSError
    assert caught.value.errno is None and caught.value.filename is None
    assert "not an SPSS data file" in str(caught.value)
