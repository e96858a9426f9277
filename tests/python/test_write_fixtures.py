"""Every readable file of the shared fixtures, written back with its own metadata in each
compression: our reader gives the same data and metadata, IBM's I/O module, PSPP and pyreadstat
read the rewrite as they read the original, and writing what was read back gives the same
bytes again (the header's creation date and time aside)."""

import functools
import re

import pyarrow as pa
import pytest

import _korvel
import _peers
from conftest import FIXTURES, SANITIZED
from sav_fixtures import READABLE
from _write_util import COMPRESSIONS, COMPRESSION_IDS

# Fields that describe the file written rather than the data: they follow the write.
FILE_FIELDS = {"compression", "creation_time", "file_encoding", "file_format"}
CREATION = slice(92, 109)  # the header's creation date and time


def comparable(meta, widened=()):
    fields = {k: v for k, v in meta.schema.items() if k not in FILE_FIELDS}
    # A variable without a role is written with the role "input".
    fields["variable_roles"] = {n: meta.variable_roles.get(n, "input") for n in meta.variable_names}
    # A string too narrow for its values in UTF-8 (a file in another encoding) is widened.
    for key in ("variable_formats", "variable_storage_widths"):
        fields[key] = {n: v for n, v in fields[key].items() if n not in widened}
    return fields


def widened_strings(before, after):
    return {n for n in before.variable_names
            if before.variable_formats.get(n) != after.variable_formats.get(n)
            and before.variable_formats.get(n, "").startswith("A")}


def without_creation(path):
    data = bytearray(path.read_bytes())
    data[CREATION] = bytes(CREATION.stop - CREATION.start)
    return bytes(data)


@functools.lru_cache(maxsize=None)
def ibm_original(rel):
    """What IBM's module reads from a fixture, or None where it fails on the fixture itself."""
    try:
        return _peers.ibm(FIXTURES / rel)
    except AssertionError:
        return None


def missing(v):
    return v is None or v != v  # None, NaN, NaT


def same_values(ours, theirs):
    """Values of the rewrite against those of the original; where the original holds a text
    cut inside a character, our reader (and so the rewrite) has U+FFFD in its place."""
    assert len(ours) == len(theirs)
    for x, y in zip(ours, theirs):
        if missing(x) and missing(y):
            continue
        if isinstance(x, str) and isinstance(y, str):
            # PSPP shows the cut bytes of the original as "?"; our reader drops trailing spaces
            # of labels.
            x, y = x.replace("\ufffd", "").rstrip("? "), y.replace("\ufffd", "").rstrip("? ")
        assert x == y, (x, y)


def trimmed(value):
    """Texts without trailing spaces, as our reader gives labels."""
    if isinstance(value, dict):
        return {k: trimmed(v) for k, v in value.items()}
    return value.rstrip(" ") if isinstance(value, str) else value


def check_ibm(rel, rewrite, names, widened, written_formats):
    theirs, ours = ibm_original(rel), _peers.ibm(rewrite)
    assert ours["columns"] == names
    if theirs is None:  # pyspssio cannot decode hebrews.sav's own short names
        return
    for name, original in zip(names, theirs["columns"]):
        same_values(ours["values"][name], theirs["values"][original])
    renamed = dict(zip(theirs["columns"], names))
    for key in ("var_value_labels", "var_missing_values", "var_roles"):
        assert trimmed(ours[key]) == {renamed.get(n, n): v for n, v in trimmed(theirs[key]).items()}, key
    formats = {renamed[n]: written_formats[renamed[n]] if renamed[n] in widened else f
               for n, f in theirs["var_formats"].items()}
    assert ours["var_formats"] == formats


