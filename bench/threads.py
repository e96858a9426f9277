"""Threads benchmark: how long another Python thread stalls while korvel reads or writes.

A ticker thread wakes every millisecond and records the longest gap between two of its wake-ups
while the main thread runs one call into the module: a whole-file read (`_read_sav`), a read in
batches (`_SavBatchReader`) and a zlib write (`_write_sav`) of a survey-like file (bench/survey.py)
sized so that each takes about a second. A call that holds the interpreter lock stalls the
ticker for its whole length; one that releases it during the native work stalls it for the
Python-side steps only. "idle" is the ticker's longest gap with the main thread asleep: the
machine's own noise.

Each measurement runs in a fresh process of the given interpreter, so the same run can compare
two builds, for example this checkout against an older one installed in another virtual
environment:

    python3 bench/threads.py [--rows N] [--repeat K] [--python OTHER_PYTHON ...]

Best (smallest longest gap) of --repeat runs for each call.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"

CHILD = r"""
import json, sys, threading, time
import _korvel
import pyarrow as pa

which, path, source = sys.argv[1], sys.argv[2], sys.argv[3]

def ticked(work):
    gaps = []
    stop = threading.Event()
    started = threading.Event()
    def tick():
        last = time.perf_counter()
        longest = 0.0
        started.set()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now
        gaps.append(longest)
    t = threading.Thread(target=tick)
    t.start()
    started.wait()
    time.sleep(0.05)
    begin = time.perf_counter()
    work()
    seconds = time.perf_counter() - begin
    stop.set()
    t.join()
    return seconds, gaps[0]

if which == "idle":
    seconds, gap = ticked(lambda: time.sleep(1.0))
elif which == "read":
    seconds, gap = ticked(lambda: _korvel._read_sav(path))
elif which == "batches":
    def batches():
        reader = _korvel._SavBatchReader(path, 100_000)
        while reader.next_batch() is not None:
            pass
    seconds, gap = ticked(batches)
elif which == "write":
    data, _ = _korvel._read_sav(source)
    table = pa.table(data)
    seconds, gap = ticked(lambda: _korvel._write_sav(path, table, compression="zlib"))
print(json.dumps({"seconds": seconds, "gap": gap}))
"""


def generate(rows: int) -> dict:
    """The files of the run: a bytecode .sav to read and a path to write a .zsav to."""
    import _korvel
    import pyarrow as pa

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from survey import survey_frame

    DATA.mkdir(exist_ok=True)
    source = DATA / f"threads_{rows}.sav"
    if not source.exists():
        frame, _ = survey_frame(rows)
        _korvel._write_sav(str(source), pa.Table.from_pandas(frame, preserve_index=False))
    return {"source": source, "written": DATA / f"threads_{rows}_out.zsav"}


def measure(python: str, which: str, paths: dict, repeat: int) -> dict:
    best = None
    for _ in range(repeat):
        target = paths["written"] if which == "write" else paths["source"]
        out = subprocess.run([python, "-c", CHILD, which, str(target), str(paths["source"])],
                             check=True, capture_output=True, text=True)
        result = json.loads(out.stdout)
        if best is None or result["gap"] < best["gap"]:
            best = result
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000,
                        help="rows of the survey-like file (default 1,000,000: about 1 s a call)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--python", action="append", default=[],
                        help="another interpreter to measure beside this one (repeatable)")
    args = parser.parse_args()
    paths = generate(args.rows)
    pythons = [sys.executable] + args.python
    size_mb = os.path.getsize(paths["source"]) / 1e6
    print(f"{args.rows:,} rows, {size_mb:.0f} MB bytecode .sav; best of {args.repeat}")
    print(f"{'call':<10}" + "".join(f"{'time':>9}{'longest gap':>14}   " for _ in pythons))
    for which in ("idle", "read", "batches", "write"):
        cells = []
        for python in pythons:
            r = measure(python, which, paths, args.repeat)
            cells.append(f"{r['seconds']:8.3f}s{r['gap'] * 1000:11.1f} ms   ")
        print(f"{which:<10}" + "".join(cells))
    for i, python in enumerate(pythons):
        print(f"column set {i + 1}: {python}")
    paths["written"].unlink(missing_ok=True)


if __name__ == "__main__":
    main()
