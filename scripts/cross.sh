#!/usr/bin/env bash
# Cross-builds the core tests and the command-line program for other processors and runs them
# there through an emulator: the golden layouts, the engine's kernel tests and the program on the
# shared cases, which show that a drawing has the same bits on every platform (NaN aside, whose
# sign and payload are the processor's). Emulation is slow, so only those tests run there.
#
#   scripts/cross.sh [TARGET...]     targets: aarch64 (the default: all of them)
#
# Missing tools are installed with apt-get when running as root; otherwise the script says how to
# get them and fails under CI=true, or skips that target outside CI.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests that run under emulation, as a ctest pattern.
readonly emulated_tests='GoldenLayout|EngineTest|QuorvaneLayout'

if [[ "${CI:-}" == true && ! -d ../shared/golden/cases ]]; then
  echo "CI=true, but ../shared/golden/cases is missing: the bit comparisons cannot run" >&2
  exit 1
fi

# require_tools TARGET COMMAND:PACKAGE...: installs the Debian packages of the missing commands,
# or says how to get them. Returns non-zero when the target cannot be built here.
require_tools() {
  local target=$1 missing=() pair
  shift
  for pair in "$@"; do
    if [[ "${pair%%:*}" == /* ]]; then
      [[ -e "${pair%%:*}" ]] || missing+=("${pair#*:}")
    else
      command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "cross $target: installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    return 0
  fi
  echo "cross $target: missing tools; on Debian or Ubuntu: sudo apt-get install ${missing[*]}" >&2
  if [[ "${CI:-}" == true ]]; then
    exit 1
  fi
  echo "cross $target: skipped" >&2
  return 1
}

# cross_test TARGET TOOLCHAIN_FILE: builds the core tests and the program into build/cross-TARGET
# and runs the emulated tests through ctest, which puts the toolchain's emulator in front of them.
cross_test() {
  local target=$1 toolchain=$2 dir=build/cross-$1 launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUORVANE_BUILD_PYTHON=OFF -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_CLI=ON "${launcher[@]}"
  cmake --build "$dir" --parallel 2 --target quorvane_core_tests quorvane-layout
  local built=$SECONDS
  ctest --test-dir "$dir" --output-on-failure --parallel 2 --no-tests=error -R "$emulated_tests"
  echo "cross $target: built in $((built - start)) s, tested in $((SECONDS - built)) s"
}

target_aarch64() {
  require_tools aarch64 aarch64-linux-gnu-g++:g++-aarch64-linux-gnu \
    aarch64-linux-gnu-gcc:gcc-aarch64-linux-gnu qemu-aarch64:qemu-user \
    /usr/src/googletest/CMakeLists.txt:libgtest-dev || return 0
  cross_test aarch64 cmake/toolchains/aarch64-linux-gnu.cmake
}

targets=("$@")
((${#targets[@]} > 0)) || targets=(aarch64)
for target in "${targets[@]}"; do
  if ! declare -F "target_$target" >/dev/null; then
    echo "unknown target '$target'; known: $(declare -F | sed -n 's/^declare -f target_/ /p' | tr -d '\n')" >&2
    exit 2
  fi
  "target_$target"
done
