"""Portable (.por) files: read by content through every read function, against
pyreadstat.read_por and against GNU PSPP's own reading of the portable files it exports."""

import datetime as dt
import math
import shutil
import subprocess

import pandas as pd
import polars as pl
import pyreadstat
import pytest

import _korvel
import korvel
from pkg_helpers import korvel_cli
from sav_fixtures import READABLE

SAMPLE_POR = "pyreadstat/sample.por"


@pytest.fixture
def sample_por(fixtures_dir):
    return str(fixtures_dir / SAMPLE_POR)


def need_pspp():
    if shutil.which("pspp") is None or shutil.which("pspp-convert") is None:
        pytest.skip("GNU PSPP is not installed on this machine (Debian package pspp)")


def same_value(a, b):
    if a is None or b is None or (isinstance(a, float) and math.isnan(a)):
        return (a is None or (isinstance(a, float) and math.isnan(a))) == (
            b is None or (isinstance(b, float) and math.isnan(b)))
    if isinstance(a, float):
        return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)
    return a == b


def plain(value):
    """A pandas value as polars gives it: None for missing, datetimes and durations as Python's."""
    if value is None or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if isinstance(value, dt.time):
        # pyreadstat gives a TIME value as a time of day, korvel as a duration.
        return dt.timedelta(hours=value.hour, minutes=value.minute, seconds=value.second)
    return value


def test_sample_reads_as_pyreadstat_reads_it(sample_por):
    ours, meta = korvel.read_sav(sample_por)
    theirs, their_meta = pyreadstat.read_por(sample_por)
    assert ours.columns == their_meta.column_names
    for name in ours.columns:
        mine, others = ours[name].to_list(), [plain(v) for v in theirs[name].tolist()]
        assert all(same_value(a, b) for a, b in zip(mine, others)), (name, mine, others)
    assert meta.file_format == "por"
    assert list(meta.variable_labels.values()) == their_meta.column_labels
    assert meta.variable_value_labels == their_meta.variable_value_labels
    assert meta.variable_formats == their_meta.original_variable_types
    assert meta.notes == their_meta.notes
    assert meta.creation_time == their_meta.creation_time.strftime("%Y-%m-%d %H:%M:%S")
    assert meta.number_columns == len(their_meta.column_names)


def test_sample_dates_are_dates(sample_por):
    frame = korvel.read_sav(sample_por)[0]
    assert frame.schema["MYDATE"] == pl.Date
    assert frame.schema["DTIME"] == pl.Datetime("us")
    assert frame["MYDATE"].to_list()[:2] == [dt.date(2018, 5, 6), dt.date(1880, 5, 6)]


def test_every_read_function_opens_portable_files(sample_por, tmp_path):
    whole = korvel.read_sav(sample_por)[0]
    assert korvel.read_sav_meta(sample_por).variable_names == whole.columns
    assert pl.concat(list(korvel.iter_sav(sample_por, batch_size=2))).equals(whole)
    assert korvel.scan_sav(sample_por).select("MYNUM").head(3).collect().equals(whole.select("MYNUM").head(3))
    assert korvel.read_sav(sample_por, columns=["MYORD", "MYCHAR"], n_rows=2)[0].equals(
        whole.select("MYORD", "MYCHAR").head(2))
    reader = _korvel._SavBatchReader(sample_por, 10)
    assert reader.metadata().file_format == "por"
    # The name says nothing: a portable file is recognised by its content.
    renamed = tmp_path / "archive.sav"
    renamed.write_bytes(open(sample_por, "rb").read())
    assert korvel.read_sav(renamed)[0].equals(whole)


def export_with_pspp(source, tmp_path):
    """The portable file PSPP exports from `source`, and PSPP's own reading of it as a system
    file (pspp-convert)."""
    por = tmp_path / "exported.por"
    syntax = tmp_path / "export.sps"
    syntax.write_text(f"GET FILE='{source}'.\nEXPORT OUTFILE='{por}'.\n")
    subprocess.run(["pspp", "-O", "format=txt", str(syntax)], check=True, capture_output=True, cwd=tmp_path)
    back = tmp_path / "back.sav"
    read_back = subprocess.run(["pspp-convert", str(por), str(back)], capture_output=True)
    return str(por), str(back) if read_back.returncode == 0 else None


COMPARED = ("variable_names", "variable_labels", "variable_value_labels", "variable_missing_values",
            "variable_formats", "weight_variable", "notes", "arrow_data_types")

