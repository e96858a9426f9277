"""What the peers read from a file: IBM's own I/O module (through pyspssio, in a child process,
since it may abort the process on a file it rejects), GNU PSPP (pspp-convert and a DISPLAY
DICTIONARY / DISPLAY ATTRIBUTES run) and pyreadstat. Each reader skips the calling test with a
message when its peer is not installed."""

import csv
import json
import re
import math
import shutil
import subprocess
import sys

import pytest

from conftest import SANITIZED

PEERS = ["ibm", "pspp", "pyreadstat"]

_IBM_CODE = r"""
import json, sys, warnings
warnings.simplefilter("ignore")
import pyspssio
df, m = pyspssio.read_sav(sys.argv[1], convert_datetimes=sys.argv[2] == "1")
def plain(v):
    if v is None or v != v:
        return None
    if hasattr(v, "isoformat"):
        return v.isoformat()
    if hasattr(v, "total_seconds"):
        return v.total_seconds()
    return v if isinstance(v, (str, int, float)) else str(v)
out = {k: m[k] for k in ("var_formats", "var_roles", "var_attributes", "var_missing_values",
                         "var_column_widths", "var_value_labels", "case_weight_var")}
out["columns"] = [str(c) for c in df.columns]
out["values"] = {str(c): [plain(v) for v in df[c].tolist()] for c in df.columns}
print(json.dumps(out, default=str))
"""


def _not_sanitized():
    # The sanitizer's runtime is preloaded into every child process: IBM's module aborts under
    # it, and the peers' own speed is not what that run checks.
    if SANITIZED:
        pytest.skip("peers are not run against the sanitized module")


def need_tool(tool):
    _not_sanitized()
    if shutil.which(tool) is None:
        pytest.skip(f"GNU PSPP's {tool} is not installed on this machine (Debian package pspp)")


def ibm(path, convert_datetimes=True):
    """{columns, values, var_formats, var_roles, var_attributes, ...} as IBM's module reads
    them; values are texts, floats, ISO texts for dates and seconds for durations (or, without
    `convert_datetimes`, the SPSS seconds the module gives)."""
    _not_sanitized()
    try:
        import pyspssio  # noqa: F401
    except ImportError:
        pytest.skip("pyspssio (IBM's I/O module) is not installed on this machine")
    r = subprocess.run([sys.executable, "-c", _IBM_CODE, str(path), "1" if convert_datetimes else "0"],
                       capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, f"IBM's module failed on {path}: {r.stderr[-2000:]}"
    return json.loads(r.stdout)


def pyreadstat_read(path, **options):
    pyreadstat = pytest.importorskip("pyreadstat", reason="pyreadstat is not installed")
    return pyreadstat.read_sav(str(path), **options)


def pspp_rows(path, tmp_path, allow_warnings=False):
    """The header and rows of pspp-convert's CSV; fails on any warning unless allowed (a file
    that does not name its encoding gets one)."""
    need_tool("pspp-convert")
    out = tmp_path / f"pspp-{path.stem}.csv"
    r = subprocess.run(["pspp-convert", str(path), str(out)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    if not allow_warnings:
        assert "warning" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr
    rows = list(csv.reader(out.open(encoding="utf-8")))
    return rows[0], rows[1:]


def pspp_dictionary(path, tmp_path, commands="DISPLAY DICTIONARY.\nDISPLAY ATTRIBUTES.\n",
                    strict=True, allowed=()):
    """PSPP's dictionary tables as CSV rows; fails on any warning or error it gives (when
    strict) but those lines that match a pattern of `allowed`."""
    need_tool("pspp")
    syntax = tmp_path / f"d-{path.stem}.sps"
    syntax.write_text(f'GET FILE="{path}".\n{commands}', encoding="utf-8")
    out = tmp_path / f"d-{path.stem}.csv"
    r = subprocess.run(["pspp", "-O", "format=csv", "-o", str(out), str(syntax)],
                       capture_output=True, text=True)
    text = out.read_text(encoding="utf-8") if out.exists() else ""
    assert r.returncode == 0, r.stdout + r.stderr + text
    said = (r.stdout + r.stderr + text).lower()
    if strict:
        said = "\n".join(line for line in said.splitlines() if not any(
            re.search(pattern, line) for pattern in allowed))
        assert "warning" not in said and "error" not in said, r.stdout + r.stderr + text
    return [row for row in csv.reader(text.splitlines()) if row]


def pspp_variables(rows):
    """The first row PSPP's variables table gives each variable, by name."""
    table = {}
    in_variables = False
    for row in rows:
        if row[0] == "Table: Variables":
            in_variables = True
        elif row[0].startswith("Table:"):
            in_variables = False
        elif in_variables and row[0] != "Name":
            table.setdefault(row[0], row)
    return table


def pspp_attributes(rows):
    """{variable: {attribute: [values]}} of PSPP's attributes table ("Name[2]" rows add)."""
    out = {}
    current = None
    in_table = False
    for row in rows:
        if row[0].startswith("Table:"):
            in_table = row[0] == "Table: Variable and Dataset Attributes"
            continue
        if not in_table or row[0] == "Variable and Name" or len(row) < 3:
            continue
        current = row[0] or current
        name = row[1].split("[")[0]
        out.setdefault(current, {}).setdefault(name, []).append(row[2])
    return out


def same_number(a, b):
    return (a is None and b is None) or (
        a is not None and b is not None and math.isclose(a, b, rel_tol=0, abs_tol=1e-9))
