"""A script as a pyreadstat user writes it (read with the labels applied and user-missing values
as nulls, summarise, write back with the metadata, reopen with pyreadstat) gives pyreadstat's
numbers when korvel reads and writes."""

import json
import sys

import pytest

from pkg_helpers import SAMPLE, fixture, run

# The user's script: `reader` reads and writes; pyreadstat reopens what was written.
SCRIPT = """
import json, sys
import pandas as pd
import pyreadstat
{import_line}

source, written = sys.argv[1:3]
{read_line}

summary = {{"rows": len(df)}}
for name in df.columns:
    column = df[name]
    if isinstance(column.dtype, pd.CategoricalDtype) or pd.api.types.is_float_dtype(column):
        counts = column.astype(object).dropna().astype(str).value_counts()
        summary[name] = {{"counts": {{k: int(v) for k, v in sorted(counts.items())}}}}
    if pd.api.types.is_float_dtype(column):
        summary[name].update(n=int(column.count()), mean=column.mean(), min=column.min(), max=column.max())

{write_line}

back, back_meta = pyreadstat.read_sav(written)
summary["back"] = {{
    name: [None if pd.isna(v) else v for v in back[name].tolist()]
    for name in back.columns if pd.api.types.is_float_dtype(back[name])
}}
summary["back_labels"] = {{name: {{str(k): v for k, v in labels.items()}} for name, labels in back_meta.variable_value_labels.items()}}
print(json.dumps(summary, default=str))
"""

WITH = {
    "pyreadstat": dict(
        import_line="",
        read_line="df, meta = pyreadstat.read_sav(source, apply_value_formats=True)\n"
                  "plain, _ = pyreadstat.read_sav(source)",
        write_line="pyreadstat.write_sav(plain, written, column_labels=meta.column_names_to_labels, "
                   "variable_value_labels=meta.variable_value_labels, missing_ranges=meta.missing_ranges, "
                   "variable_measure=meta.variable_measure)",
    ),
    "korvel": dict(
        import_line="import korvel",
        read_line='df, meta = korvel.read_sav(source, to="pandas", apply_value_labels=True)',
        write_line="korvel.write_sav(df, written, meta)",
    ),
}

FILES = [None, "pyreadstat/sample.sav", "pyreadstat/sample_missing.sav", "pyreadstat/missing_test.sav",
         "haven/labelled-num-na.sav"]


def _summary(tool, path, tmp_path):
    script = tmp_path / f"script_with_{tool}.py"
    script.write_text(SCRIPT.format(**WITH[tool]))
    done = run([sys.executable, str(script), str(path), str(tmp_path / f"{tool}.sav")], cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", FILES, ids=lambda n: n or "sample")
def test_a_pyreadstat_users_script_gives_pyreadstats_numbers(name, tmp_path):
    path = SAMPLE if name is None else fixture(name)
    ours, theirs = _summary("korvel", path, tmp_path), _summary("pyreadstat", path, tmp_path)
    assert ours["rows"] == theirs["rows"]
    assert ours.keys() == theirs.keys(), "the same columns are summarised"
    compared = 0
    for column, expected in theirs.items():
        if column in ("rows", "back", "back_labels"):
            continue
        # The same values, labelled or not, counted as the text each tool shows.
        assert ours[column]["counts"] == expected["counts"], column
        if "mean" in expected and "mean" in ours[column]:
            for key in ("n", "mean", "min", "max"):
                assert ours[column][key] == pytest.approx(expected[key], nan_ok=True), (column, key)
        compared += 1
    assert compared >= 1
    # Reopened with pyreadstat, what korvel wrote holds the numbers of what pyreadstat wrote.
    assert ours["back"].keys() == theirs["back"].keys()
    for column, values in theirs["back"].items():
        assert ours["back"][column] == pytest.approx(values, nan_ok=True), column
    assert ours["back_labels"] == theirs["back_labels"]
