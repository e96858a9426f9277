#!/usr/bin/env bash
# The C++ tests and the Python tests again, against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (allocations on the system allocator, so the sanitizer sees them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
PY="${PYTHON:-$here/.venv/bin/python}"  # scripts/setup.sh makes .venv
jobs="$(nproc 2>/dev/null || echo 2)"
build=build/sanitized

bash scripts/build_sanitized.sh
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The interpreter is not instrumented: the runtime comes first through LD_PRELOAD, and its leak
# check stays off, since CPython keeps objects alive until exit by design.
# Left out here, as they reach no native path the other tests do not: the pure-Python package
# (its stub lies beside the installed module, not the build), the peers reading our files (IBM's
# I/O module aborts under the preloaded runtime) and the comparisons with pyreadstat. Everything
# runs about five times slower under the sanitizers, and this keeps the whole run in time.
status=0
PYTHONPATH="$here/$build${PYTHONPATH:+:$PYTHONPATH}" KORVEL_SANITIZED=1 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  "$PY" -m pytest -q -p no:cacheprovider tests/python \
  --ignore-glob='tests/python/test_pkg_*.py' --ignore=tests/python/test_write_peers.py \
  --ignore=tests/python/test_read_oracle.py --ignore=tests/python/test_encoding_tables.py \
  "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "pytest against the sanitized module failed with exit code $status" >&2
  exit "$status"
fi
