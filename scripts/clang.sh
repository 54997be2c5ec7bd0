#!/usr/bin/env bash
# Builds the C++ tests and the Python module with Clang and LLVM's C++ library, libc++ (the
# compiler and C++ library of macOS), runs the C++ tests and then the module's Python tests
# against it. GoogleTest is built from source with the same library, since a system GoogleTest is
# built against GCC's. Installs Clang and libc++ with apt-get when run as root and they are
# missing; otherwise says how to get them.
# Usage: bash scripts/clang.sh [build directory, default build/clang]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/clang}
python=$(python3 -c 'import sys; print(sys.executable)')

# The newest versioned Clang when there is no plain clang++.
find_clang() {
  command -v clang++ ||
    compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -n | tail -n 1 || true
}
# Compiles and links a program against libc++.
has_libcxx() {
  [[ -n $1 ]] && echo 'int main() {}' |
    "$1" -x c++ -stdlib=libc++ -o /dev/null - >/dev/null 2>&1
}
cxx=$(find_clang)
if ! has_libcxx "$cxx"; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Clang or libc++ is missing: installing them from the system packages"
    apt-get update -qq && apt-get install -y -qq clang libc++-dev libc++abi-dev
    cxx=$(find_clang)
  fi
  if ! has_libcxx "$cxx"; then
    cat >&2 <<'EOF'
Clang with libc++ is missing. Install it and run this script again:
  Debian, Ubuntu:  sudo apt-get install clang libc++-dev libc++abi-dev
  Fedora:          sudo dnf install clang libcxx-devel libcxxabi-devel
EOF
    exit 1
  fi
fi
cc=${cxx/clang++/clang}

gtest_source=/usr/src/googletest
if [[ ! -f $gtest_source/CMakeLists.txt ]]; then
  cat >&2 <<EOF
GoogleTest's source is missing from $gtest_source; on Debian or Ubuntu:
  sudo apt-get install libgtest-dev
EOF
  exit 1
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
libcxx=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_FLAGS=-stdlib=libc++
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++
  -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++)

gtest="$(mkdir -p "$build" && cd "$build" && pwd)/gtest"
if [[ ! -d $gtest/lib/cmake/GTest ]]; then
  cmake -S "$gtest_source" -B "$build/gtest-build" "${generator[@]}" "${launcher[@]}" "${libcxx[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" -Wno-dev
  cmake --build "$build/gtest-build" --parallel
  cmake --install "$build/gtest-build"
fi

cmake -S . -B "$build/build" "${generator[@]}" "${launcher[@]}" "${libcxx[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DGTest_ROOT="$gtest" -DQUORVANE_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$python"
cmake --build "$build/build" --parallel
ctest --test-dir "$build/build" --output-on-failure --parallel 2

"$python" -m pip install --quiet -r requirements-test.txt
module=$(ls "$build"/build/quorvane*.so)
export PYTHONPATH="$(cd "$build/build" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
"$python" - "$module" <<'EOF'
import pathlib
import sys

import quorvane

loaded = pathlib.Path(quorvane.__file__).resolve()
if loaded != pathlib.Path(sys.argv[1]).resolve():
    sys.exit(f"the tests would import {loaded}, not the module built with Clang {sys.argv[1]}")
EOF
# The tests of the module itself; the type stubs, the example programs, the README's snippets and
# the benchmark's measures do not depend on the compiler and are checked in the other runs.
"$python" -m pytest -q tests --ignore=tests/test_typing.py --ignore=tests/test_examples.py \
  --ignore=tests/test_draw_example.py --ignore=tests/test_readme.py --ignore=tests/test_compare_measures.py
