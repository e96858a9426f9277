"""The README's code blocks, as the README test runs them.

`python` blocks are Python and `sh` blocks shell commands; a block right after the line
`<!-- readme-test: skip ... -->` is not run (it sets up a machine). Blocks run in order, in
one namespace, in a scratch folder holding the sample at examples/data/survey.sav. When a block
reads the bucket of the S3 examples, they run against an S3 server on the loopback interface
that holds the sample there (readable without credentials), with AWS_ENDPOINT_URL pointing
s3fs at it, as a user points it at MinIO.
"""

import contextlib
import json
import re
import shutil
import sys

from conftest import ROOT
from pkg_helpers import SAMPLE, run

FENCE = re.compile(r"(?P<marker><!-- readme-test: skip[^>]*-->\n)?```(?P<lang>\w+)\n(?P<code>.*?)```", re.S)
SPSS_NAME = re.compile(r"[\w./-]+\.z?sav\b")
S3_EXAMPLES = "s3://korvel-examples/"

DRIVER = """
import json, subprocess, sys
for index, (lang, code) in enumerate(json.load(open(sys.argv[1]))):
    print(f"--- README block {index} ({lang})", flush=True)
    if lang == "python":
        exec(compile(code, f"README block {index}", "exec"), globals())
    else:
        subprocess.run(["bash", "-euo", "pipefail", "-c", code], check=True)
    sys.stdout.flush()
"""


def _writes_spss(code):
    return "write_sav(" in code or re.search(r"korvel convert \S+ \S+\.z?sav\b", code) is not None


def blocks():
    """[(lang, code, needs_writer)] of the README's runnable blocks, in order. A block needs
    the native writer when it writes an SPSS file or uses one that an earlier block wrote."""
    text = (ROOT / "README.md").read_text()
    written = set()
    found = []
    for match in FENCE.finditer(text):
        lang, code = match["lang"], match["code"]
        assert lang in ("python", "sh"), f"README block of unknown kind {lang!r}: say python or sh"
        if match["marker"]:
            continue
        names = set(SPSS_NAME.findall(code)) - {"examples/data/survey.sav"}
        writes = _writes_spss(code)
        found.append((lang, code, writes or bool(names & written)))
        if writes:
            written |= names
    return found


@contextlib.contextmanager
def _s3_examples():
    """The environment of blocks that read the S3 examples' bucket, while its server runs."""
    from object_store import REGION, S3Bucket, s3_server_on_loopback

    with s3_server_on_loopback() as endpoint_url:
        bucket = S3Bucket(endpoint_url, S3_EXAMPLES[len("s3://"):].rstrip("/"))
        bucket.put("survey.sav", SAMPLE.read_bytes(), public=True)
        yield {"AWS_ENDPOINT_URL": endpoint_url, "AWS_DEFAULT_REGION": REGION}


def run_blocks(selected, tmp_path):
    (tmp_path / "examples" / "data").mkdir(parents=True)
    shutil.copy(SAMPLE, tmp_path / "examples" / "data" / "survey.sav")
    (tmp_path / "blocks.json").write_text(json.dumps([[lang, code] for lang, code, _ in selected]))
    (tmp_path / "driver.py").write_text(DRIVER)
    with contextlib.ExitStack() as servers:
        env = servers.enter_context(_s3_examples()) if any(S3_EXAMPLES in code for _, code, _ in selected) else {}
        return run([sys.executable, "driver.py", "blocks.json"], cwd=tmp_path, env_extra=env, timeout=600)
