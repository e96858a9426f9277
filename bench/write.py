"""Writing benchmark: korvel (_write_sav from a pyarrow table) against pyreadstat.write_sav
(from pandas) on a survey-like frame (1,000,000 rows by 100 columns by default, like
bench/read.py's), uncompressed, bytecode and zlib. Each measurement runs in a fresh process
after the frame is built; peak memory is the resident set sampled every millisecond during the
write, above its level just before (ru_maxrss cannot tell the write from the frame's build). The floor is writing the korvel file's bytes to a new file from
a buffer already in memory, measured in the same run; zlib is also timed with the thread pool
held to one CPU (sched_setaffinity before the module starts its pool). Text columns are given
formats as wide as their longest value, the row layout pyreadstat writes (the writer's own
default is A255), so both sides write files of the same layout. The machine's load average is
printed: on a shared machine, figures taken under load are not comparable.

Also, for each compression, whole-process runs from outside: GNU PSPP (`GET FILE` of korvel's
uncompressed file, then `SAVE` in the compression) beside a Python process that reads the same
file with _korvel and writes it back. For zlib, the blocks of korvel's .zsav are deflated again
with zlib at level 6 on one thread, the way .zsav blocks were written before libdeflate and the
pool: "zlib path" is the bytecode write plus that deflate, against korvel's whole .zsav write.

    python3 bench/write.py [--rows N] [--repeat K] [--only uncompressed|bytecode|zlib]
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
COMPRESSIONS = {"uncompressed": {}, "bytecode": {"row_compress": True}, "zlib": {"compress": True}}
CHILD = r"""
import json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
which, path, rows, compression = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
if which == "korvel-1cpu":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
from survey import survey_frame
from write import COMPRESSIONS, string_formats

PAGE = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

class Peak(threading.Thread):
    # Samples the resident set every millisecond: ru_maxrss cannot tell the write's peak
    # from the frame's construction.
    def __init__(self):
        super().__init__(daemon=True)
        self.base, self.peak, self.stop = rss(), 0, False
    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss())
            time.sleep(0.001)
    def __enter__(self):
        self.start(); return self
    def __exit__(self, *a):
        self.stop = True; self.join(); self.peak = max(self.peak, rss())

if which != "floor":
    frame, labels = survey_frame(rows)
if which.startswith("korvel"):
    import _korvel, pyarrow as pa
    from _korvel import SpssMetadata
    data = pa.Table.from_pandas(frame, preserve_index=False)
    del frame
    meta = SpssMetadata(variable_value_labels=labels, variable_formats=string_formats(data))
elif which == "pyreadstat":
    import pyreadstat
else:
    blob = open(sys.argv[6], "rb").read()
# Every side writes a new file: truncating the last run's file inside the timing cost the
# floor alone 0.06 to 0.19 s for 200 MB.
if os.path.exists(path):
    os.unlink(path)
with Peak() as peak:
    t = time.perf_counter()
    if which.startswith("korvel"):
        _korvel._write_sav(path, data, meta, compression)
    elif which == "pyreadstat":
        pyreadstat.write_sav(frame, path, variable_value_labels=labels, **COMPRESSIONS[compression])
    else:  # the floor: the same bytes, from memory, to a new file
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        view = memoryview(blob)
        while view:
            view = view[os.write(fd, view[: 4 << 20]):]
        os.close(fd)
    elapsed = time.perf_counter() - t
print(json.dumps({"seconds": elapsed, "peak_mb": (peak.peak - peak.base) / 2**20,
                  "bytes": os.path.getsize(path)}))
