"""_write_sav refuses what it cannot write faithfully with a clear error, before any byte is
written, and reports the system's reason when the file cannot be written."""

import os
import struct

import pyarrow as pa
import pytest

import _korvel
from _korvel import SpssMetadata
from sav_fixtures import run_python
import _peers


def write(path, data, metadata=None, compression="bytecode", level=None):
    _korvel._write_sav(str(path), data, metadata, compression, level)


@pytest.fixture
def stale(tmp_path):
    """A file with contents, which a failed validation must leave as it was."""
    p = tmp_path / "out.sav"
    p.write_bytes(b"old contents")
    return p


# (table, metadata keywords, message) of writes the writer's validation refuses.
REFUSED = [
    (pa.table({"n": [1]}), {"variable_formats": {"n": "A10"}},
     "write error: variable 'n': string format 'A10' cannot be applied to a non-string column (Int64)"),
    (pa.table({"s": ["x"]}), {"variable_formats": {"s": "F8.2"}},
     "write error: variable 's': numeric/date format 'F8.2' cannot be applied to a string column"),
    (pa.table({"x": [1.0]}), {"variable_formats": {"x": "Q8"}},
     "write error: variable 'x': invalid format string 'Q8'"),
    (pa.table({"s": ["x"]}), {"variable_missing_values": {"s": {"type": "discrete", "values": [1]}}},
     "write error: variable 's': numeric missing values cannot be applied to a string variable"),
    (pa.table({"b": pa.array([b"\x00"], pa.binary())}), {},
     "write error: column 'b': Arrow type Binary has no SPSS form"),
    (pa.table({"l": pa.array([[1, 2]])}), {},
     "write error: column 'l': Arrow type List has no SPSS form"),
    (pa.table({"a b": [1.0]}), {}, "write error: column 'a b': a variable name cannot contain a space"),
    (pa.table({"1st": [1.0]}), {}, "write error: column '1st': a variable name must start with a letter"),
    (pa.table({"": [1.0]}), {}, "write error: column '': a variable name cannot be empty"),
    (pa.table({"_x": [1.0]}), {}, "write error: column '_x': a variable name must start with a letter"),
    (pa.table({"a-b": [1.0]}), {}, "write error: column 'a-b': a variable name cannot contain the character '-'"),
    (pa.table({"age": [1.0], "AGE": [2.0]}), {},
     "write error: column 'AGE': another column has the same name apart from case"),
    (pa.table({"x" * 65: [1.0]}), {},
     f"write error: column '{'x' * 65}': a variable name cannot be longer than 64 bytes"),
    # Characters SPSS does not take in a name, invisible ones among them.
    (pa.table({"a\u00a0b": [1.0]}), {},
     "write error: column 'a\u00a0b': a variable name cannot contain the character U+00A0"),
    (pa.table({"a\u200bb": [1.0]}), {},
     "write error: column 'a\u200bb': a variable name cannot contain the character U+200B"),
    (pa.table({"\u00e9t\u00e9\u2013x": [1.0]}), {},
     "write error: column '\u00e9t\u00e9\u2013x': a variable name cannot contain the character U+2013"),
    # Punctuation, even where Unicode identifiers take it: PSPP renames such a variable VAR001
    # and drops its metadata.
    (pa.table({"x\u00b7y": [1.0]}), {},
     "write error: column 'x\u00b7y': a variable name cannot contain the character U+00B7"),
    (pa.table({"x\u203fy": [1.0]}), {},
     "write error: column 'x\u203fy': a variable name cannot contain the character U+203F"),
    # The replacement characters PSPP renames, though they are symbols.
    (pa.table({"a\ufffd": [1.0]}), {},
     "write error: column 'a\ufffd': a variable name cannot contain the character U+FFFD"),
    (pa.table({"a\ufffc": [1.0]}), {},
     "write error: column 'a\ufffc': a variable name cannot contain the character U+FFFC"),
    # A number follows the first character, it does not begin a name.
    (pa.table({"\u00b2x": [1.0]}), {},
     "write error: column '\u00b2x': a variable name must start with a letter"),
    # Files every peer rejects or misreads.
    (pa.table({}), {},
     "write error: a file needs at least one column: SPSS and its peers refuse a file without variables"),
    (pa.table({"s": ["x"], "n": [1.0]}), {"weight_variable": "s"},
     "write error: variable 's': a weight must be numeric, not a string"),
    (pa.table({"n": [1.0]}), {"weight_variable": "w"},
     "write error: variable 'w': the weight is given, but no column has that name"),
    (pa.table({"n": [1.0]}), {"variable_roles": {"n": "target", "gone": "target"}},
     "write error: variable 'gone': a role is given, but no column has that name"),
    (pa.table({"n": [1.0]}), {"variable_attributes": {"gone": {"Note": ["x"]}}},
     "write error: variable 'gone': an attribute is given, but no column has that name"),
    (pa.table({"n": [1.0]}), {"variable_attributes": {"n": {"Note": ["two\nlines"]}}},
     "write error: variable 'n': a value of attribute 'Note' holds a line feed, which SPSS files cannot store"),
    (pa.table({"s": ["x"]}), {"variable_value_labels": {"s": {6: "six"}}},
     "write error: variable 's': value label 'six' has a numeric key, but the variable is a string"),
    (pa.table({"n": [1.0]}), {"variable_value_labels": {"n": {"a": "A"}}},
     "write error: variable 'n': value label 'A' has a text key, but the variable is numeric"),
    (pa.table({"s": ["x"]}), {"variable_formats": {"s": "AHEX5"}},
     "write error: variable 's': format 'AHEX5' must be twice the string's width (an even number)"),
] + [
    (pa.table({w: [1.0]}), {}, f"write error: column '{w}': a variable name cannot be the reserved word {w.upper()}")
    for w in ["ALL", "and", "By", "EQ", "GE", "GT", "LE", "LT", "NE", "NOT", "OR", "TO", "with"]
]


