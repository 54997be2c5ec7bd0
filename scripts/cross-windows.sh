#!/usr/bin/env bash
# Cross-compiles the core and its C++ tests for 64-bit Windows with mingw-w64 and runs them under
# wine: every golden layout, which must match to the bit as on Linux, and the engine's check of
# each instruction set the processor has against the scalar one, then the rest of the suite.
# Installs mingw-w64 and wine with apt-get when root; otherwise says how, and fails under CI=true.
# Usage: bash scripts/cross-windows.sh [build directory, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/windows}
toolchain=cmake/toolchains/x86_64-w64-mingw32.cmake

packages=(g++-mingw-w64-x86-64-posix wine wine64 libgtest-dev)
find_wine() {
  command -v wine64 || command -v wine || { [[ -x /usr/lib/wine/wine64 ]] && echo /usr/lib/wine/wine64; }
}

# GoogleTest is built for Windows from the source tree that Debian's libgtest-dev installs.
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [[ -z "$(find_wine)" ]] ||
  [[ ! -f /usr/src/googletest/CMakeLists.txt ]]; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "mingw-w64, wine or GoogleTest's source is missing: installing ${packages[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"
  else
    echo "The Windows tests need mingw-w64, wine and GoogleTest's source; on Debian or Ubuntu:" >&2
    echo "  sudo apt-get install ${packages[*]}" >&2
    [[ "${CI:-}" == true ]] && exit 1
    echo "skipping the Windows tests" >&2
    exit 0
  fi
fi
wine=$(find_wine)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUORVANE_BUILD_PYTHON=OFF -DQUORVANE_BUILD_TESTS=ON
cmake --build "$build" --parallel --target quorvane_core_tests

# A prefix of its own inside the build, created on first use; wine's own diagnostics off.
export WINEPREFIX="$(cd "$build" && pwd)/wine-prefix"
export WINEDEBUG=-all
tests="$build/core/tests/quorvane_core_tests.exe"

# Runs the tests matching a GoogleTest filter and prints the run's summary; the log is kept beside
# the build, named after the run.
run() {
  local name=$1 filter=$2
  shift 2
  local log="$build/wine-$name.log"
  if ! "$wine" "$tests" --gtest_filter="$filter" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "Windows tests ($name) failed; the log is in $log" >&2
    exit 1
  fi
  grep -E '^\[(==========|  PASSED  |  SKIPPED )\]' "$log" | grep -v ' listed below' || true
}

run golden-engine 'SharedCases/GoldenLayout.*:EngineTest.*'

# Every golden case ran and none was skipped; a folder that went missing would skip them all.
cases=(../shared/golden/cases/*.case)
if [[ -e "${cases[0]}" ]]; then
  passed=$(grep -c '^\[       OK \] SharedCases/GoldenLayout\.' "$build/wine-golden-engine.log" || true)
  if [[ "$passed" -ne ${#cases[@]} ]]; then
    echo "$passed of ${#cases[@]} golden cases passed under wine" >&2
    exit 1
  fi
  echo "golden: ${#cases[@]} of ${#cases[@]} cases match to the bit under wine"
elif [[ "${CI:-}" == true ]]; then
  echo "CI=true, but ../shared/golden/cases is missing: the bit comparisons cannot run" >&2
  exit 1
fi

run rest '-SharedCases/GoldenLayout.*:EngineTest.*' --gtest_brief=1