"""


def string_formats(table):
    """Text columns as wide as their longest value, the layout pyreadstat writes."""
    import pyarrow.compute as pc

    return {name: f"A{max(1, pc.max(pc.binary_length(table.column(name))).as_py() or 1)}"
            for name in table.column_names if table.schema.field(name).type in ("string", "large_string")}


def measure(which, path, rows, compression, source=""):
    out = subprocess.run([sys.executable, "-c", CHILD, str(HERE), which, str(path), str(rows),
                          compression, str(source)], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def best(runs):
    return min(runs, key=lambda r: r["seconds"])


PSPP_SAVE = {"uncompressed": "/UNCOMPRESSED", "bytecode": "/COMPRESSED", "zlib": "/ZCOMPRESSED"}
WHOLE_KORVEL = ("import sys, _korvel; d, m = _korvel._read_sav(sys.argv[1]); "
                "_korvel._write_sav(sys.argv[2], d, m, sys.argv[3])")


def whole_process(argv):
    """Wall time of one process, from outside."""
    t = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True)
    seconds = time.perf_counter() - t
    if out.returncode != 0:
        raise RuntimeError(f"{argv} failed: {out.stdout}{out.stderr}")
    return {"seconds": seconds}


def zsav_blocks(path):
    """The compressed blocks of a .zsav, found through its zheader (the 24 bytes whose first
    field is their own offset and whose trailer fields end at the end of the file)."""
    data = Path(path).read_bytes()
    for at in range(176, len(data) - 24):
        own, trailer, length = struct.unpack_from("<qqq", data, at)
        if own == at and trailer + length == len(data):
            break
    else:
        raise ValueError(f"{path}: no zheader found")
    count = struct.unpack_from("<i", data, trailer + 20)[0]
    blocks = []
    for i in range(count):
        _, offset, _, size = struct.unpack_from("<qqii", data, trailer + 24 + 24 * i)
        blocks.append(data[offset:offset + size])
    return blocks


def zlib_deflate_one_thread(path):
    """Seconds and bytes for deflating the .zsav's blocks again with zlib, level 6."""
    raw = [zlib.decompress(b) for b in zsav_blocks(path)]
    t = time.perf_counter()
    size = sum(len(zlib.compress(b, 6)) for b in raw)
    return time.perf_counter() - t, size


