#!/usr/bin/env bash
# Builds and runs every test, C++ and Python, from a fresh clone: once on the release build,
# once against the manylinux wheel installed in a fresh virtual environment, once on a build with
# sanitizers and once with Clang and libc++. The C++ tests run every instruction set the processor
# has against the scalar one, and the golden layouts, the kernel checks and the command-line program
# also run cross-built for AArch64 under qemu and for Windows under wine. Needs no root: what it may
# not install, it says how to get.
set -euo pipefail
cd "$(dirname "$0")/.."

# Without the golden data every bit comparison is skipped; a CI run must not pass that way.
if [[ "${CI:-}" == true && ! -d ../shared/golden/cases ]]; then
  echo "CI=true, but ../shared/golden/cases is missing: the bit comparisons cannot run" >&2
  exit 1
fi

# Python packages go into the active virtual environment, or else into build/venv: a system
# Python may refuse them, and they must not disturb it.
if python3 -c 'import sys; sys.exit(sys.prefix != sys.base_prefix)'; then
  if [[ ! -x build/venv/bin/python3 ]]; then
    python3 -m venv build/venv || {
      echo "cannot create a virtual environment; on Debian or Ubuntu: sudo apt-get install python3-venv" >&2
      exit 1
    }
  fi
  source build/venv/bin/activate
fi
python3 -m pip install --quiet --upgrade pip

# cmake and ninja from PyPI when the machine has none (a plain --version also sees through
# launcher shims that point at nothing).
for tool in cmake ninja; do
  "$tool" --version >/dev/null 2>&1 || python3 -m pip install --quiet "$tool"
done

gtest_config=(/usr/lib/*/cmake/GTest/GTestConfig.cmake /usr/lib/cmake/GTest/GTestConfig.cmake
  /usr/local/lib/cmake/GTest/GTestConfig.cmake /usr/local/lib*/cmake/GTest/GTestConfig.cmake)
if ! ls "${gtest_config[@]}" >/dev/null 2>&1 && [[ -z "${GTest_ROOT:-}" ]]; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "GoogleTest is missing: installing it from the system packages"
    apt-get update -qq && apt-get install -y -qq libgtest-dev
  else
    cat >&2 <<'EOF'
GoogleTest is missing. Install it and run this script again:
  Debian, Ubuntu:  sudo apt-get install libgtest-dev
  Fedora:          sudo dnf install gtest-devel
  elsewhere:       build and install GoogleTest with CMake, then set GTest_ROOT to the
                   prefix it was installed into
EOF
    exit 1
  fi
fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/test --parallel
ctest --test-dir build/test --output-on-failure --parallel 2

python3 -m pip install --quiet -r requirements-test.txt
python3 -m pip install --quiet .
python3 -m pytest -q tests

# The golden layouts, the engine's kernel tests and the command-line program, cross-built for
# AArch64 and run under qemu.
bash scripts/cross.sh

# The same tests against the repaired wheel, installed in a fresh environment of its own.
bash scripts/wheel.sh

# The C++ tests and the module's tests again, built with Clang and LLVM's C++ library.
bash scripts/clang.sh

# The same tests again, against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
bash scripts/fuzz.sh --ci
