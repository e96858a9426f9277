"""In-memory frames are written byte for byte as a build known to be right wrote them (the
digests in write_digests.json): every readable fixture with its own metadata in each compression,
and a survey frame of several zlib blocks from each frame library, bare and encrypted too."""

import json

import pytest

from sav_fixtures import READABLE
from write_snapshot import DIGESTS, SURVEY_CASES, digest, fixture_cases

RECORDED = json.loads(DIGESTS.read_text())


@pytest.mark.parametrize("case", fixture_cases(READABLE) + SURVEY_CASES)
def test_in_memory_writes_keep_their_bytes(case):
    if case.endswith(":encrypted"):
        pytest.importorskip("cryptography")
    assert digest(case) == RECORDED[case]