@pytest.mark.parametrize("table,keywords,message", REFUSED, ids=[r[2][13:60] for r in REFUSED])
def test_validation_errors_leave_the_previous_file(stale, table, keywords, message):
    meta = SpssMetadata(**keywords) if keywords else None
    before = meta.schema if meta else None
    with pytest.raises(OSError) as info:
        write(stale, table, meta)
    assert str(info.value) == message
    assert stale.read_bytes() == b"old contents"
    assert os.listdir(stale.parent) == ["out.sav"]
    if meta:
        assert meta.schema == before


# Names SPSS and PSPP write and read back: above ASCII, letters, marks and symbols begin a
# name, and numbers may follow.
PEER_NAMES = ["x.", "a.b", "über", "b" * 64, "q$1", "n#2", "at@3", "with_x", "Total", "名前",
              "größe", "ǅx", "ab\u0301c", "temp\u00b0", "x\u00b2", "a\u20ac", "a\u00bd",
              "\u00b0c", "\u20acuro", "\u0301a", "x\u0663", "\u2211n", "b\u2160"]


def test_names_the_peers_accept_are_written(tmp_path):
    path = tmp_path / "ok.sav"
    write(path, pa.table({n: [1.0] for n in PEER_NAMES}))
    batch, _ = _korvel._read_sav(str(path))
    assert pa.table(batch).column_names == PEER_NAMES
    header, _ = _peers.pspp_rows(path, tmp_path)
    assert header == PEER_NAMES
    assert list(_peers.pspp_variables(_peers.pspp_dictionary(path, tmp_path))) == PEER_NAMES
    assert list(_peers.pyreadstat_read(path)[0].columns) == PEER_NAMES
    assert _peers.ibm(path)["columns"] == PEER_NAMES