def check_pyreadstat(original, rewrite, names, widened, written_formats):
    try:
        theirs_df, theirs = _peers.pyreadstat_read(original, user_missing=True)
    except OverflowError:  # a date pyreadstat cannot give as a Python date: so in both
        with pytest.raises(OverflowError):
            _peers.pyreadstat_read(rewrite, user_missing=True)
        return
    ours_df, ours = _peers.pyreadstat_read(rewrite, user_missing=True)
    # Names as our reader gives them: pyreadstat does not lower-case the short names of a file
    # without long names, nor decode every file's names.
    assert list(ours_df.columns) == names
    renamed = dict(zip(theirs_df.columns, names))
    for name, original in zip(names, theirs_df.columns):
        same_values(ours_df[name].tolist(), theirs_df[original].tolist())
    assert ours.column_labels == theirs.column_labels
    for key in ("variable_value_labels", "missing_ranges"):
        assert getattr(ours, key) == {renamed.get(n, n): v for n, v in getattr(theirs, key).items()}
    formats = {renamed[n]: written_formats[renamed[n]] if renamed[n] in widened else f
               for n, f in theirs.original_variable_types.items()}
    assert ours.original_variable_types == formats


def check_pspp(original, rewrite, tmp_path, names, widened):
    header, rows = _peers.pspp_rows(rewrite, tmp_path)
    theirs_header, theirs_rows = _peers.pspp_rows(original, tmp_path, allow_warnings=True)
    assert header == names
    assert len(rows) == len(theirs_rows)
    for ours_row, theirs_row in zip(rows, theirs_rows):
        same_values(ours_row, theirs_row)
    # No warning about anything it drops; the variables table as for the original (formats of
    # widened strings aside).
    # IBM's module finds the members of a set in the second set record (subtype 19) by their
    # long names, PSPP there by short names: it warns, and takes the set from the first record.
    sets = _peers.pspp_dictionary(rewrite, tmp_path, "MRSETS /DISPLAY NAME=ALL.\n", strict=False)
    for warned in re.findall(r"mrset \$(\S+) has no variables", " ".join(" ".join(r) for r in sets).lower()):
        assert any(row[0].lower() == f"${warned}" and row[-1] for row in sets), warned
    ours = _peers.pspp_variables(_peers.pspp_dictionary(
        rewrite, tmp_path, "DISPLAY DICTIONARY.\n", allowed=[r"mrset \$\S+ has no variables"]))
    theirs = _peers.pspp_variables(_peers.pspp_dictionary(original, tmp_path, "DISPLAY DICTIONARY.\n",
                                                          strict=False))
    assert list(ours) == names
    for name, original in zip(names, theirs):
        if name in widened:
            continue
        same_values(ours[name][1:], theirs[original][1:])


@pytest.mark.parametrize("compression,level", COMPRESSIONS[:3], ids=COMPRESSION_IDS[:3])
@pytest.mark.parametrize("rel", READABLE)
def test_fixture_written_back_reads_the_same(fixtures_dir, tmp_path, rel, compression, level):
    batch, meta = _korvel._read_sav(str(fixtures_dir / rel))
    original = pa.table(batch)
    suffix = ".zsav" if compression == "zlib" else ".sav"
    out, again = tmp_path / f"copy{suffix}", tmp_path / f"again{suffix}"
    _korvel._write_sav(str(out), batch, meta, compression, level)
    back_batch, back_meta = _korvel._read_sav(str(out))
    back = pa.table(back_batch)
    assert back.schema == original.schema
    assert back.equals(original)
    widened = widened_strings(meta, back_meta)
    assert comparable(back_meta, widened) == comparable(meta, widened)
    assert back_meta.compression == compression
    # Idempotent: what was read back writes the same bytes.
    _korvel._write_sav(str(again), back_batch, back_meta, compression, level)
    assert without_creation(again) == without_creation(out)
    # The peers read the rewrite as they read the original.
    if SANITIZED:
        return  # see _peers
    formats = back_meta.variable_formats
    names = back_meta.variable_names
    check_pyreadstat(fixtures_dir / rel, out, names, widened, formats)
    check_pspp(fixtures_dir / rel, out, tmp_path, names, widened)
    check_ibm(rel, out, names, widened, formats)
