"""The smallest check of an installed wheel: the module imports, reads the sample, writes it in
each compression, plain and encrypted, and reads back the same data and dictionary; an encrypted
file refuses a wrong password. Usage: wheel_smoke.py SAMPLE DIR"""

import os
import sys

import _korvel
import korvel

PASSWORD = "smoke"


def main() -> None:
    sample, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    data, meta = _korvel._read_sav(sample)
    table = korvel.read_sav(sample, to="pyarrow")[0]
    for compression in ("uncompressed", "bytecode", "zlib"):
        for password in (None, PASSWORD):
            kind = f"{compression}{'-encrypted' if password else ''}"
            path = os.path.join(folder, f"smoke-{kind}.sav")
            _korvel._write_sav(path, data, meta, compression, password=password)
            again, again_meta = korvel.read_sav(path, to="pyarrow", password=password)
            assert again.equals(table), kind
            assert again_meta.variable_labels == meta.variable_labels, kind
    try:
        korvel.read_sav(os.path.join(folder, "smoke-zlib-encrypted.sav"), password="wrong")
    except OSError as e:
        assert "password does not match" in str(e), e
    else:
        raise AssertionError("an encrypted file read with a wrong password")
    print(f"korvel {korvel.__version__} from {os.path.dirname(_korvel.__file__)}: "
          f"{table.num_rows} rows by {table.num_columns} columns, written plain and encrypted "
          "in each compression and read back")


if __name__ == "__main__":
    main()
