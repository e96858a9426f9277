#!/usr/bin/env bash
# Builds the reference docs into build/site with every warning an error: a docstring whose
# parameters drift from its signature, a broken link or a missing page fails. The API pages are
# generated from the package's docstrings and the native module's stub, the command line's from
# its own help. Serve them while editing with `mkdocs serve`. Not --quiet: it drops the warnings
# before strict mode counts them, and the build passes whatever they say.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
PY="${PYTHON:-$here/.venv/bin/python}"  # scripts/setup.sh makes .venv
# The package imports the native module, and the command line's page runs its help: install
# this tree's build first (incremental after the first time), so that a fresh machine has it and
# a stale one is not documented.
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$here"
NO_MKDOCS_2_WARNING=1 PYTHONPATH="$here/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m mkdocs build --strict
echo "docs: $here/build/site/index.html"
