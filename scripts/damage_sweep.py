"""Damages the dictionary of real system files field by field and compares korvel's verdict on
each damaged copy with GNU PSPP's.

Every numeric field of the header and of the dictionary records (variable, value-label, document
and extension records; the record type words themselves) is set in turn to values that break
it: 0, -1, small and large widths, the extremes of 32 bits, one off the stored value. korvel
reads each copy whole in a worker process (under an address-space limit and a time limit), PSPP
converts it with pspp-convert. The closing figures count:

  crashes          the worker died (a signal, an abort) reading the copy
  hangs            the worker did not answer within the time limit
  unexpected       an exception other than OSError or MemoryError
  PSPP rejects,    a read that succeeded where PSPP refused the file, grouped by the field
  korvel reads       damaged and PSPP's reason
  both read,       both read the copy but disagree on its number of columns or rows
  disagree

    python scripts/damage_sweep.py [--fixtures DIR] [--max-variants N] [--seed S]
                                   [--save-seeds DIR] [FILE ...]

The tests run a small fixed sample of it (tests/python/test_damage_sweep.py).
"""

from __future__ import annotations

import argparse
import collections
import csv
import io
import json
import os
import random
import re
import select
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_FIXTURES = Path(os.environ.get("KORVEL_SHARED_DIR", ROOT.parent / "shared")) / "fixtures"
# Files that are damaged already or are no system file at all.
SKIPPED = {"CVE-2017-10791.sav", "CVE-2017-10792.sav", "hotel-encrypted.sav"}
READ_SECONDS = 20
ADDRESS_SPACE = 4 << 30


# ----- the fields of a dictionary --------------------------------------------------------------


@dataclass(frozen=True)
class Field:
    offset: int
    name: str  # "type 2 type code", "header ncases", ...
    kind: str = "i32"  # or "u8" (a value label's length byte) or "f64"


