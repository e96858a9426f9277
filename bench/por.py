"""Portable-file benchmark: korvel against pyreadstat.read_por on a survey-like portable file
(80 labelled 1-5 answers, 10 normal measures, 5 dates, 5 short strings) that GNU PSPP exports
from the file pyreadstat writes.

Best of --repeat runs, each in a fresh process so that peak memory (ru_maxrss above the
process's baseline after imports) is that reader's alone: korvel's _read_sav and a polars
DataFrame over its Arrow data, pyreadstat's read_por to pandas, both timed inside the process.

    python3 bench/por.py [--rows N] [--repeat K]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"


def por_path(rows: int) -> Path:
    return DATA / f"survey_{rows}.por"


def generate(rows: int) -> None:
    import pyreadstat

    from survey import survey_frame

    DATA.mkdir(exist_ok=True)
    t = time.perf_counter()
    frame, labels = survey_frame(rows)
    with tempfile.TemporaryDirectory() as tmp:
        sav = Path(tmp) / "survey.sav"
        pyreadstat.write_sav(frame, str(sav), variable_value_labels=labels)
        syntax = Path(tmp) / "export.sps"
        syntax.write_text(f"GET FILE='{sav}'.\nEXPORT OUTFILE='{por_path(rows)}'.\n")
        subprocess.run(["pspp", "--no-output", str(syntax)], check=True)
    print(f"generated {por_path(rows).name} in {time.perf_counter() - t:.1f}s", file=sys.stderr)


CHILD = r"""
import json, resource, sys, time
which, path = sys.argv[1], sys.argv[2]
if which == "korvel":
    import _korvel, polars as pl
else:
    import pyreadstat
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if which == "korvel":
    data, meta = _korvel._read_sav(path)
    df = pl.DataFrame(data)
else:
    df, meta = pyreadstat.read_por(path)
seconds = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "peak_mb": (peak - base) / 1024, "shape": df.shape}))
"""


def measure(which: str, path: Path) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, which, str(path)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    path = por_path(args.rows)
    if not path.exists():
        # In a child, so that the frame built for the file stands in no measurement.
        subprocess.run([sys.executable, "-c", f"import por; por.generate({args.rows})"],
                       cwd=Path(__file__).resolve().parent, check=True)
    k = min((measure("korvel", path) for _ in range(args.repeat)), key=lambda r: r["seconds"])
    p = min((measure("pyreadstat", path) for _ in range(args.repeat)), key=lambda r: r["seconds"])
    assert tuple(k["shape"]) == tuple(p["shape"]), (k["shape"], p["shape"])
    size_mb = path.stat().st_size / 1e6
    print(f"{args.rows} rows x 100 columns; {path.name} {size_mb:.0f} MB; best of {args.repeat}")
    print(f"{'korvel s':>8} {'pyrs s':>7} {'pyrs/k':>6} {'k MB':>5} {'pyrs MB':>7}")
    print(f"{k['seconds']:8.3f} {p['seconds']:7.3f} {p['seconds'] / k['seconds']:6.1f} "
          f"{k['peak_mb']:5.0f} {p['peak_mb']:7.0f}")


if __name__ == "__main__":
    main()
