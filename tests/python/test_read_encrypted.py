"""Encrypted system files ("Encrypt file with password", SPSS 21 and later) read with their
password, against what GNU PSPP decrypts (pspp-convert -p)."""

import shutil
import subprocess

import polars as pl
import pytest

import _korvel
import korvel
import korvel.dask
from pkg_helpers import korvel_cli
from sav_fixtures import ENCRYPTED

PASSWORD = "pspp"
MISSING = "encrypted file: the file is encrypted and needs its password (password=...)"
WRONG = "encrypted file: the password does not match"


@pytest.fixture
def encrypted(fixtures_dir):
    return str(fixtures_dir / ENCRYPTED)


@pytest.fixture
def decrypted_by_pspp(encrypted, tmp_path):
    if shutil.which("pspp-convert") is None:
        pytest.skip("GNU PSPP's pspp-convert is not installed on this machine (Debian package pspp)")
    out = tmp_path / "plain.sav"
    subprocess.run(["pspp-convert", "-p", PASSWORD, encrypted, str(out)], check=True, capture_output=True)
    return str(out)


def comparable(meta):
    """The metadata fields a rewrite by PSPP keeps."""
    return {
        key: getattr(meta, key)
        for key in ("variable_names", "variable_labels", "variable_value_labels", "variable_formats",
                    "variable_missing_values", "weight_variable", "file_encoding")
    }


def test_reads_what_pspp_decrypts(encrypted, decrypted_by_pspp):
    ours, meta = korvel.read_sav(encrypted, password=PASSWORD)
    theirs, their_meta = korvel.read_sav(decrypted_by_pspp)
    assert ours.height == 17
    assert ours.equals(theirs)
    assert comparable(meta) == comparable(their_meta)


def test_every_read_function_takes_the_password(encrypted, decrypted_by_pspp):
    expected = korvel.read_sav(decrypted_by_pspp)[0]
    assert korvel.read_sav_meta(encrypted, password=PASSWORD).variable_names == expected.columns
    assert pl.concat(list(korvel.iter_sav(encrypted, batch_size=5, password=PASSWORD))).equals(expected)
    assert korvel.scan_sav(encrypted, password=PASSWORD).collect().equals(expected)
    assert korvel.scan_sav(encrypted, password=PASSWORD).select("v2").head(4).collect().equals(
        expected.select("v2").head(4))
    dask_frame = korvel.dask.read_sav(encrypted, password=PASSWORD).compute()
    assert dask_frame.reset_index(drop=True).equals(expected.to_pandas())
    reader = _korvel._SavBatchReader(encrypted, 3, password=PASSWORD.encode())
    assert reader.metadata().number_rows == 17


# The nibble sets of SPSS's encoded passwords, as the format describes them.
HIGH_A = {2: {2, 3, 6, 7}, 3: {0, 1, 4, 5}, 4: {8, 9, 12, 13}, 7: {8, 9, 12, 13},
          5: {10, 11, 14, 15}, 6: {10, 11, 14, 15}}
HIGH_B = {2: {1, 3, 9, 11}, 3: {0, 2, 8, 10}, 4: {4, 6, 12, 14}, 7: {4, 6, 12, 14},
          5: {5, 7, 13, 15}, 6: {5, 7, 13, 15}}
LOW_GROUPS = [(0, 3, 12, 15), (1, 2, 13, 14), (4, 7, 8, 11), (5, 6, 9, 10)]
LOW_A = [{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}]
LOW_B = [{0, 2, 8, 10}, {1, 3, 9, 11}, {4, 6, 12, 14}, {5, 7, 13, 15}]


def pair_byte(a, b):
    """The byte a pair of characters stands for, or None."""
    def low(table, nibble):
        return next(table[i] for i, group in enumerate(LOW_GROUPS) if nibble in group)

    high = HIGH_A[a >> 4] & HIGH_B[b >> 4]
    low_bits = low(LOW_A, a & 15) & low(LOW_B, b & 15)
    return (high.pop() << 4 | low_bits.pop()) if len(high) == 1 and len(low_bits) == 1 else None


def encode_password(plain):
    """An encoded form of a password: for each byte the first printable pair standing for it."""
    printable = range(33, 127)
    return "".join(
        next(chr(a) + chr(b) for a in printable for b in printable if pair_byte(a, b) == byte)
        for byte in plain.encode()
    )


def test_encoded_password_is_accepted(encrypted, decrypted_by_pspp):
    assert pair_byte(ord("-"), ord("|")) == ord("b")  # the format's own example
    encoded = encode_password(PASSWORD)
    assert encoded != PASSWORD and len(encoded) == 2 * len(PASSWORD)
    assert korvel.read_sav(encrypted, password=encoded)[0].equals(korvel.read_sav(decrypted_by_pspp)[0])


@pytest.mark.parametrize("password, message", [(None, MISSING), ("wrong", WRONG), ("PSPP", WRONG), ("", WRONG)])
def test_missing_and_wrong_passwords(encrypted, password, message):
    for call in (_korvel._read_sav, _korvel._read_sav_meta, _korvel._SavBatchReader):
        with pytest.raises(OSError) as err:
            call(encrypted, password=password)
        assert err.value.args == (message,)
    with pytest.raises(OSError, match=message.split(": ")[1].replace("(", r"\(").replace(")", r"\)")):
        korvel.read_sav(encrypted, password=password)


def test_password_must_be_text_or_bytes(encrypted):
    with pytest.raises(TypeError, match="argument 'password': expected str or bytes, got int"):
        _korvel._read_sav(encrypted, password=1234)
    with pytest.raises(TypeError, match="positional"):
        _korvel._read_sav(encrypted, None, None, PASSWORD)


def test_a_password_for_a_plain_file_is_ignored(fixtures_dir):
    path = str(fixtures_dir / "pyreadstat/sample.sav")
    assert korvel.read_sav(path, password="anything")[0].equals(korvel.read_sav(path)[0])


def test_command_line(encrypted, decrypted_by_pspp, tmp_path):
    info = korvel_cli("info", "--password", PASSWORD, encrypted)
    assert info.returncode == 0, info.stderr
    assert "Columns:      5" in info.stdout
    # The command line names its own option where the Python API names its argument.
    in_option_terms = MISSING.replace("(password=...)", "(--password)")
    missing = korvel_cli("info", encrypted)
    assert missing.returncode == 2
    assert missing.stderr == f"korvel: error: {encrypted}: {in_option_terms}\n"
    target = tmp_path / "out.parquet"
    missing = korvel_cli("convert", encrypted, target)
    assert missing.returncode == 2
    assert missing.stderr == f"korvel: error: {encrypted} -> {target}: {encrypted}: {in_option_terms}\n"
    converted = korvel_cli("convert", "--password", PASSWORD, encrypted, target)
    assert converted.returncode == 0, converted.stderr
    assert pl.read_parquet(target).equals(korvel.read_sav(decrypted_by_pspp)[0])