def test_a_pspp_file_whose_names_hold_symbols_and_numbers_is_rewritten(tmp_path):
    import subprocess
    import korvel
    _peers.need_tool("pspp")
    names = ["temp\u00b0", "x\u00b2", "a\u20ac", "a\u00bd"]
    source = tmp_path / "pspp.sav"
    syntax = tmp_path / "make.sps"
    syntax.write_text(f"DATA LIST LIST /{' '.join(names)} s (A3).\nBEGIN DATA\n1 2 3 4 abc\nEND DATA.\n"
                      f"VARIABLE LABELS temp\u00b0 'Grad'.\nSAVE OUTFILE='{source}'.\n", encoding="utf-8")
    done = subprocess.run(["pspp", "--syntax-encoding=UTF-8", str(syntax)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    frame, meta = korvel.read_sav(source)
    assert list(frame.columns) == names + ["s"]
    again = tmp_path / "again.sav"
    korvel.write_sav(frame, again, meta)
    frame2, meta2 = korvel.read_sav(again)
    assert frame2.equals(frame)
    assert meta2.variable_labels["temp\u00b0"] == "Grad"
    assert _peers.pspp_rows(again, tmp_path)[0] == names + ["s"]


def test_missing_values_of_the_wrong_kind_raise_value_error_before_the_stream(tmp_path):
    class Untouchable:
        def __arrow_c_stream__(self, requested_schema=None):
            raise AssertionError("the stream must not be read")

    meta = SpssMetadata(variable_formats={"v": "A8"},
                        variable_missing_values={"v": {"type": "discrete", "values": [1]}})
    with pytest.raises(ValueError, match="^variable 'v': numeric missing values cannot be applied to a string variable$"):
        write(tmp_path / "v.sav", Untouchable(), meta)
    assert not (tmp_path / "v.sav").exists()


@pytest.mark.parametrize("name", ["gzip", "Zlib", ""])
def test_unknown_compression(tmp_path, name):
    with pytest.raises(OSError) as info:
        write(tmp_path / "c.sav", pa.table({"a": [1.0]}), None, name)
    assert str(info.value) == f"unknown compression: \"{name}\". Expected 'uncompressed', 'bytecode', or 'zlib'"
    assert not (tmp_path / "c.sav").exists()


def test_argument_errors(tmp_path):
    t = pa.table({"a": [1.0]})
    p = str(tmp_path / "a.sav")
    with pytest.raises(AttributeError):
        _korvel._write_sav(p, object())
    with pytest.raises(TypeError, match="PyCapsule"):
        _korvel._write_sav(p, type("S", (), {"__arrow_c_stream__": lambda self, r=None: 42})())
    with pytest.raises(TypeError):
        _korvel._write_sav(p, t, compression=None)
    with pytest.raises(TypeError):
        _korvel._write_sav(p, t, metadata={"file_label": "x"})
    with pytest.raises(OverflowError):
        _korvel._write_sav(p, t, compression="zlib", compression_level=-1)
    with pytest.raises(OverflowError):
        _korvel._write_sav(p, t, compression="zlib", compression_level=2**32)
    with pytest.raises(TypeError):
        _korvel._write_sav(p)


def test_none_is_uncompressed_and_levels_above_nine_act_as_nine(tmp_path):
    meta = SpssMetadata()
    t = pa.table({"a": pa.array(range(100_000), pa.float64())})
    write(tmp_path / "none.sav", t, None, "none")
    assert struct.unpack_from("<i", (tmp_path / "none.sav").read_bytes(), 72)[0] == 0
    write(tmp_path / "l9.zsav", t, meta, "zlib", 9)
    write(tmp_path / "l12.zsav", t, meta, "zlib", 12)
    write(tmp_path / "l6.zsav", t, meta, "zlib", 6)
    write(tmp_path / "ldef.zsav", t, meta, "zlib", None)
    body = lambda n: (tmp_path / n).read_bytes()[176:]  # past the header's date and time
    assert body("l12.zsav") == body("l9.zsav")
    assert body("ldef.zsav") == body("l6.zsav")


def test_unwritable_places_raise_the_systems_reason(tmp_path):
    t = pa.table({"a": [1.0]})
    with pytest.raises(OSError, match=r"^I/O error: No such file or directory"):
        write(tmp_path / "missing" / "x.sav", t)
    with pytest.raises(OSError, match=r"^I/O error: Is a directory"):
        write(tmp_path, t)


def test_read_only_place_raises_the_systems_reason(tmp_path):
    if os.geteuid() == 0:
        # Permissions do not stop root; a read-only file system does.
        target = "/proc/korvel-writer-test.sav"
    else:
        ro = tmp_path / "ro"
        ro.mkdir()
        ro.chmod(0o500)
        target = str(ro / "x.sav")
    with pytest.raises(OSError, match=r"^I/O error: "):
        write(target, pa.table({"a": [1.0]}))


@pytest.mark.parametrize("compression", ["uncompressed", "bytecode", "zlib"])
def test_a_file_that_cannot_grow_fails_with_the_systems_reason(tmp_path, compression):
    code = f"""
import resource, signal, pyarrow as pa, _korvel
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
t = pa.table({{"a": pa.array(range(1_000_000), pa.float64()), "b": [str(i) for i in range(1_000_000)]}})
try:
    _korvel._write_sav({str(tmp_path / 'big.sav')!r}, t, compression={compression!r}, compression_level=0)
except OSError as e:
    print("OSError:", e)
print("still running")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "OSError: I/O error: File too large" in r.stdout
    assert r.stdout.strip().endswith("still running")


# ----- malformed arrays -----------------------------------------------------------------------


def from_buffers(type_, length, buffers, **kw):
    return pa.Array.from_buffers(type_, length, buffers, **kw)


def test_malformed_arrays_fail_with_a_clear_error(tmp_path):
    decreasing = from_buffers(pa.string(), 2, [None, pa.py_buffer(struct.pack("<3i", 0, 5, 2)),
                                               pa.py_buffer(b"hello")])
    view = struct.pack("<i4sii", 20, b"abcd", 3, 0)  # a view into data block 3, which is absent
    bad_view = from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view), pa.py_buffer(b"x" * 20)])
    indices = pa.array([0, 7], pa.int32())
    bad_dict = pa.DictionaryArray.from_arrays(indices, pa.array(["a", "b"]), safe=False)
    for name, array, message in [
        ("dec", decreasing, "offsets are not increasing"),
        ("view", bad_view, "view out of the bounds of its data buffer"),
        ("dict", bad_dict, "a dictionary index is not an integer inside its dictionary"),
    ]:
        path = tmp_path / f"{name}.sav"
        with pytest.raises(OSError, match=message):
            write(path, pa.table({name: array}))
        assert not path.exists()


def test_a_failing_producer_is_reported_and_nothing_is_written(tmp_path):
    schema = pa.schema([("a", pa.float64())])

    def batches():
        yield pa.record_batch([pa.array([1.0])], schema=schema)
        raise ValueError("the producer broke")

    class Broken:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.RecordBatchReader.from_batches(schema, batches()).__arrow_c_stream__()

    with pytest.raises(OSError, match="^error reading Arrow batch: .*the producer broke"):
        write(tmp_path / "p.sav", Broken())
    assert not (tmp_path / "p.sav").exists()


def test_a_path_with_a_nul_character_writes_nothing(tmp_path):
    # The part before the NUL names a writable place, which must not be created instead.
    target = tmp_path / "out.sav"
    with pytest.raises(ValueError) as err:
        _korvel._write_sav(str(target) + "\0.sav", pa.table({"x": [1.0]}))
    assert err.value.args == ("embedded null byte",)
    assert not target.exists()
