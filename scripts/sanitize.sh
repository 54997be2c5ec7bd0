#!/usr/bin/env bash
# Builds the library, its C++ tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the C++ tests, then every Python test against that module.
# Fails on any sanitizer report, also one made in a child process whose failure a test expected.
# Usage: bash scripts/sanitize.sh [build directory, default build/sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/sanitize}
# The interpreter itself, not a launcher script in front of it (pyenv's shims are shell scripts,
# which would then run with the sanitizer runtime preloaded).
python=$(python3 -c 'import sys; print(sys.executable)')

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python"
cmake --build "$build" --parallel
"$python" -m pip install --quiet -r requirements-test.txt

# Reports go to files as well as ending the process, so that none can go unnoticed; they are
# shown however the script ends, and any report fails it.
reports="$(cd "$build" && pwd)/reports"
rm -rf "$reports"
mkdir -p "$reports"
finish() {
  local status=$?
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    echo "sanitizer reports above" >&2
    status=1
  fi
  exit "$status"
}
trap finish EXIT
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
asan_options="strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan"

# The logarithm's comparison over all 2^32 inputs checks values, which the release builds already
# do; instrumented, it would take minutes. The springs' tests run the same code here.
ASAN_OPTIONS="$asan_options" ctest --test-dir "$build" --output-on-failure --parallel 2 \
  --exclude-regex '^NaturalLog\.GivesTheLibraryResultForEveryInput$'

module=$(ls "$build"/quorvane*.so)
# The runtime must come first in a process that is not itself instrumented. libstdc++ comes with
# it: the interpreter does not link it, and the runtime finds the C++ throw it wraps only among the
# libraries loaded at start.
preload="$(ldd "$module" | awk '/libasan/ { print $3 }') $(ldd "$module" | awk '/libstdc\+\+/ { print $3 }')"
# The interpreter frees little of its own memory at exit; leaks in the library are found by the
# C++ tests above and by tests/test_leaks.py.
export ASAN_OPTIONS="$asan_options:detect_leaks=0"
export LD_PRELOAD="$preload"
export PYTHONPATH="$(cd "$build" && pwd)${PYTHONPATH:+:$PYTHONPATH}"

"$python" - "$module" <<'EOF'
import pathlib
import sys

import quorvane

loaded = pathlib.Path(quorvane.__file__).resolve()
if loaded != pathlib.Path(sys.argv[1]).resolve():
    sys.exit(f"the tests would import {loaded}, not the instrumented module {sys.argv[1]}")
EOF
"$python" -m pytest -q tests
