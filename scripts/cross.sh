#!/usr/bin/env bash
# Cross-builds the core tests and the command-line program for other processors and runs them
# there through an emulator: the golden layouts, the engine's kernel tests and the program on the
# shared cases, which show that a drawing has the same bits on every platform (NaN aside, whose
# sign and payload are the processor's). Emulation is slow, so only those tests run there.
#
#   scripts/cross.sh [--python] [TARGET...]     targets: aarch64, windows (the default: all)
#
# --python also builds the Python module for AArch64 and runs the golden and layout tests with
# Debian's AArch64 CPython under qemu (unpacked from Debian's arm64 packages into
# build/cross-aarch64-python; needs root the first time). It takes minutes, so it is optional.
#
# Missing tools are installed with apt-get when running as root; otherwise the script says how to
# get them and fails under CI=true, or skips that target outside CI.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests that run under emulation, as a ctest pattern: the golden layouts, every kernel check
# of each instruction set the emulated processor has against the scalar one or the plain loops
# (the springs, the moves, the small levels' copies, the tree and the pair kernels), the check
# that no multiply-add is fused, and the command-line program on the shared cases.
readonly emulated_tests='GoldenLayout|EngineTest|EverySet|EveryInstructionSet|FusedMultiplyAdd|QuorvaneLayout|EvaluateEdgeForces|MoveNodes|SmallLevelsIteration|SpatialTree|PairKernelTest'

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
  if [[ $with_python == true ]]; then
    python_aarch64
  fi
}

# 64-bit Windows: mingw-w64's compiler, the programs run under wine with its diagnostics off, in a
# prefix of their own made for the run outside the source tree: a prefix links its drive Z: to /,
# which anything walking the tree (the source distribution's build, for one) would follow.
target_windows() {
  require_tools windows x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
    x86_64-w64-mingw32-gcc-posix:gcc-mingw-w64-x86-64-posix /usr/lib/wine/wine64:wine64 \
    wine:wine /usr/src/googletest/CMakeLists.txt:libgtest-dev || return 0
  local prefix status=0
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine.XXXXXX")
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all
    cross_test windows cmake/toolchains/x86_64-w64-mingw32.cmake
  ) || status=$?
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  return "$status"
}

# Debian's AArch64 CPython, its libraries and headers, unpacked into a folder of its own.
arm64_python_sysroot() {
  local dir=$1 python=$2
  [[ -x "$dir/sysroot/usr/bin/$python" ]] && return 0
  if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
    echo "cross aarch64 python: needs root and apt-get to fetch Debian's arm64 $python" >&2
    [[ "${CI:-}" == true ]] && exit 1
    return 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  local packages
  packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$python:arm64" "lib$python-dev:arm64" \
    "libstdc++6:arm64" | grep -E '^[^ <]+:arm64$' |
    grep -vE '^(dpkg|install-info|tar|rpcsvc-proto|libc-dev-bin|.*-dev):arm64$' | sort -u)
  rm -rf "$dir/debs" "$dir/sysroot"
  mkdir -p "$dir/debs"
  # shellcheck disable=SC2086 # one package a word
  (cd "$dir/debs" && apt-get download -qq $packages "lib$python-dev:arm64")
  local deb
  for deb in "$dir"/debs/*.deb; do
    dpkg -x "$deb" "$dir/sysroot"
  done
}

# arm64_python DIR: Debian's AArch64 CPython of the version Debian's python3 has here, unpacked
# into DIR/sysroot, as the program DIR/python3 that runs it under qemu, with pytest in DIR/site.
# Sets arm64_python_name (python3.X); returns non-zero when it cannot be had.
arm64_python() {
  local dir=$1
  arm64_python_name=$(dpkg-query -W -f '${Depends}\n' python3 2>/dev/null |
    grep -o 'python3\.[0-9]*' | head -1)
  if [[ -z "$arm64_python_name" ]]; then
    echo "cross aarch64 python: no Debian python3 package here to match" >&2
    [[ "${CI:-}" == true ]] && exit 1
    return 1
  fi
  arm64_python_sysroot "$dir" "$arm64_python_name" || return 1
  # The emulated interpreter as a program, for CMake's Python lookup and for the tests.
  printf '#!/bin/sh\nexec qemu-aarch64 -L "%s" "%s" "$@"\n' "$dir/sysroot" \
    "$dir/sysroot/usr/bin/$arm64_python_name" >"$dir/python3"
  chmod +x "$dir/python3"
  python3 -m pip install --quiet --target "$dir/site" --upgrade pytest
}

python_aarch64() {
  local dir=$PWD/build/cross-aarch64-python
  arm64_python "$dir" || return 0
  local python=$arm64_python_name sysroot=$dir/sysroot start=$SECONDS
  local soabi
  soabi=$("$dir/python3" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')
  # Debian's pyconfig.h includes its multiarch half by a path relative to usr/include, which
  # comes after the cross compiler's own headers.
  cmake -S . -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
    -DQUORVANE_BUILD_PYTHON=ON -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_CLI=OFF \
    -DPython_EXECUTABLE="$dir/python3" -DPython_INCLUDE_DIR="$sysroot/usr/include/$python" \
    -DPython_SOABI="$soabi" -DCMAKE_CXX_FLAGS="-idirafter $sysroot/usr/include"
  cmake --build "$dir/build" --parallel 2 --target quorvane
  PYTHONPATH="$dir/site:$dir/build" "$dir/python3" -m pytest -q -p no:cacheprovider \
    tests/test_golden.py tests/test_layout.py
  echo "cross aarch64 python: built and tested in $((SECONDS - start)) s"
}

# scripts/wheel.sh sources this file for arm64_python_sysroot and its helpers; run, it tests.
if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then
  return 0
fi
with_python=false
if [[ "${1:-}" == --python ]]; then
  with_python=true
  shift
fi
targets=("$@")
((${#targets[@]} > 0)) || targets=(aarch64 windows)
for target in "${targets[@]}"; do
  if ! declare -F "target_$target" >/dev/null; then
    echo "unknown target '$target'; known: $(declare -F | sed -n 's/^declare -f target_/ /p' | tr -d '\n')" >&2
    exit 2
  fi
  "target_$target"
done
