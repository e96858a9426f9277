"""The smallest check of an installed wheel: the module imports, reads the sample, writes it in
each compression and reads back the same data and dictionary. Usage: wheel_smoke.py SAMPLE DIR"""

import os
import sys

import _korvel
import korvel


def main() -> None:
    sample, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    data, meta = _korvel._read_sav(sample)
    table = korvel.read_sav(sample, to="pyarrow")[0]
    for compression in ("uncompressed", "bytecode", "zlib"):
        path = os.path.join(folder, f"smoke-{compression}.sav")
        _korvel._write_sav(path, data, meta, compression)
        again, again_meta = korvel.read_sav(path, to="pyarrow")
        assert again.equals(table), compression
        assert again_meta.variable_labels == meta.variable_labels, compression
    print(f"korvel {korvel.__version__} from {os.path.dirname(_korvel.__file__)}: "
          f"{table.num_rows} rows by {table.num_columns} columns, written and read back")


if __name__ == "__main__":
    main()
