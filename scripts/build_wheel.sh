#!/usr/bin/env bash
# Builds korvel for distribution and checks what a user would get:
#   1. the sdist, then from that sdist alone one wheel per CPython (so the sdist is
#      self-contained), compiled by Zig's compilers for x86_64 Linux with glibc 2.17 and with
#      zlib and libdeflate built for the same target from third_party/;
#   2. each wheel repaired to the manylinux2014 tag by auditwheel, which refuses a wheel that
#      needs more than manylinux2014 allows, and shown with `auditwheel show`;
#   3. for each wheel a fresh virtual environment (no system site-packages) into which the
#      wheel and the test requirements are installed as binaries only, so no compiler is
#      involved, and there the Python tests (or, with KORVEL_WHEEL_SMOKE=1, a smoke test:
#      import, read the sample, write it, read it back).
# Slow (a full release build per Python); CI runs the smoke form for its own Python only.
# Usage:
#   bash scripts/build_wheel.sh [OUTPUT_DIR [PYTEST_ARGS...]]     (default: dist/)
# KORVEL_WHEEL_PYTHONS lists the interpreters to build for (default: each CPython 3.10 and
# newer that pyenv has, else python3 alone); KORVEL_WHEEL_TEST_PYTHONS those whose wheels are
# tested (default: all of them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-$here/.venv/bin/python}"  # scripts/setup.sh makes .venv
out="$(mkdir -p "${1:-$here/dist}" && cd "${1:-$here/dist}" && pwd)"
shift || true
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pythons=()
if [ -n "${KORVEL_WHEEL_PYTHONS:-}" ]; then
  read -r -a pythons <<<"$KORVEL_WHEEL_PYTHONS"
else
  for v in 3.10 3.11 3.12 3.13; do
    p="$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python3 2>/dev/null | sort -V | tail -n 1)"
    [ -n "$p" ] && pythons+=("$p")
  done
  [ "${#pythons[@]}" -gt 0 ] || pythons=("$(command -v "$PY")")
fi
test_pythons="${KORVEL_WHEEL_TEST_PYTHONS:-${pythons[*]}}"

# Zig's compilers come from the ziglang package, run by an interpreter of our own.
"$PY" -m venv "$work/zig"
"$work/zig/bin/python" -m pip install -q --disable-pip-version-check "ziglang>=0.13"
export KORVEL_ZIG_PYTHON="$work/zig/bin/python"
export CMAKE_TOOLCHAIN_FILE="$here/cmake/zig-manylinux2014.cmake"

"$PY" -m build --sdist --outdir "$work/sdist" "$here"
sdist="$(ls "$work"/sdist/korvel-*.tar.gz)"
cp "$sdist" "$out/"

for py in "${pythons[@]}"; do
  tag="$("$py" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')"
  echo "== building for $tag ($py)"
  "$py" -m venv "$work/build-$tag"
  "$work/build-$tag/bin/python" -m pip install -q --disable-pip-version-check build
  "$work/build-$tag/bin/python" -m build --wheel --outdir "$work/wheel-$tag" "$sdist"
  "$PY" -m auditwheel repair --plat manylinux2014_x86_64 --wheel-dir "$out" \
    "$work"/wheel-"$tag"/korvel-*.whl
  wheel="$(ls -t "$out"/korvel-*-"$tag"-*manylinux*.whl | head -n 1)"
  "$PY" -m auditwheel show "$wheel"

  case " $test_pythons " in *" $py "*) ;; *) continue ;; esac
  "$py" -m venv "$work/venv-$tag"
  venv_py="$work/venv-$tag/bin/python"
  "$venv_py" -m pip install -q --disable-pip-version-check --only-binary :all: "$wheel[all]"
  # From outside the source tree, so that the installed package is the one imported.
  cd "$work"
  if [ "${KORVEL_WHEEL_SMOKE:-0}" = 1 ]; then
    "$venv_py" "$here/scripts/wheel_smoke.py" "$here/examples/data/survey.sav" "$work/smoke-$tag"
  else
    "$venv_py" -m pip install -q --disable-pip-version-check --only-binary :all: \
      -r "$here/requirements-dev.txt"
    "$venv_py" -m pytest -q -p no:cacheprovider "$here/tests/python" "$@"
  fi
  cd "$here"
  echo "wheel: $wheel"
done
