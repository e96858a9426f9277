#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a while: `scripts/fuzz.sh [SECONDS] [TARGET...]`, 60 seconds each by default, or until
# KORVEL_FUZZ_RUNS executions when that comes first (the long runs: `KORVEL_FUZZ_RUNS=3000000
# scripts/fuzz.sh 7200 fuzz_read`). An input that runs longer than KORVEL_FUZZ_TIMEOUT seconds
# (10) counts as a hang: raise it for runs that share a busy machine, where a starved process
# can take that long on any input. The Python targets (fuzz/fuzz_*.py, atheris) run against the
# module built in the same tree, instrumented for coverage, over atheris's own runtime
# (AddressSanitizer and libFuzzer in one library), so the fuzzer is guided by the native code.
# Seeds are the shared fixtures and the checked-in corpus under fuzz/corpus/; what a run learns
# stays in build/fuzz/corpus/ for the next run, and a crashing input lands in build/fuzz/findings/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
seconds="${1:-60}"
shift || true
build=build/fuzz
jobs="$(nproc 2>/dev/null || echo 2)"
PY="${PYTHON:-$here/.venv/bin/python}"  # scripts/setup.sh makes .venv

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_BUILD_FUZZ=ON -DKORVEL_SANITIZE=address,undefined -DKORVEL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$build" -j "$jobs"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp fuzz/fuzz_*.py; do targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/findings"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
for target in "${targets[@]}"; do
  t="${target%.*}"
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  if [ "$t" = fuzz_read ] && [ -d ../shared/fixtures ]; then
    find ../shared/fixtures \( -name '*.sav' -o -name '*.zsav' \) -size -2M -exec cp -n {} "$corpus/" \;
  fi
  if [ "$t" = fuzz_por ] && [ -d ../shared/fixtures ]; then
    find ../shared/fixtures -name '*.por' -size -2M -exec cp -n {} "$corpus/" \;
  fi
  echo "== $t for ${seconds}s"
  if [ -f "fuzz/$t.py" ]; then
    atheris_lib="$("$PY" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
    run=(env PYTHONPATH="$here/$build" LD_PRELOAD="$atheris_lib"
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 "$PY" "fuzz/$t.py")
  else
    dict=fuzz/sav.dict
    [ -f "fuzz/$t.dict" ] && dict="fuzz/$t.dict"
    run=("$build/$t" -dict="$dict")
  fi
  runs=()
  [ -n "${KORVEL_FUZZ_RUNS:-}" ] && runs=(-runs="$KORVEL_FUZZ_RUNS")
  "${run[@]}" -max_total_time="$seconds" "${runs[@]}" -timeout="${KORVEL_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -max_len=262144 \
    -artifact_prefix="$build/findings/$t-" -print_final_stats=1 \
    "$corpus" "${seeds[@]}" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|=== Uncaught Python exception|fuzz_[a-z_]+: )' || true
  # Crashes, leaks, hangs and memory blow-ups; slow-unit files are libFuzzer's report, not a fault.
  found="$(find "$build/findings" -name "$t-crash-*" -o -name "$t-leak-*" -o -name "$t-timeout-*" \
    -o -name "$t-oom-*")"
  if [ -n "$found" ]; then
    echo "$t found a failing input: $found" >&2
    exit 1
  fi
done
