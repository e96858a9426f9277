"""Damaged dictionaries of real files against GNU PSPP's verdict (a small fixed sample of
scripts/damage_sweep.py), and the damaged fields that korvel reads where PSPP refuses the file,
each a lenient read of a sound result."""

import math
import shutil
import struct
import sys

import pyarrow as pa
import pytest

import _korvel
from conftest import FIXTURES, ROOT, not_under_sanitizer

sys.path.insert(0, str(ROOT / "scripts"))
import damage_sweep  # noqa: E402

# Damage that korvel reads and PSPP refuses, by field and PSPP's reason: why the read is sound.
LENIENT = [
    # Only 1 announces a label; any other flag is a record without one, laid out exactly as one
    # with flag 0. (A flag damaged from 1 leaves the label's bytes to be read as the next record,
    # which fails there.)
    ("type 2 label flag", "Variable label indicator field is not"),
    # A numeric count of -1 is one discrete value, as its magnitude says; the record keeps its
    # length.
    ("type 2 missing count", "Numeric missing value indicator field is not"),
    # A string record's count is taken by its magnitude, whatever its sign: the record keeps its
    # length. (Such a record may be a numeric one whose type code was damaged into a width of up
    # to 8, a string needing no continuation: nothing in the structure tells the two apart.)
    ("type 2 missing count", "String missing value indicator field is not"),
    ("type 2 type code", "String missing value indicator field is not"),
    # A segment of a very long string whose own width changed but whose slots did not: the
    # segments are laid out by the very long string's width, as the writer laid them out.
    ("type 2 type code", "Very long string with width"),
    # A negative case count other than -1 is read as -1, "not recorded": the rows are the
    # whole rows the data hold.
    ("header ncases", "error reading input file"),
    # The zlib trailer's copy of the bias is not consulted; the header's bias decodes the data.
    ("header bias", "ZLIB trailer bias"),
]


def lenient(o):
    return any(o.variant.field.name == field and why in o.pspp["message"] for field, why in LENIENT)


def differs_soundly(o):
    """Both read but count differently, and korvel's counts are the undamaged file's: a case
    count of 0 is "not recorded" to korvel (some writers put 0 there) and no case to PSPP; an
    extension record damaged into a second very-long-string record is overridden by the later,
    genuine one, where PSPP leaves the segments unfolded."""
    data, _ = _korvel._read_sav(str(FIXTURES / o.variant.source))
    rows, cols = (int(x) for x in repr(data)[len("_ArrowData(rows="):-1].split(", cols="))
    return (o.korvel["rows"], o.korvel["cols"]) == (rows, cols) and (
        (o.variant.field.name == "header ncases" and o.variant.value == 0 and o.pspp["rows"] == 0)
        or o.variant.field.name.startswith("type 7"))


# The damage the issue reported, first; then a fixed sample of the whole sweep.
CHOSEN = [
    ("haven/iris.sav", 180, "type 2 type code", value) for value in (0x7FFFFFFF, 0xFFFF, 0x40000000, 256, -2, -1)
]
SAMPLE_FILES = ["haven/labelled-str.sav", "pyreadstat/sample.zsav", "savreaderwriter/spssio_test.sav"]
SAMPLE_SIZE = 60


def need_peers():
    if not FIXTURES.is_dir():
        pytest.skip(f"shared fixtures not found at {FIXTURES}")
    if shutil.which("pspp-convert") is None:
        pytest.skip("GNU PSPP's pspp-convert is not installed on this machine (Debian package pspp)")


def variants():
    chosen = []
    for source, offset, name, value in CHOSEN:
        chosen.append(damage_sweep.Variant(source, damage_sweep.Field(offset, name), value))
    pool = [v for name in SAMPLE_FILES for v in damage_sweep.variants_of(FIXTURES, name)]
    return chosen + damage_sweep.sample(pool, SAMPLE_SIZE, seed=22)


# The worker reads under an address-space limit, which the sanitizer's reservations exceed.
@not_under_sanitizer
def test_damaged_dictionaries_are_refused_or_read_soundly():
    need_peers()
    outcomes = damage_sweep.run(variants(), FIXTURES)
    assert len(outcomes) == len(CHOSEN) + SAMPLE_SIZE
    for o in outcomes:
        label = f"{o.variant.label}: korvel {o.korvel}, PSPP {o.pspp}"
        assert o.korvel["verdict"] in ("read", "error"), label
        if o.category == "PSPP rejects, korvel reads":
            assert lenient(o), label
        elif o.category == "both read, disagree":
            assert differs_soundly(o), label
    # The widths that read as numbers holding their neighbours' bytes are refused now.
    for o in outcomes[: len(CHOSEN)]:
        assert o.korvel["verdict"] == o.pspp["verdict"] == "error", o.variant.label
        assert "invalid variable record: type 2 record at offset 176: " in o.korvel["message"]


def test_the_sweep_walks_every_record_of_a_real_dictionary():
    need_peers()
    data = (FIXTURES / "savreaderwriter/spssio_test.sav").read_bytes()
    fields = damage_sweep.dictionary_fields(data)
    names = {f.name for f in fields}
    assert {"header ncases", "type 2 type code", "type 2 label length", "type 3 label count",
            "type 4 variable index", "record type word"} <= names
    assert any(n.startswith("type 7/") for n in names)
    # The last field is the termination record's type word.
    assert struct.unpack_from("<i", data, fields[-1].offset)[0] == 999


@pytest.mark.parametrize("compression", ["bytecode", "zlib"])
@pytest.mark.parametrize("bias", [math.nan, math.inf, -math.inf])
def test_a_compression_bias_that_is_no_number_is_refused(tmp_path, compression, bias):
    path = tmp_path / "data.sav"
    _korvel._write_sav(str(path), pa.table({"x": [1.0, 2.0]}), None, compression)
    data = bytearray(path.read_bytes())
    struct.pack_into("<d", data, 84, bias)
    path.write_bytes(bytes(data))
    with pytest.raises(OSError, match=r"compression bias \((nan|inf|-inf)\) is not a finite number"):
        _korvel._read_sav(str(path))


def test_an_uncompressed_file_needs_no_bias(tmp_path):
    path = tmp_path / "data.sav"
    _korvel._write_sav(str(path), pa.table({"x": [1.0, 2.0]}), None, "uncompressed")
    data = bytearray(path.read_bytes())
    struct.pack_into("<d", data, 84, math.nan)
    path.write_bytes(bytes(data))
    assert pa.table(_korvel._read_sav(str(path))[0])["x"].to_pylist() == [1.0, 2.0]
