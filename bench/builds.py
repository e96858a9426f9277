"""Builds benchmark: this interpreter's korvel module against another build's, for example the
manylinux2014 wheel (Zig's clang, vendored zlib, libdeflate and libcrypto) against the
development build (the system's gcc and libraries), each installed in its own environment.

The measurements are bench/read.py's (a whole-file read into a polars DataFrame, in each
compression, and an encrypted file) and bench/write.py's (a write of the survey-like frame from
pyarrow, in each compression, and encrypted), each in a fresh process. The builds take turns in
every round, so that a burst of load on a shared machine falls on both rather than on one; the
figure is the best of the rounds, and "other/this" the ratio of the bests.

    python3 bench/builds.py --python OTHER_PYTHON [--rows N] [--repeat K]
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import read
import write

HERE = Path(__file__).resolve().parent
PASSWORD = "bench"

ENCRYPT = r"""
import sys, _korvel
data, meta = _korvel._read_sav(sys.argv[1])
_korvel._write_sav(sys.argv[2], data, meta, "bytecode", password=sys.argv[3])
"""

READ_ENCRYPTED = r"""
import json, sys, time
import _korvel, polars as pl
t = time.perf_counter()
data, meta = _korvel._read_sav(sys.argv[1], password=sys.argv[2])
df = pl.DataFrame(data)
print(json.dumps({"seconds": time.perf_counter() - t, "shape": df.shape}))
"""

WRITE_ENCRYPTED = write.CHILD.replace(
    "_korvel._write_sav(path, data, meta, compression)",
    f"_korvel._write_sav(path, data, meta, compression, password={PASSWORD!r})")


def run(python, argv):
    out = subprocess.run([python, "-c", *argv], capture_output=True, text=True, cwd=HERE)
    if out.returncode != 0:
        raise RuntimeError(f"{python}: {out.stderr}")
    return json.loads(out.stdout)["seconds"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--python", required=True, help="the other build's interpreter")
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    pythons = [sys.executable, args.python]
    paths = read.data_paths(args.rows)
    if not all(p.exists() for p in paths.values()):
        subprocess.run([sys.executable, "-c", f"import read; read.generate({args.rows})"],
                       cwd=HERE, check=True)
    with tempfile.TemporaryDirectory(dir=HERE) as tmp:
        encrypted = Path(tmp) / "encrypted.sav"
        subprocess.run([sys.executable, "-c", ENCRYPT, str(paths["bytecode"]), str(encrypted),
                        PASSWORD], check=True)
        cases = {f"read {name}": ([read.CHILD, "korvel", str(path)]) for name, path in paths.items()}
        cases["read encrypted"] = [READ_ENCRYPTED, str(encrypted), PASSWORD]
        for compression in write.COMPRESSIONS:
            out = Path(tmp) / f"written.{'zsav' if compression == 'zlib' else 'sav'}"
            cases[f"write {compression}"] = [write.CHILD, str(HERE), "korvel", str(out),
                                             str(args.rows), compression, ""]
        cases["write encrypted"] = [WRITE_ENCRYPTED, str(HERE), "korvel", str(Path(tmp) / "e.sav"),
                                    str(args.rows), "bytecode", ""]
        print(f"{args.rows:,} rows x 100 columns; best of {args.repeat} rounds, the builds "
              "taking turns")
        print(f"{'case':18} {'this s':>8} {'other s':>8} {'other/this':>10}")
        for case, argv in cases.items():
            times = {python: [] for python in pythons}
            for i in range(args.repeat):
                for python in pythons if i % 2 == 0 else pythons[::-1]:
                    times[python].append(run(python, argv))
            this, other = (min(times[p]) for p in pythons)
            print(f"{case:18} {this:8.3f} {other:8.3f} {other / this:10.3f}", flush=True)
    print(f"this: {sys.executable}\nother: {args.python}")


if __name__ == "__main__":
    main()