def dictionary_fields(data: bytes) -> list[Field]:
    """The numeric fields of the header and of every dictionary record, in file order."""
    layout = data[64:68]
    order = "<" if struct.unpack("<i", layout)[0] in (2, 3) else ">"

    def i32(at: int) -> int:
        return struct.unpack_from(order + "i", data, at)[0]

    fields = [Field(64, "header layout code"), Field(68, "header nominal case size"),
              Field(72, "header compression"), Field(76, "header weight index"),
              Field(80, "header ncases"), Field(84, "header bias", "f64")]
    at = 176
    while at + 4 <= len(data):
        record = i32(at)
        fields.append(Field(at, "record type word"))
        if record == 2:
            for k, what in enumerate(["type code", "label flag", "missing count", "print format",
                                      "write format"]):
                fields.append(Field(at + 4 + 4 * k, f"type 2 {what}"))
            has_label, n_missing = i32(at + 8), i32(at + 12)
            at += 32
            if has_label == 1:
                fields.append(Field(at, "type 2 label length"))
                at += 4 + (i32(at) + 3) // 4 * 4
            at += 8 * abs(n_missing)
        elif record == 3:
            fields.append(Field(at + 4, "type 3 label count"))
            count = i32(at + 4)
            at += 8
            for k in range(count):
                if k < 2:
                    fields.append(Field(at + 8, "type 3 label length", "u8"))
                at += 8 + (data[at + 8] // 8 + 1) * 8
        elif record == 4:
            fields += [Field(at + 4, "type 4 variable count"), Field(at + 8, "type 4 variable index")]
            at += 8 + 4 * i32(at + 4)
        elif record == 6:
            fields.append(Field(at + 4, "type 6 line count"))
            at += 8 + 80 * i32(at + 4)
        elif record == 7:
            subtype = i32(at + 4)
            fields += [Field(at + 4, "type 7 subtype"), Field(at + 8, f"type 7/{subtype} element size"),
                       Field(at + 12, f"type 7/{subtype} element count")]
            at += 16 + i32(at + 8) * i32(at + 12)
        elif record == 999:
            break
        else:
            raise ValueError(f"record type {record} at offset {at}: not a dictionary this sweep can walk")
    return fields


def damaged_values(original: int, kind: str) -> list[int | float]:
    if kind == "u8":
        candidates = [0, 1, 7, 8, 120, 121, 255]
    elif kind == "f64":
        return [0.0, -1.0, float("nan"), float("inf"), 1e300]
    else:
        candidates = [0, 1, -1, -2, -3, 2, 3, 4, 8, 255, 256, 0xFFFF, 0x40000000, 0x7FFFFFFF, -0x80000000,
                      original + 1, original - 1, original * 2]
    low, high = (0, 255) if kind == "u8" else (-0x80000000, 0x7FFFFFFF)
    return sorted({v for v in candidates if v != original and low <= v <= high})


@dataclass(frozen=True)
class Variant:
    source: str  # file name relative to the fixtures folder
    field: Field
    value: int | float

    @property
    def label(self) -> str:
        return f"{self.source} @{self.field.offset} {self.field.name} = {self.value}"


def variants_of(fixtures: Path, name: str) -> list[Variant]:
    data = (fixtures / name).read_bytes()
    out = []
    for field in dictionary_fields(data):
        if field.kind == "u8":
            original = data[field.offset]
        elif field.kind == "f64":
            original = None
        else:
            order = "<" if struct.unpack("<i", data[64:68])[0] in (2, 3) else ">"
            original = struct.unpack_from(order + "i", data, field.offset)[0]
        out += [Variant(name, field, v) for v in damaged_values(original, field.kind)]
    return out


def damaged_bytes(fixtures: Path, variant: Variant) -> bytes:
    data = bytearray((fixtures / variant.source).read_bytes())
    order = "<" if struct.unpack("<i", bytes(data[64:68]))[0] in (2, 3) else ">"
    f = variant.field
    if f.kind == "u8":
        data[f.offset] = int(variant.value)
    elif f.kind == "f64":
        struct.pack_into(order + "d", data, f.offset, variant.value)
    else:
        struct.pack_into(order + "i", data, f.offset, int(variant.value))
    return bytes(data)


def system_files(fixtures: Path) -> list[str]:
    return sorted(p.relative_to(fixtures).as_posix() for p in fixtures.glob("*/*")
                  if p.suffix in (".sav", ".zsav") and p.name not in SKIPPED)


# ----- korvel's verdict, in a worker that may die ------------------------------------------------

WORKER = f"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_SPACE}, {ADDRESS_SPACE}))
import _korvel
for line in sys.stdin:
    path = line.rstrip("\\n")
    try:
        data, meta = _korvel._read_sav(path)
        schema_rows = repr(data)  # _ArrowData(rows=R, cols=C)
        rows, cols = (int(x) for x in schema_rows[len("_ArrowData(rows="):-1].split(", cols="))
        verdict = {{"verdict": "read", "rows": rows, "cols": cols}}
    except (OSError, MemoryError) as e:
        verdict = {{"verdict": "error", "message": f"{{type(e).__name__}}: {{e}}"}}
    except BaseException as e:
        verdict = {{"verdict": "unexpected", "message": f"{{type(e).__name__}}: {{e}}"}}
    print(json.dumps(verdict), flush=True)
"""


class Worker:
    """A child interpreter reading one path per line; restarted after a crash or a hang."""

    def __init__(self, python: str = sys.executable):
        self.python = python
        self.proc: subprocess.Popen | None = None

    def _start(self) -> subprocess.Popen:
        if self.proc is None or self.proc.poll() is not None:
            self.proc = subprocess.Popen([self.python, "-c", WORKER], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return self.proc

    def read(self, path: str) -> dict:
        proc = self._start()
        proc.stdin.write(path + "\n")
        proc.stdin.flush()
        ready, _, _ = select.select([proc.stdout], [], [], READ_SECONDS)
        if not ready:
            self.close()
            return {"verdict": "hang"}
        line = proc.stdout.readline()
        if not line:
            code = proc.wait()
            self.proc = None
            return {"verdict": "crash", "message": f"exit status {code}"}
        return json.loads(line)

    def close(self) -> None:
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


# ----- PSPP's verdict ----------------------------------------------------------------------------


def pspp_verdict(path: str, workdir: str) -> dict:
    out = os.path.join(workdir, "pspp.csv")
    try:
        done = subprocess.run(["pspp-convert", path, out], capture_output=True, text=True, timeout=READ_SECONDS)
    except subprocess.TimeoutExpired:
        return {"verdict": "hang"}
    if done.returncode != 0:
        errors = [line for line in done.stderr.splitlines() if line.strip()]
        return {"verdict": "error", "message": errors[-1] if errors else f"exit status {done.returncode}"}
    with open(out, newline="", encoding="utf-8", errors="replace") as f:
        rows = list(csv.reader(f))
    return {"verdict": "read", "rows": len(rows) - 1 if rows else 0, "cols": len(rows[0]) if rows else 0}


def reason(message: str) -> str:
    """PSPP's message without the file name, offsets and numbers, to group the cases."""
    message = re.sub(r"^(`[^']*'( near offset 0x[0-9a-f]+)?|pspp-convert: \S+): ", "", message)
    return re.sub(r"-?\b(0x[0-9a-f]+|\d+(\.\d+)?(e[+-]?\d+)?)\b", "N", message)


# ----- the sweep ---------------------------------------------------------------------------------


@dataclass
class Outcome:
    variant: Variant
    korvel: dict
    pspp: dict

    @property
    def category(self) -> str:
        k, p = self.korvel["verdict"], self.pspp["verdict"]
        if k in ("crash", "hang", "unexpected"):
            return k
        if k == "read" and p == "error":
            return "PSPP rejects, korvel reads"
        if k == "read" and p == "read" and (k, self.korvel["cols"], self.korvel["rows"]) != (
                p, self.pspp["cols"], self.pspp["rows"]):
            return "both read, disagree"
        return "agree" if k == p or p == "hang" else "korvel rejects, PSPP reads"


def run(variants: list[Variant], fixtures: Path, python: str = sys.executable, progress=None) -> list[Outcome]:
    """The outcome of every variant; `progress(outcome, done, total)` after each."""
    worker = Worker(python)
    outcomes = []
    with tempfile.TemporaryDirectory(prefix="korvel-sweep-") as workdir:
        path = os.path.join(workdir, "variant.sav")
        try:
            for i, variant in enumerate(variants):
                with open(path, "wb") as f:
                    f.write(damaged_bytes(fixtures, variant))
                outcomes.append(Outcome(variant, worker.read(path), pspp_verdict(path, workdir)))
                if progress:
                    progress(outcomes[-1], i + 1, len(variants))
        finally:
            worker.close()
    return outcomes


def sample(variants: list[Variant], n: int | None, seed: int) -> list[Variant]:
    if n is None or n >= len(variants):
        return variants
    return random.Random(seed).sample(variants, n)


def summary(outcomes: list[Outcome]) -> str:
    counts = collections.Counter(o.category for o in outcomes)
    lines = [f"variants tried: {len(outcomes)}"]
    for category in ("crash", "hang", "unexpected", "PSPP rejects, korvel reads", "both read, disagree",
                     "korvel rejects, PSPP reads", "agree"):
        lines.append(f"  {category}: {counts.get(category, 0)}")
    groups = collections.Counter(
        (o.variant.field.name, reason(o.pspp.get("message", ""))) for o in outcomes
        if o.category == "PSPP rejects, korvel reads")
    if groups:
        lines.append("PSPP rejects, korvel reads, by field and PSPP's reason:")
        lines += [f"  {n:5d}  {field}: {why}" for (field, why), n in groups.most_common()]
    for o in outcomes:
        if o.category in ("crash", "hang", "unexpected", "both read, disagree"):
            lines.append(f"{o.category}: {o.variant.label}: korvel {o.korvel} PSPP {o.pspp}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", help="files under the fixtures folder (default: all)")
    parser.add_argument("--fixtures", type=Path, default=DEFAULT_FIXTURES)
    parser.add_argument("--max-variants", type=int, default=None, help="a random sample of this many")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--save-seeds", type=Path, help="write one copy per disagreeing field here")
    parser.add_argument("--json", type=Path, help="write every outcome here, one JSON line each")
    args = parser.parse_args(argv)
    variants = [v for name in (args.files or system_files(args.fixtures)) for v in variants_of(args.fixtures, name)]
    variants = sample(variants, args.max_variants, args.seed)

    log = args.json.open("w") if args.json else None

    def progress(o: Outcome, done: int, total: int) -> None:
        if log:
            log.write(json.dumps({"variant": o.variant.label, "category": o.category, "korvel": o.korvel,
                                  "pspp": o.pspp}) + "\n")
            log.flush()
        if done % 200 == 0 or done == total:
            print(f"{done}/{total}", file=sys.stderr, flush=True)

    outcomes = run(variants, args.fixtures, progress=progress)
    print(summary(outcomes))
    if args.save_seeds:
        args.save_seeds.mkdir(parents=True, exist_ok=True)
        seen = set()
        for o in outcomes:
            key = (o.category, o.variant.field.name)
            if o.category != "agree" and key not in seen:
                seen.add(key)
                name = re.sub(r"[^A-Za-z0-9]+", "-", f"damaged {o.variant.field.name} {o.variant.source}")
                (args.save_seeds / f"{name.strip('-')}.sav").write_bytes(damaged_bytes(args.fixtures, o.variant))
    bad = sum(o.category in ("crash", "hang", "unexpected") for o in outcomes)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
