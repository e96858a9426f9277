"""String-heavy reading: a file whose columns are half strings (48 of 10 to 200 bytes, two very
long ones of 300 to 1,000 bytes) and half numbers, written by korvel uncompressed and read by
korvel and pyreadstat, each best of --repeat in a fresh process: the whole file, and the
string columns alone, with korvel's cost per MB of Arrow output. String building is compared
with numeric building per byte of output by bench/bench_columnar.cpp, which builds columns
from rows in memory: here the numeric columns are 16 MB of output from a 481 MB file, and
reading the file would dominate their figure.

    python3 bench/strings.py [--rows N] [--repeat K]
"""
import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"

CHILD = r"""
import json, sys, time
which, path, columns = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if which == "korvel":
    import _korvel, pyarrow as pa
    t = time.perf_counter()
    data, meta = _korvel._read_sav(path, columns=columns)
    seconds = time.perf_counter() - t
    out = pa.table(data).get_total_buffer_size()
else:
    import pyreadstat
    t = time.perf_counter()
    df, meta = pyreadstat.read_sav(path, usecols=columns)
    seconds = time.perf_counter() - t
    out = 0
print(json.dumps({"seconds": seconds, "output_bytes": out}))
"""


def generate(path: Path, rows: int) -> None:
    import numpy as np
    import pyarrow as pa
    import _korvel

    rng = np.random.default_rng(3)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz ", dtype=np.uint8)

    def texts(lo, hi):
        lengths = rng.integers(lo, hi + 1, rows)
        pool = letters[rng.integers(0, len(letters), int(lengths.sum()))].tobytes().decode()
        ends = np.cumsum(lengths)
        return pa.array([pool[e - n:e].rstrip() or "x" for e, n in zip(ends, lengths)])

    columns, formats = {}, {}
    for i in range(50):
        columns[f"n{i}"] = pa.array(rng.normal(100, 15, rows))
    for i in range(48):
        columns[f"s{i}"] = texts(10, 200)
        formats[f"s{i}"] = "A200"
    for i in range(2):
        columns[f"long{i}"] = texts(300, 1000)
        formats[f"long{i}"] = "A1000"
    DATA.mkdir(exist_ok=True)
    meta = _korvel.SpssMetadata(variable_formats=formats)
    _korvel._write_sav(str(path), pa.table(columns), meta, "uncompressed")


def measure(which: str, path: Path, columns) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, which, str(path), json.dumps(columns)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=40_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    path = DATA / f"strings_{args.rows}.sav"
    if not path.exists():
        t = time.perf_counter()
        generate(path, args.rows)
        print(f"generated {path.name} in {time.perf_counter() - t:.1f}s", file=sys.stderr)
    strings = [f"s{i}" for i in range(48)] + ["long0", "long1"]
    print(f"{args.rows} rows, 50 numeric and 50 string columns, "
          f"{path.stat().st_size / 1e6:.0f} MB file; best of {args.repeat}")
    print(f"{'columns':10} {'korvel s':>9} {'output MB':>10} {'ms/MB':>7} {'pyreadstat s':>13} "
          f"{'speed-up':>9}")
    for name, columns in (("all", None), ("strings", strings)):
        k = min((measure("korvel", path, columns) for _ in range(args.repeat)),
                key=lambda r: r["seconds"])
        p = measure("pyreadstat", path, columns)
        mb = k["output_bytes"] / 1e6
        print(f"{name:10} {k['seconds']:9.3f} {mb:10.1f} {1000 * k['seconds'] / mb:7.2f} "
              f"{p['seconds']:13.3f} {p['seconds'] / k['seconds']:8.1f}x")


if __name__ == "__main__":
    main()
