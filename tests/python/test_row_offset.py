"""Reading from any row: `row_offset` of _read_sav and the batch reader's `skip`, in every
compression, against slices of the whole read; then the package's `row_offset` on read_sav,
iter_sav, scan_sav and `korvel convert --row-offset`."""

import math

import pyarrow as pa
import pytest

import _korvel
import korvel
from _write_util import COMPRESSIONS, COMPRESSION_IDS
from conftest import FIXTURES
from pkg_helpers import FRAME_KINDS, run
from sav_fixtures import READABLE

ROWS = 5_000


@pytest.fixture(scope="module")
def table():
    """Numbers that take raw values and small codes, system-missing, blank, short and very long
    strings (several segments, so bytecode rows hold padding codes too)."""
    n = pa.array([None if i % 11 == 0 else (i % 7 if i % 3 else i / 7) for i in range(ROWS)],
                 pa.float64())
    short = pa.array(["" if i % 5 == 0 else f"s{i}" for i in range(ROWS)])
    long = pa.array([("long text " * (i % 40))[: 300 + i % 200] for i in range(ROWS)])
    return pa.table({"n": n, "short": short, "long": long, "i": pa.array(range(ROWS), pa.float64())})


@pytest.fixture(scope="module", params=COMPRESSIONS, ids=COMPRESSION_IDS)
def written(request, table, tmp_path_factory):
    compression, level = request.param
    path = tmp_path_factory.mktemp("offset") / f"t_{compression}_{level}.sav"
    _korvel._write_sav(str(path), table, None, compression, level)
    return str(path)


def read(path, **kwargs):
    return pa.table(_korvel._read_sav(path, **kwargs)[0])


@pytest.fixture(scope="module")
def whole(written, table):
    """The file read whole: the table's values, strings as views without trailing blanks."""
    got = read(written)
    assert got.column("i").equals(table.column("i"))
    assert got.column("n").equals(table.column("n"))
    assert got.column("long").to_pylist() == [t.rstrip(" ") for t in table.column("long").to_pylist()]
    return got


OFFSETS = [0, 1, 7, 63, 64, 65, 1000, ROWS - 1, ROWS, ROWS + 5, 2**62]


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("n_rows", [None, 0, 1, 130])
def test_read_from_an_offset_is_the_slice_of_the_whole_read(written, whole, offset, n_rows):
    got = read(written, row_offset=offset, n_rows=n_rows)
    length = ROWS if n_rows is None else n_rows
    assert got.equals(whole.slice(min(offset, ROWS), length))


def test_offset_with_a_projection(written, whole):
    got = read(written, columns=["long", "i"], row_offset=4321)
    assert got.equals(whole.select(["long", "i"]).slice(4321))


@pytest.mark.parametrize("batch_size", [1, 97, 2048])
def test_batch_reader_skips_between_batches(written, whole, batch_size):
    reader = _korvel._SavBatchReader(written, batch_size)
    parts = []
    expected = []
    position = 0
    for skip in [0, 3, 250, 1, 1700]:
        if position == ROWS:
            break
        assert reader.skip(skip) == min(skip, ROWS - position)
        position = min(position + skip, ROWS)
        batch = pa.table(reader.next_batch())
        parts.append(batch)
        expected.append(whole.slice(position, batch_size))
        position += batch.num_rows
    assert pa.concat_tables(parts).equals(pa.concat_tables(expected))
    # Past the end: the rows that were left, then nothing.
    assert reader.skip(10**9) == ROWS - position
    assert reader.skip(5) == 0
    assert reader.next_batch() is None


def test_skipped_rows_count_neither_as_read_nor_towards_the_limit(written, whole):
    reader = _korvel._SavBatchReader(written, 100)
    reader.limit(30)
    assert reader.skip(1000) == 1000
    first = pa.table(reader.next_batch())
    assert first.equals(whole.slice(1000, 30))
    assert reader.next_batch() is None
    reader.limit(35)
    assert pa.table(reader.next_batch()).equals(whole.slice(1030, 5))


def test_row_offset_is_keyword_only_and_checked(written):
    with pytest.raises(TypeError, match="positional"):
        _korvel._read_sav(written, None, None, 5)
    with pytest.raises(OverflowError):
        _korvel._read_sav(written, row_offset=-1)
    with pytest.raises(TypeError):
        _korvel._read_sav(written, row_offset="3")
    with pytest.raises(OverflowError):
        _korvel._SavBatchReader(written).skip(-1)
    assert _korvel._read_sav.__text_signature__.startswith("(path, columns=None, n_rows=None, *, row_offset=0")


