"""Memory of `korvel convert` from a large Parquet file: the peak resident set of a child process
converting it to .arrow, .sav and .zsav, printed as ratios to the .arrow conversion (pyarrow
reading and writing batch by batch: the floor of a streaming conversion). Beside it, the same
.sav write from the Parquet file's batches collected first (`write_sav(reader)` without
streaming, as every conversion to .sav was written before writes streamed).

The file: survey-like columns (20 five-point items, 6 normal numbers, 2 dates, 4 short texts)
of `--rows` rows (4,000,000 by default), written in row groups of 250,000 rows so that making
it holds little memory.

    python3 bench/convert_memory.py [--rows N] [--keep DIR]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHILD = r"""
import json, resource, sys, time
source, target, how = sys.argv[1:4]
t = time.perf_counter()
if how == "convert":
    from korvel._convert import convert
    convert(source, target)
else:  # the batches collected, then written whole
    import pyarrow.parquet as pq, korvel
    korvel.write_sav(pq.read_table(source), target)
seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"]


def make_parquet(path, rows, group=250_000):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(7)
    writer = None
    for start in range(0, rows, group):
        n = min(group, rows - start)
        cols = {f"q{i}": rng.integers(1, 6, n).astype("float64") for i in range(20)}
        cols.update({f"x{i}": rng.normal(50, 10, n) for i in range(6)})
        for i in range(2):
            cols[f"d{i}"] = pa.array(rng.integers(10_000, 19_000, n).astype("int32"), pa.date32())
        for i in range(4):
            k = rng.integers(1, len(WORDS) + 1, n)
            cols[f"s{i}"] = pa.array([" ".join(WORDS[:j]) + f" {(start + r) % 97}" for r, j in enumerate(k)])
        table = pa.table(cols)
        if writer is None:
            writer = pq.ParquetWriter(path, table.schema)
        writer.write_table(table)
    writer.close()


def measure(source, target, how="convert"):
    out = subprocess.run([sys.executable, "-c", CHILD, str(source), str(target), how],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4_000_000)
    ap.add_argument("--keep", help="a folder to make the Parquet file in and keep it (made once)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=Path(__file__).resolve().parent) as tmp:
        folder = Path(args.keep or tmp)
        folder.mkdir(parents=True, exist_ok=True)
        source = folder / f"survey-{args.rows}.parquet"
        if not source.exists():
            t = time.perf_counter()
            make_parquet(source, args.rows)
            print(f"made {source.name} ({source.stat().st_size / 1e6:.0f} MB) in {time.perf_counter() - t:.0f} s")
        print(f"{args.rows} rows x 32 columns; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        print(f"{'conversion':28} {'peak MB':>8} {'/ .arrow':>9} {'seconds':>8} {'output MB':>10}")
        floor = None
        for label, name, how in [
            ("parquet -> .arrow", "out.arrow", "convert"),
            ("parquet -> .sav", "out.sav", "convert"),
            ("parquet -> .zsav", "out.zsav", "convert"),
            ("parquet -> .sav, collected", "whole.sav", "collect"),
        ]:
            target = Path(tmp) / name
            r = measure(source, target, how)
            floor = floor or r["peak_mb"]
            print(f"{label:28} {r['peak_mb']:8.0f} {r['peak_mb'] / floor:8.2f}x {r['seconds']:8.1f} "
                  f"{target.stat().st_size / 1e6:10.0f}")
            target.unlink()


if __name__ == "__main__":
    main()
