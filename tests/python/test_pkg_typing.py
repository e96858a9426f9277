"""A user's type checker sees korvel as it is: mypy in strict mode, run as a user runs it over
a script of typical calls against the installed package and the native module's stub."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt)")

TYPICAL = '''
import io
from typing import assert_type
from collections.abc import Iterator

import _korvel
import korvel
import pandas as pd
import polars as pl
import pyarrow as pa

df, meta = korvel.read_sav("survey.sav", columns=["id"], n_rows=3)
assert_type(df, pl.DataFrame)
assert_type(meta, korvel.SpssMetadata)
assert_type(korvel.read_sav("survey.sav", to="pandas")[0], pd.DataFrame)
assert_type(korvel.read_sav("survey.sav", to="pyarrow", apply_value_labels=True)[0], pa.Table)
assert_type(korvel.read_sav("survey.sav", to="polars", user_missing_as_null=False)[0], pl.DataFrame)
assert_type(korvel.iter_sav("survey.sav"), Iterator[pl.DataFrame])
assert_type(korvel.iter_sav("survey.sav", batch_size=10, to="pandas"), Iterator[pd.DataFrame])
assert_type(korvel.iter_sav("survey.sav", to="pyarrow"), Iterator[pa.Table])
assert_type(korvel.scan_sav(["a.sav", "b.sav"], apply_value_labels=True), pl.LazyFrame)
assert_type(korvel.read_sav_meta("survey.sav"), korvel.SpssMetadata)
upload = b"$FL2..."
assert_type(korvel.read_sav(upload)[0], pl.DataFrame)
assert_type(korvel.read_sav(memoryview(upload), to="pandas")[0], pd.DataFrame)
assert_type(korvel.read_sav_meta(io.BytesIO(upload)), korvel.SpssMetadata)
with open("survey.sav", "rb") as file:
    assert_type(korvel.iter_sav(file, to="pyarrow"), Iterator[pa.Table])
s3 = {"anon": True}
assert_type(korvel.read_sav("s3://bucket/survey.sav", storage_options=s3)[0], pl.DataFrame)
assert_type(korvel.scan_sav(["s3://bucket/a.sav", upload], storage_options=s3), pl.LazyFrame)

edited = meta.update(
    variable_labels={"age": "Age"},
    variable_value_labels={"region": {1: "North", 2: "South"}},
    variable_missing_values={"age": {"type": "discrete", "values": [999]}},
    notes=["checked"],
)
edited = edited.with_variable_value_labels(meta.variable_value_labels)
korvel.write_sav(df, "out.zsav", edited, compression="zlib", level=6)
labels: dict[float | str, str] = edited.variable_value_labels["region"]
data, native_meta = _korvel._read_sav("survey.sav", ["id"], 3)
assert_type(native_meta, _korvel.SpssMetadata)
'''

MISTAKES = {
    'korvel.read_sav("survey.sav", to="polar")': 'No overload variant of "read_sav" matches',
    'korvel.iter_sav("survey.sav", to="numpy")': 'No overload variant of "iter_sav" matches',
    'korvel.SpssMetadata(variable_label={"a": "A"})': 'Unexpected keyword argument "variable_label"',
    'korvel.read_sav_meta("survey.sav").update(value_labels={})': 'Unexpected keyword argument "value_labels"',
    'x: pd.DataFrame = korvel.read_sav("survey.sav")[0]': 'Incompatible types in assignment',
    'korvel.read_sav(3.5)': 'No overload variant of "read_sav" matches',
}


def _mypy(tmp_path, name, code):
    script = tmp_path / name
    script.write_text(textwrap.dedent(code))
    # Run from an empty folder, so that mypy sees only what is installed, as a user's would.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )


def test_typical_calls_type_check_in_strict_mode(tmp_path):
    done = _mypy(tmp_path, "typical.py", TYPICAL)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mistakes_are_type_errors(tmp_path):
    header = "import korvel\nimport pandas as pd\n"
    code = header + "\n".join(MISTAKES) + "\n"
    done = _mypy(tmp_path, "mistakes.py", code)
    assert done.returncode == 1, done.stdout + done.stderr
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    for line_number, (call, message) in enumerate(MISTAKES.items(), start=header.count("\n") + 1):
        assert any(f"mistakes.py:{line_number}: error: {message}" in e for e in errors), (call, done.stdout)