@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
def test_data_ending_before_the_case_count_fails_when_skipped_as_when_read(table, tmp_path, compression):
    path = tmp_path / "whole.sav"
    _korvel._write_sav(str(path), table, None, compression, None)
    data = path.read_bytes()
    # Cut the case data short (for zlib, the blocks are kept and the trailer says how many).
    cut = tmp_path / "cut.sav"
    cut.write_bytes(data[: len(data) * 2 // 3] if compression != "zlib" else data[:-1])
    errors = []
    for kwargs in ({}, {"row_offset": ROWS - 1}):
        with pytest.raises(OSError) as caught:
            _korvel._read_sav(str(cut), **kwargs)
        errors.append(str(caught.value))
    if compression == "zlib":
        assert errors[0] == errors[1]  # the trailer cannot be read: fails at open
    else:
        assert errors[0].startswith("truncated file")
        assert errors[1].startswith("truncated file")
        # The same point of failure: the rows decoded when the data ran out.
        assert errors[0] == errors[1]


@pytest.mark.skipif(not READABLE, reason=f"shared fixtures not found under {FIXTURES}")
@pytest.mark.parametrize("name", READABLE)
def test_real_files_from_an_offset(name):
    path = str(FIXTURES / name)
    try:
        whole = read(path)
    except OSError as e:
        pytest.skip(f"not readable as a whole: {e}")
    for offset in sorted({1, whole.num_rows // 2, max(whole.num_rows - 1, 0)}):
        got = read(path, row_offset=offset)
        assert got.equals(whole.slice(offset)), offset
        reader = _korvel._SavBatchReader(path, 7)
        assert reader.skip(offset) == min(offset, whole.num_rows)
        batch = reader.next_batch()
        if offset < whole.num_rows:
            assert pa.table(batch).equals(whole.slice(offset, 7)), offset


# ----- the package ----------------------------------------------------------------------


def _arrow(frame):
    if isinstance(frame, pa.Table):
        return frame
    if hasattr(frame, "to_arrow"):
        return frame.to_arrow()
    return pa.Table.from_pandas(frame, preserve_index=False)


@pytest.mark.parametrize("to", FRAME_KINDS)
def test_package_read_and_iterate_from_an_offset(written, to):
    frame, meta = korvel.read_sav(written, row_offset=1234, n_rows=500, to=to)
    assert _arrow(frame).column("i").to_pylist() == list(range(1234, 1734))
    assert meta.number_rows == ROWS
    batches = list(korvel.iter_sav(written, row_offset=4000, batch_size=300, to=to))
    assert [len(b) for b in batches] == [300, 300, 300, 100]
    assert sum((_arrow(b).column("i").to_pylist() for b in batches), []) == list(range(4000, ROWS))


def test_package_scan_from_an_offset_across_files(written, whole):
    pl = pytest.importorskip("polars")
    lf = korvel.scan_sav([written, written], row_offset=ROWS + 10)
    got = lf.select("i", "long").collect()
    assert got["i"].to_list() == list(map(float, range(10, ROWS)))
    assert got["long"].to_list() == whole.column("long").to_pylist()[10:]
    assert korvel.scan_sav(written, row_offset=4990).head(3).collect()["i"].to_list() == [
        4990.0, 4991.0, 4992.0]
    assert korvel.scan_sav(written, row_offset=2 * ROWS).collect().height == 0
    assert isinstance(lf, pl.LazyFrame)


@pytest.mark.parametrize("call", [korvel.read_sav, korvel.iter_sav, korvel.scan_sav])
@pytest.mark.parametrize("bad, error", [(-1, ValueError), (1.5, TypeError), (True, TypeError)])
def test_package_refuses_bad_offsets_at_the_call(written, call, bad, error):
    with pytest.raises(error, match="row_offset"):
        call(written, row_offset=bad)


@pytest.mark.parametrize("target", ["out.parquet", "out.zsav"])
def test_convert_row_offset(written, whole, tmp_path, target):
    out = tmp_path / target
    proc = run(["korvel", "convert", written, str(out), "--row-offset", "4700", "--batch-size", "128"])
    assert proc.returncode == 0, proc.stderr
    if target.endswith(".parquet"):
        import pyarrow.parquet as pq

        got = pq.read_table(out)
    else:
        got = read(str(out))
    assert got.column("i").to_pylist() == list(map(float, range(4700, ROWS)))
    assert got.column("long").to_pylist() == whole.column("long").to_pylist()[4700:]
    # And from a Parquet file: its rows are sliced.
    back = tmp_path / "back.sav"
    if target.endswith(".parquet"):
        proc = run(["korvel", "convert", str(out), str(back), "--row-offset", "250"])
        assert proc.returncode == 0, proc.stderr
        assert read(str(back)).column("i").to_pylist() == list(map(float, range(4950, ROWS)))


def test_convert_row_offset_of_a_file_without_a_case_count(written, whole, tmp_path):
    """A header may leave the case count at -1: the data end where they end."""
    data = bytearray(open(written, "rb").read())
    data[80:84] = (-1).to_bytes(4, "little", signed=True)
    unknown = tmp_path / "unknown.sav"
    unknown.write_bytes(bytes(data))
    assert korvel.read_sav_meta(unknown).number_rows is None
    out = tmp_path / "out.arrow"
    proc = run(["korvel", "convert", str(unknown), str(out), "--row-offset", "4990"])
    assert proc.returncode == 0, proc.stderr
    got = pa.ipc.open_file(out).read_all()
    assert got.column("i").to_pylist() == list(map(float, range(4990, ROWS)))
