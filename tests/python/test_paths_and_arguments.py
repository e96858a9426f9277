"""What a path and a count may be: a FIFO or a device is refused at once, a file name that is not
UTF-8 is read and written under its own bytes, an allocation failure is a MemoryError, and a bool
is no count."""

import os
import pathlib

import pyarrow as pa
import pytest

import _korvel
from conftest import not_under_sanitizer
from sav_fixtures import run_python

TABLE = pa.table({"x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})
ROWS = TABLE.to_pylist()


# ----- paths that are not regular files ---------------------------------------------------------

# Each call in a child process: a regression blocks there, not in the test run.
OPENERS = {
    "_read_sav": "_korvel._read_sav(path)",
    "_read_sav_meta": "_korvel._read_sav_meta(path)",
    "_SavBatchReader": "_korvel._SavBatchReader(path)",
    "_write_sav": "_korvel._write_sav(path, data)",
}

REFUSE = """
import sys, time, pyarrow as pa, _korvel
{imports}
path = sys.argv[1]
data = pa.table({{"x": [1.0]}})
{warm_up}  # the first call's imports are no part of the timing
start = time.monotonic()
try:
    {call}
except OSError as e:
    print(type(e).__name__, round(time.monotonic() - start, 3), e)
"""


def check_refused_at_once(tmp_path, call, kind, imports="", warm_up="_korvel._write_sav(sys.argv[2], data)", fifo="f.sav"):
    """Runs `call` on a FIFO (named `fifo`) or /dev/zero in a child: OSError naming the kind,
    within a second."""
    if kind == "fifo":
        path = tmp_path / fifo
        os.mkfifo(path)
        expected = "not a regular file: the path names a FIFO"
    else:
        path = pathlib.Path("/dev/zero")
        expected = "not a regular file: the path names a character device"
    done = run_python(REFUSE.format(call=call, imports=imports, warm_up=warm_up), str(path), str(tmp_path / "warm-up.sav"),
                      timeout=20)
    assert done.returncode == 0, done.stderr
    name, seconds, message = done.stdout.split(" ", 2)
    assert name == "OSError" and float(seconds) < 1.0
    assert expected in message
    if kind == "fifo":
        assert sorted(os.listdir(tmp_path)) == sorted([fifo, "warm-up.sav"])


@pytest.mark.parametrize("call", OPENERS, ids=list(OPENERS))
@pytest.mark.parametrize("kind", ["fifo", "character device"])
def test_a_path_that_is_not_a_regular_file_is_refused_at_once(tmp_path, call, kind):
    check_refused_at_once(tmp_path, OPENERS[call], kind)


def test_a_directory_is_refused_for_reading_and_writing(tmp_path):
    for call in (lambda: _korvel._read_sav(str(tmp_path)), lambda: _korvel._write_sav(str(tmp_path), TABLE)):
        with pytest.raises(OSError, match="Is a directory"):
            call()
    assert os.listdir(tmp_path) == []


# ----- file names that are not UTF-8 ------------------------------------------------------------

NAME = b"caf\xe9.sav"  # Latin-1, as older systems wrote names


def path_forms(directory):
    raw = os.fsencode(directory) + b"/" + NAME
    return {
        "bytes": raw,
        "str with surrogates": os.fsdecode(raw),
        "PathLike of str": pathlib.Path(os.fsdecode(raw)),
        "PathLike of bytes": BytesPath(raw),
    }


class BytesPath:
    def __init__(self, raw):
        self.raw = raw

    def __fspath__(self):
        return self.raw


@pytest.mark.parametrize("form", ["bytes", "str with surrogates"])
def test_non_utf8_file_names_round_trip_natively(tmp_path, form):
    path = path_forms(tmp_path)[form]
    _korvel._write_sav(path, TABLE)
    assert os.listdir(os.fsencode(tmp_path)) == [NAME]
    assert pa.table(_korvel._read_sav(path)[0]).to_pylist() == ROWS
    assert _korvel._read_sav_meta(path).number_rows == 3
    assert pa.table(_korvel._SavBatchReader(path).next_batch()).to_pylist() == ROWS


def test_missing_non_utf8_file_names_itself(tmp_path):
    with pytest.raises(OSError, match="No such file"):
        _korvel._read_sav(os.fsencode(tmp_path) + b"/" + NAME)


@pytest.mark.parametrize("bad, error", [
    (b"a\0b.sav", ValueError), ("a\0b.sav", ValueError), (3, TypeError), (None, TypeError),
    (BytesPath(b"a.sav"), TypeError),  # path objects are the caller's to convert (os.fspath)
])
def test_paths_of_the_wrong_kind_are_refused(bad, error):
    for call in (_korvel._read_sav, _korvel._read_sav_meta, _korvel._SavBatchReader,
                 lambda p: _korvel._write_sav(p, TABLE)):
        with pytest.raises(error):
            call(bad)


# ----- running out of memory --------------------------------------------------------------------

OUT_OF_MEMORY = """
import resource, sys, _korvel
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limit = size + int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    _korvel._read_sav(sys.argv[1])
    print("read")
except BaseException as e:
    print(type(e).__name__, e)
"""


@not_under_sanitizer
def test_running_out_of_memory_raises_memory_error(tmp_path):
    path = tmp_path / "wide.sav"
    rows = 2_000_000
    _korvel._write_sav(str(path), pa.table({f"v{i}": pa.array(range(rows), pa.float64()) for i in range(40)}),
                       None, "uncompressed")
    # 256 MiB more than the interpreter holds: the 640 MB of columns do not fit.
    done = run_python(OUT_OF_MEMORY, str(path), str(256 << 20), timeout=300)
    assert done.stdout.startswith("MemoryError"), (done.stdout, done.stderr)
    assert "failed to allocate" in done.stdout  # the library's own allocation failure


# ----- counts -----------------------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    pytest.param(lambda p: _korvel._read_sav(p, n_rows=True), id="_read_sav n_rows"),
    pytest.param(lambda p: _korvel._SavBatchReader(p, True), id="_SavBatchReader batch_size"),
    pytest.param(lambda p: _korvel._SavBatchReader(p).limit(False), id="limit n"),
    pytest.param(lambda p: _korvel._write_sav(p, TABLE, None, "zlib", True), id="_write_sav compression_level"),
])
def test_a_bool_is_not_a_count(tmp_path, call):
    path = str(tmp_path / "data.sav")
    _korvel._write_sav(path, TABLE)
    with pytest.raises(TypeError, match="expected int, got bool"):
        call(path)
