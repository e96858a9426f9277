"""Object stores on the loopback interface, started and stopped by the tests themselves.

Fixtures (conftest.py imports them, so every test module can ask for them):

- `s3`: an empty bucket of its own on an S3 API server (moto's server mode, one per test
  session, on a free port of 127.0.0.1), used through s3fs. Its interface:
      s3.storage_options   the storage_options that reach it (credentials, endpoint, timeouts)
      s3.url(key)          "s3://<bucket>/<key>"
      s3.put(key, data)    stores bytes under key (public=True: readable without credentials,
                           storage_options={"anon": True}); returns s3.url(key)
      s3.get(key)          the bytes stored under key (FileNotFoundError when there are none)
      s3.keys()            the keys in the bucket, sorted
  The server keeps whatever is written to it, by korvel or by the test, until the session ends;
  moto keeps buckets per process, so every bucket has a name of its own.
- `http_ranges`: an HTTP server (http.server in a thread, on a free port of 127.0.0.1) that
  serves bytes with byte ranges, as a static file host or an object store's HTTP gateway does:
      http_ranges.serve(name, data)   serves data at http_ranges.url(name); returns that URL
      http_ranges.storage_options     what fsspec's http needs for it (a bounded timeout)
      http_ranges.ranges(name)        the (start, end) ranges its GETs asked for, end exclusive,
                                      in order (a GET without Range counts as the whole file)
      http_ranges.bytes_sent(name)    the bytes sent for name's GETs
  so that a test can show a file was read in ranges, and how much of it.

`s3_server_on_loopback()` runs such a server for a block of code (the README's examples use it).
Both need their packages (moto[server] and s3fs; fsspec with aiohttp for http): without them
the fixtures skip. Every request to them is bounded by timeouts, so a fault fails a test
instead of hanging it.
"""

from __future__ import annotations

import contextlib
import re
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

# Seconds that one request to the servers may take before the client gives up.
TIMEOUT = 30
# The region of the buckets (us-east-1 takes no location constraint, which s3fs always sends).
REGION = "eu-west-1"


# ----- S3 ------------------------------------------------------------------------------------

class S3Bucket:
    """One bucket of the loopback S3 server; see the module's docstring."""

    def __init__(self, endpoint_url: str, bucket: str) -> None:
        self.endpoint_url = endpoint_url
        self.bucket = bucket
        self.storage_options = {
            "key": "testing",
            "secret": "testing",
            "client_kwargs": {"endpoint_url": endpoint_url, "region_name": REGION},
            "config_kwargs": {
                "connect_timeout": 5, "read_timeout": TIMEOUT, "retries": {"max_attempts": 2},
            },
        }
        import s3fs

        # An instance of its own: it sees what other clients (korvel's) wrote, uncached.
        self.fs = s3fs.S3FileSystem(skip_instance_cache=True, use_listings_cache=False, **self.storage_options)
        # moto keeps its buckets per process, whichever of its servers made them.
        with contextlib.suppress(FileExistsError):
            self.fs.mkdir(bucket, region_name=REGION)

    def url(self, key: str) -> str:
        return f"s3://{self.bucket}/{key}"

    def put(self, key: str, data: bytes, *, public: bool = False) -> str:
        self.fs.pipe(f"{self.bucket}/{key}", data, **({"ACL": "public-read"} if public else {}))
        return self.url(key)

    def get(self, key: str) -> bytes:
        return self.fs.cat(f"{self.bucket}/{key}")

    def keys(self) -> list[str]:
        prefix = f"{self.bucket}/"
        return sorted(path[len(prefix):] for path in self.fs.find(self.bucket))


@contextlib.contextmanager
def s3_server_on_loopback():
    """A moto S3 server on a free port of 127.0.0.1 while the block runs; yields its endpoint
    URL. Skips the test without moto[server] and s3fs."""
    pytest.importorskip("s3fs", reason="s3fs is not installed (requirements-dev.txt)")
    moto_server = pytest.importorskip("moto.server", reason="moto[server] is not installed (requirements-dev.txt)")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    try:
        yield f"http://{host}:{port}"
    finally:
        server.stop()


