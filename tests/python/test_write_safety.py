"""A write replaces its target whole or not at all.

A refused write, a write stopped by a file-size limit or by a full file system, and a write that
races another on the same path each leave either the previous file byte for byte or one whole new
file, and never a stray temporary file; a reader holding the previous file keeps reading it."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import _korvel
from sav_fixtures import run_python

PREVIOUS = pa.table({"x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})


def read_rows(path):
    return pa.table(_korvel._read_sav(str(path))[0]).to_pylist()


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.fixture
def previous(tmp_path):
    """A file written earlier, and its bytes."""
    path = tmp_path / "data.sav"
    _korvel._write_sav(str(path), PREVIOUS)
    return path, path.read_bytes()


def metadata_with(**fields):
    return _korvel.SpssMetadata(**fields)


# Each write is refused by validation, after the data were imported.
REFUSED = [
    pytest.param(pa.table({"x": [1.0]}), metadata_with(variable_formats={"x": "Q8"}), "invalid format string",
                 id="bad-format"),
    pytest.param(pa.table({"x": ["text"]}), metadata_with(variable_formats={"x": "F8.2"}),
                 "cannot be applied to a string column", id="numeric-format-on-text"),
    pytest.param(pa.table({"b": pa.array([b"raw"], pa.binary())}), None, "has no SPSS form",
                 id="unsupported-type"),
    pytest.param(pa.table({"1x": [1.0]}), None, "1x", id="bad-name"),
]


@pytest.mark.parametrize("data, metadata, message", REFUSED)
@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
def test_refused_write_leaves_the_previous_file(previous, data, metadata, message, compression):
    path, before = previous
    with pytest.raises(OSError, match=message):
        _korvel._write_sav(str(path), data, metadata, compression)
    assert path.read_bytes() == before
    assert listing(path.parent) == ["data.sav"]


@pytest.mark.parametrize("data, metadata, message", REFUSED)
def test_refused_write_creates_nothing(tmp_path, data, metadata, message):
    with pytest.raises(OSError, match=message):
        _korvel._write_sav(str(tmp_path / "new.sav"), data, metadata)
    assert listing(tmp_path) == []


def test_replacement_gets_the_permissions_of_a_created_file(tmp_path):
    path = tmp_path / "data.sav"
    path.write_bytes(b"old")
    path.chmod(0o600)
    old_mask = os.umask(0o027)
    try:
        _korvel._write_sav(str(path), PREVIOUS)
        (tmp_path / "new.sav").touch()  # what the system gives a created file under this mask
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(path.stat().st_mode) == stat.S_IMODE((tmp_path / "new.sav").stat().st_mode) == 0o640
    assert read_rows(path) == PREVIOUS.to_pylist()


def test_symbolic_link_keeps_pointing_at_the_replaced_file(tmp_path):
    real = tmp_path / "real.sav"
    real.write_bytes(b"old")
    link = tmp_path / "link.sav"
    link.symlink_to(real.name)
    _korvel._write_sav(str(link), PREVIOUS)
    assert link.is_symlink() and os.readlink(link) == "real.sav"
    assert read_rows(real) == PREVIOUS.to_pylist()
    assert listing(tmp_path) == ["link.sav", "real.sav"]


# ----- writes that fail half-way ----------------------------------------------------------------

BIG_WRITE = """
import sys, pyarrow as pa, _korvel
n = int(sys.argv[2])
table = pa.table({"x": pa.array(range(n), pa.float64()), "y": pa.array(range(n), pa.float64())})
try:
    _korvel._write_sav(sys.argv[1], table, None, sys.argv[3])
except OSError as e:
    print("OSError:", e)
    sys.exit(3)
"""


@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
def test_file_size_limit_leaves_the_previous_file(previous, compression):
    path, before = previous
    code = textwrap.dedent("""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # fail the write with EFBIG instead
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    """) + BIG_WRITE
    done = run_python(code, str(path), "500000", compression)
    assert done.returncode == 3, done.stderr
    assert "File too large" in done.stdout
    assert path.read_bytes() == before
    assert listing(path.parent) == ["data.sav"]


@pytest.fixture
def small_filesystem(tmp_path):
    """A directory on a 1 MiB tmpfs, mounted for the test where this process may mount."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command to make a small file system")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here (needs privileges): {made.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=False)


@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
def test_full_file_system_leaves_the_previous_file(small_filesystem, compression):
    path = small_filesystem / "data.sav"
    _korvel._write_sav(str(path), PREVIOUS)
    before = path.read_bytes()
    done = run_python(BIG_WRITE, str(path), "500000", compression)
    assert done.returncode == 3, done.stderr
    assert "No space left on device" in done.stdout
    assert path.read_bytes() == before
    assert listing(small_filesystem) == ["data.sav"]


# ----- concurrent writers and readers -----------------------------------------------------------

RACING_WRITER = """
import sys, pyarrow as pa, _korvel
mark, n = float(sys.argv[2]), int(sys.argv[3])
table = pa.table({"who": pa.array([mark] * n, pa.float64()), "i": pa.array(range(n), pa.float64())})
sys.stdin.read()  # start together
for _ in range(3):
    _korvel._write_sav(sys.argv[1], table, None, sys.argv[4])
"""


@pytest.mark.parametrize("compression", ["uncompressed", "bytecode"])
def test_two_writers_on_one_path_leave_one_whole_file(tmp_path, compression):
    path = tmp_path / "data.sav"
    rows = 300_000
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    writers = [
        subprocess.Popen([sys.executable, "-c", RACING_WRITER, str(path), str(mark), str(rows), compression],
                         stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        for mark in (1, 2)
    ]
    for w in writers:
        w.stdin.close()
    for w in writers:
        assert w.wait(timeout=300) == 0, w.stderr.read().decode()
    table = pa.table(_korvel._read_sav(str(path))[0])
    assert table.num_rows == rows
    who = set(table["who"].to_pylist())
    assert who in ({1.0}, {2.0})
    assert table["i"].to_pylist() == [float(i) for i in range(rows)]
    assert listing(tmp_path) == ["data.sav"]


@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
def test_reader_keeps_reading_the_old_file_across_a_rewrite(tmp_path, compression):
    path = tmp_path / "data.sav"
    rows = 250_000
    old = pa.table({"v": pa.array(range(rows), pa.float64())})
    _korvel._write_sav(str(path), old, None, compression)
    reader = _korvel._SavBatchReader(str(path), 10_000)
    first = pa.table(reader.next_batch())
    _korvel._write_sav(str(path), pa.table({"v": pa.array([-1.0] * (2 * rows))}), None, compression)
    rest = []
    while (batch := reader.next_batch()) is not None:
        rest.append(pa.table(batch))
    read = pa.concat_tables([first, *rest])
    assert read.equals(old)
    assert pa.table(_korvel._read_sav(str(path))[0]).num_rows == 2 * rows
