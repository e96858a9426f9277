"""Encrypted writes: GNU PSPP decrypts what korvel encrypts to the same data, in every
compression, and the bytes under the encryption are exactly those of an unencrypted write."""

import shutil
import subprocess

import polars as pl
import pyarrow as pa
import pytest

import _korvel
import korvel
from pkg_helpers import korvel_cli

COMPRESSIONS = ["uncompressed", "bytecode", "zlib"]
PASSWORD = "s3cret!"
TABLE = pa.table({
    "id": list(range(3000)),
    "score": [i * 0.25 if i % 7 else None for i in range(3000)],
    "name": [f"respondent {i}" * (1 + i % 4) for i in range(3000)],
})
META = _korvel.SpssMetadata(variable_labels={"score": "The score"},
                            variable_value_labels={"id": {1: "first"}})


def write(path, compression, password=None):
    _korvel._write_sav(str(path), TABLE, META, compression, password=password)
    return path


def decrypt(path, password):
    """The plaintext under an encrypted file, from its key (AES-256 ECB) and PKCS #7 padding."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.cmac import CMAC

    constant = bytes.fromhex(
        "00 00 00 01 35 27 13 cc 53 a7 78 89 87 53 22 11 d6 5b 31 58 dc fe 2e 7e 94 da 2f 00 cc 15 71 80"
        "0a 6c 63 53 00 38 c3 38 ac 22 f3 63 62 0e ce 85 3f b8 07 4c 4e 2b 77 c7 21 f5 1a 80 1d 67 fb e1"
        "e1 83 07 d8 0d 00 00 01 00")
    assert len(constant) == 73
    mac = CMAC(algorithms.AES(password.encode()[:10].ljust(32, b"\0")))
    mac.update(constant)
    key = mac.finalize() * 2
    data = path.read_bytes()
    assert data[8:20] == b"ENCRYPTEDSAV"
    decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = decryptor.update(data[36:]) + decryptor.finalize()
    pad = plain[-1]
    assert 1 <= pad <= 16 and plain[-pad:] == bytes([pad]) * pad
    return plain[:-pad]


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_plaintext_is_an_unencrypted_write(tmp_path, compression):
    pytest.importorskip("cryptography")
    plain = write(tmp_path / "plain.sav", compression)
    encrypted = write(tmp_path / "encrypted.sav", compression, PASSWORD)
    ours = plain.read_bytes()
    theirs = decrypt(encrypted, PASSWORD)
    # The header's creation date and time may differ by the second between the two writes.
    assert len(theirs) == len(ours)
    assert theirs[:92] == ours[:92] and theirs[109:] == ours[109:]


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_pspp_decrypts_to_the_same_data(tmp_path, compression):
    if shutil.which("pspp-convert") is None:
        pytest.skip("GNU PSPP's pspp-convert is not installed on this machine (Debian package pspp)")
    encrypted = write(tmp_path / "encrypted.sav", compression, PASSWORD)
    out = tmp_path / "decrypted.sav"
    subprocess.run(["pspp-convert", "-p", PASSWORD, str(encrypted), str(out)], check=True, capture_output=True)
    frame, meta = korvel.read_sav(out)
    assert frame.equals(pl.DataFrame(TABLE))
    assert meta.variable_labels["score"] == "The score"
    assert meta.variable_value_labels == {"id": {1.0: "first"}}
    # And korvel reads it back through its own decryption.
    assert korvel.read_sav(encrypted, password=PASSWORD)[0].equals(frame)


def test_package_and_command_line(tmp_path):
    frame = pl.DataFrame(TABLE)
    target = tmp_path / "out.zsav"
    korvel.write_sav(frame, target, compression="zlib", password=PASSWORD)
    assert korvel.read_sav(target, password=PASSWORD)[0].equals(frame)
    with pytest.raises(OSError, match="needs its password"):
        korvel.read_sav(target)
    converted = tmp_path / "converted.sav"
    done = korvel_cli("convert", "--password", PASSWORD, "--target-password", "other", target, converted)
    assert done.returncode == 0, done.stderr
    assert korvel.read_sav(converted, password="other")[0].equals(frame)


@pytest.mark.parametrize("password", ["", "eleven byte"])
def test_password_length_is_checked_before_writing(tmp_path, password):
    target = tmp_path / "never.sav"
    with pytest.raises(ValueError, match=r"^a password of an encrypted file has 1 to 10 bytes"):
        korvel.write_sav(pl.DataFrame(TABLE), target, password=password)
    assert not target.exists()