@pytest.fixture(scope="session")
def s3_server():
    """The endpoint URL of a moto S3 server on 127.0.0.1, for the whole session."""
    with s3_server_on_loopback() as endpoint_url:
        yield endpoint_url


@pytest.fixture
def s3(s3_server):
    """An empty bucket of its own on the session's S3 server."""
    return S3Bucket(s3_server, f"korvel-{uuid.uuid4().hex[:12]}")


# ----- HTTP with byte ranges -----------------------------------------------------------------

_RANGE = re.compile(r"bytes=(\d*)-(\d*)$")


class RangeServer:
    """Files served over HTTP with byte ranges; see the module's docstring."""

    def __init__(self, base_url: str) -> None:
        import aiohttp

        self.base_url = base_url
        self.storage_options = {"client_kwargs": {"timeout": aiohttp.ClientTimeout(total=TIMEOUT)}}
        self._files: dict[str, bytes] = {}
        self._ranges: dict[str, list[tuple[int, int]]] = {}
        self._lock = threading.Lock()

    def serve(self, name: str, data: bytes) -> str:
        with self._lock:
            self._files[name] = bytes(data)
            self._ranges[name] = []
        return self.url(name)

    def url(self, name: str) -> str:
        return f"{self.base_url}/{name}"

    def ranges(self, name: str) -> list[tuple[int, int]]:
        with self._lock:
            return list(self._ranges.get(name, []))

    def bytes_sent(self, name: str) -> int:
        return sum(end - start for start, end in self.ranges(name))

    def clear(self) -> None:
        with self._lock:
            self._files.clear()
            self._ranges.clear()

    # For the handler.
    def file(self, name: str) -> bytes | None:
        with self._lock:
            return self._files.get(name)

    def record(self, name: str, start: int, end: int) -> None:
        with self._lock:
            self._ranges.setdefault(name, []).append((start, end))


def _handler(files: RangeServer) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # quiet
            pass

        def _headers(self, status: int, length: int, extra: dict[str, str] | None = None) -> None:
            self.send_response(status)
            self.send_header("Content-Length", str(length))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Type", "application/octet-stream")
            for key, value in (extra or {}).items():
                self.send_header(key, value)
            self.end_headers()

        def _data(self) -> bytes | None:
            data = files.file(self.path.lstrip("/").split("?", 1)[0])
            if data is None:
                self._headers(404, 0)
            return data

        def do_HEAD(self):
            data = self._data()
            if data is not None:
                self._headers(200, len(data))

        def do_GET(self):
            data = self._data()
            if data is None:
                return
            name = self.path.lstrip("/").split("?", 1)[0]
            wanted = self.headers.get("Range")
            if wanted is None:
                files.record(name, 0, len(data))
                self._headers(200, len(data))
                self.wfile.write(data)
                return
            match = _RANGE.match(wanted.strip())
            if match is None or match.group(1) == match.group(2) == "":
                self._headers(416, 0, {"Content-Range": f"bytes */{len(data)}"})
                return
            if match.group(1) == "":  # the last n bytes
                start, end = max(len(data) - int(match.group(2)), 0), len(data)
            else:
                start = int(match.group(1))
                end = len(data) if match.group(2) == "" else min(int(match.group(2)) + 1, len(data))
            if start >= len(data) or start >= end:
                self._headers(416, 0, {"Content-Range": f"bytes */{len(data)}"})
                return
            files.record(name, start, end)
            self._headers(206, end - start, {"Content-Range": f"bytes {start}-{end - 1}/{len(data)}"})
            self.wfile.write(data[start:end])

    return Handler


@pytest.fixture(scope="session")
def _range_server():
    pytest.importorskip("fsspec", reason="fsspec is not installed (requirements-dev.txt)")
    pytest.importorskip("aiohttp", reason="aiohttp (fsspec's http) is not installed (requirements-dev.txt)")
    files = RangeServer("")
    server = ThreadingHTTPServer(("127.0.0.1", 0), _handler(files))
    server.daemon_threads = True
    server.timeout = TIMEOUT
    files.base_url = f"http://127.0.0.1:{server.server_address[1]}"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield files
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=TIMEOUT)


@pytest.fixture
def http_ranges(_range_server):
    """The session's range-serving HTTP server, its files and counts cleared for the test."""
    _range_server.clear()
    return _range_server