# Files whose texts have characters outside the portable character set (UTF-8 text, '#'):
# PSPP writes their bytes as they are and, reading them back, cuts each text at the first of
# them; pyreadstat and korvel keep them. PSPP does not read back some of its own exports
# (names with such characters: german, metadata_copy_test, spssio_test).
OUTSIDE_THE_CHARACTER_SET = ("pyreadstat/hebrews.sav", "pyreadstat/tegulu.sav", "haven/umlauts.sav",
                             "pyreadstat/mr_simple_alltypes.sav", "savreaderwriter/greetings.sav",
                             "savreaderwriter/german.sav", "savreaderwriter/metadata_copy_test.sav",
                             "savreaderwriter/spssio_test.sav")
EXPORTED = [n for n in READABLE if n not in OUTSIDE_THE_CHARACTER_SET]


@pytest.mark.parametrize("name", EXPORTED)
def test_portable_files_pspp_exports_read_as_pspp_reads_them(fixtures_dir, tmp_path, name):
    need_pspp()
    por, back = export_with_pspp(fixtures_dir / name, tmp_path)
    assert back is not None, "PSPP does not read back the portable file it exported"
    ours, meta = korvel.read_sav(por)
    theirs, their_meta = korvel.read_sav(back)
    for key in COMPARED:
        assert getattr(meta, key) == getattr(their_meta, key), key
    assert ours.schema == theirs.schema
    for column in ours.columns:
        assert columns_match(ours[column], theirs[column]), column


def columns_match(a, b):
    """Equal, numbers and times to the last bit or two of the base-30 text they went through."""
    if a.dtype == pl.String:
        return a.equals(b)
    if not a.is_null().equals(b.is_null()):
        return False
    x, y = a.to_physical().cast(pl.Float64), b.to_physical().cast(pl.Float64)
    return bool(((x - y).abs() <= 1e-12 * y.abs() + (1 if a.dtype.is_temporal() else 0)).all())


# pyreadstat fails on the dates of haven/datetime.sav (year 201416).
@pytest.mark.parametrize("name", [n for n in EXPORTED if n != "haven/datetime.sav"])
def test_portable_files_pspp_exports_read_as_pyreadstat_reads_them(fixtures_dir, tmp_path, name):
    need_pspp()
    por, _ = export_with_pspp(fixtures_dir / name, tmp_path)
    ours, meta = korvel.read_sav(por)
    theirs, their_meta = pyreadstat.read_por(por)
    assert ours.columns == their_meta.column_names
    assert [meta.variable_labels[n] for n in ours.columns] == their_meta.column_labels
    assert meta.variable_value_labels == their_meta.variable_value_labels
    for column in ours.columns:
        if ours[column].dtype.is_temporal():
            continue  # compared with PSPP above; pyreadstat converts by other rules
        # pyreadstat turns user-missing values into NaN; korvel keeps them, as PSPP does.
        pairs = [(a, plain(b)) for a, b in zip(ours[column].to_list(), theirs[column].tolist())]
        assert all(same_value(a, b) for a, b in pairs if b is not None), column


# Offsets in the sample: inside the version record, the variable records, the value labels,
# the documents, the cases, and just before the end mark 'Z' (at 1082).
@pytest.mark.parametrize("cut", [500, 600, 800, 900, 1000, 1060, 1082])
def test_truncated_portable_files_fail_clearly(sample_por, tmp_path, cut):
    path = tmp_path / "cut.por"
    path.write_bytes(open(sample_por, "rb").read()[:cut])
    with pytest.raises(OSError) as err:
        korvel.read_sav(path)
    assert "portable file: the file ends inside " in str(err.value)


def test_damaged_records_fail_clearly(sample_por, tmp_path):
    data = open(sample_por, "rb").read()
    path = tmp_path / "damaged.por"
    path.write_bytes(data.replace(b"71/6/MYCHAR", b"78G/6/MYCHAR"))  # a width of 256
    with pytest.raises(OSError, match=r"portable file: an invalid variable width at character \d+$"):
        korvel.read_sav(path)


def test_command_line_info_and_convert(sample_por, tmp_path):
    info = korvel_cli("info", sample_por)
    assert info.returncode == 0, info.stderr
    assert "  Format:       por\n" in info.stdout
    assert ("  Used:         windows-1252 (assumed: the file declares none)\n"
            "  Declared:     (none)\n") in info.stdout
    target = tmp_path / "sample.sav"
    done = korvel_cli("convert", sample_por, target)
    assert done.returncode == 0, done.stderr
    frame, meta = korvel.read_sav(target)
    assert frame.equals(korvel.read_sav(sample_por)[0])
    assert meta.variable_value_labels == korvel.read_sav_meta(sample_por).variable_value_labels