def loaded_libdeflate():
    """The libdeflate the module loaded (a local build links the system's shared library),
    through ctypes, or None when it is linked in statically."""
    import ctypes

    import _korvel  # noqa: F401

    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "libdeflate" in path and ".so" in path:
                lib = ctypes.CDLL(path)
                lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
                lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
                lib.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
                lib.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
                lib.libdeflate_zlib_compress.restype = ctypes.c_size_t
                lib.libdeflate_zlib_compress.argtypes = [
                    ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
                lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
                return lib
    return None


def deflate_floor(path, level=6, threads=None):
    """Seconds to deflate the .zsav's blocks again with the module's own libdeflate at `level`,
    on `threads` threads (default: every CPU) taking blocks in turn, each with its own
    compressor: the least a .zsav write can take. None when libdeflate is linked statically."""
    import ctypes
    import threading

    lib = loaded_libdeflate()
    if lib is None:
        return None
    raw = [zlib.decompress(b) for b in zsav_blocks(path)]
    threads = threads or os.cpu_count()
    compressors = [lib.libdeflate_alloc_compressor(level) for _ in range(threads)]
    outputs = [ctypes.create_string_buffer(lib.libdeflate_zlib_compress_bound(compressors[0], len(b)))
               for b in raw]
    next_block = iter(range(len(raw)))
    lock = threading.Lock()

    def work(c):
        while True:
            with lock:
                i = next(next_block, None)
            if i is None:
                return
            # ctypes releases the interpreter lock during the call.
            lib.libdeflate_zlib_compress(c, raw[i], len(raw[i]), outputs[i], len(outputs[i]))

    workers = [threading.Thread(target=work, args=(c,)) for c in compressors]
    t = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    seconds = time.perf_counter() - t
    for c in compressors:
        lib.libdeflate_free_compressor(c)
    return seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=list(COMPRESSIONS),
                    help="one compression, without the whole-process runs")
    args = ap.parse_args()
    print(f"{args.rows} rows x 100 columns; best of {args.repeat} (pyreadstat: of 1); "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'compression':13} {'korvel s':>9} {'pyreadstat s':>13} {'speed-up':>9} "
          f"{'floor s':>8} {'/floor':>7} {'korvel MB':>10} {'pyreadstat MB':>14} {'file MB':>8}")
    with tempfile.TemporaryDirectory(dir=HERE) as tmp:
        source = Path(tmp) / "source.sav"  # korvel's uncompressed file, for the process runs
        results = {}
        for compression in [args.only] if args.only else COMPRESSIONS:
            ext = "zsav" if compression == "zlib" else "sav"
            ours = Path(tmp) / f"korvel.{ext}"
            k = best([measure("korvel", ours, args.rows, compression) for _ in range(args.repeat)])
            p = measure("pyreadstat", Path(tmp) / f"pyreadstat.{ext}", args.rows, compression)
            f = best([measure("floor", Path(tmp) / "floor.bin", args.rows, compression, ours)
                      for _ in range(args.repeat)])
            results[compression] = k
            print(f"{compression:13} {k['seconds']:9.3f} {p['seconds']:13.3f} "
                  f"{p['seconds'] / k['seconds']:8.1f}x {f['seconds']:8.3f} "
                  f"{k['seconds'] / f['seconds']:6.2f}x {k['peak_mb']:10.0f} {p['peak_mb']:14.0f} "
                  f"{k['bytes'] / 1e6:8.1f}")
            if compression == "uncompressed":
                shutil.copy(ours, source)
            if compression == "zlib":
                one = best([measure("korvel-1cpu", ours, args.rows, compression)
                            for _ in range(args.repeat)])
                floor = min(deflate_floor(ours) or float("nan") for _ in range(args.repeat))
                print(f"zlib level 6 against its deflate floor (libdeflate, level 6, "
                      f"{os.cpu_count()} threads): {floor:.3f} s; korvel {k['seconds']:.3f} s, "
                      f"{k['seconds'] / floor:.2f}x the floor")
                print(f"zlib level 6: one thread {one['seconds']:.3f} s, pool "
                      f"{k['seconds']:.3f} s, {one['seconds'] / k['seconds']:.2f}x with the pool "
                      f"({os.cpu_count()} CPUs)")
                if "bytecode" not in results:
                    continue
                z_seconds, z_bytes = zlib_deflate_one_thread(ours)
                old = results["bytecode"]["seconds"] + z_seconds
                print(f"zlib path (bytecode write {results['bytecode']['seconds']:.3f} s + zlib "
                      f"deflate of the blocks, one thread, {z_seconds:.3f} s): {old:.3f} s, "
                      f"{z_bytes / 1e6:.1f} MB; korvel .zsav {k['seconds']:.3f} s, "
                      f"{k['bytes'] / 1e6:.1f} MB: {old / k['seconds']:.2f}x faster")
        if args.only:
            return
        print(f"\nwhole processes, reading korvel's uncompressed file and writing it; best of "
              f"{args.repeat}")
        print(f"{'compression':13} {'pspp s':>7} {'korvel s':>9} {'pspp/korvel':>12}")
        for compression in COMPRESSIONS:
            ext = "zsav" if compression == "zlib" else "sav"
            out = Path(tmp) / f"process.{ext}"
            sps = Path(tmp) / "save.sps"
            sps.write_text(f"GET FILE='{source}'.\nSAVE OUTFILE='{out}' "
                           f"{PSPP_SAVE[compression]}.\n")
            try:
                pspp = best([whole_process(["pspp", "--no-output", str(sps)])
                             for _ in range(args.repeat)])["seconds"]
            except (RuntimeError, FileNotFoundError) as e:
                print(f"{compression}: {e}".strip(), file=sys.stderr)
                pspp = float("nan")
            ours = best([whole_process([sys.executable, "-c", WHOLE_KORVEL, str(source), str(out),
                                        compression]) for _ in range(args.repeat)])["seconds"]
            print(f"{compression:13} {pspp:7.3f} {ours:9.3f} {pspp / ours:11.1f}x")


if __name__ == "__main__":
    main()
