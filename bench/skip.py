"""Skip benchmark: the cost of starting a read at a row (`row_offset`) against reading the rows
before it, for each compression, with pyreadstat's row_offset in the same run.

For a survey-like file (bench/survey.py) of --rows rows in each compression, best of --repeat:
- open: `_read_sav(path, n_rows=1)`, the fixed cost of opening the file;
- read: `_read_sav(path, n_rows=half)`, the first half of the rows built into columns;
- skip: `_read_sav(path, row_offset=half, n_rows=1)`, passing over the same rows;
- skip/read = (skip - open) / (read - open): what passing over a row costs against reading it
  (the target is at most 0.3);
- pyreadstat: `read_sav(path, row_offset=half, row_limit=1)`, its own skip, for comparison.

    python3 bench/skip.py [--rows N] [--repeat K]
"""
import argparse
import sys
import time
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"
COMPRESSIONS = {"uncompressed": "sav", "bytecode": "sav", "zlib": "zsav"}


def generate(rows: int) -> dict:
    import _korvel
    import pyarrow as pa

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from survey import survey_frame

    DATA.mkdir(exist_ok=True)
    paths = {c: DATA / f"skip_{rows}_{c}.{ext}" for c, ext in COMPRESSIONS.items()}
    table = None
    for compression, path in paths.items():
        if path.exists():
            continue
        if table is None:
            frame, _ = survey_frame(rows)
            table = pa.Table.from_pandas(frame, preserve_index=False)
        _korvel._write_sav(str(path), table, None, compression)
    return paths


def best(repeat: int, call) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> None:
    import _korvel
    import pyreadstat

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=400_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    paths = generate(args.rows)
    half = args.rows // 2
    print(f"{args.rows:,} rows of 100 columns, offset {half:,}; best of {args.repeat}")
    print(f"{'compression':<13}{'open':>8}{'read':>9}{'skip':>9}{'skip/read':>11}{'pyreadstat':>12}")
    for compression, path in paths.items():
        p = str(path)
        t_open = best(args.repeat, lambda: _korvel._read_sav(p, n_rows=1))
        t_read = best(args.repeat, lambda: _korvel._read_sav(p, n_rows=half))
        t_skip = best(args.repeat, lambda: _korvel._read_sav(p, row_offset=half, n_rows=1))
        t_peer = best(max(1, args.repeat // 2),
                      lambda: pyreadstat.read_sav(p, row_offset=half, row_limit=1))
        ratio = (t_skip - t_open) / max(t_read - t_open, 1e-9)
        print(f"{compression:<13}{t_open:8.3f}s{t_read:8.3f}s{t_skip:8.3f}s{ratio:11.2f}"
              f"{t_peer:11.3f}s")


if __name__ == "__main__":
    main()
