#!/usr/bin/env bash
# Builds and runs every test, C++ and Python, from a fresh clone: once on the release build,
# once on a build with sanitizers; the C++ tests also run on a build of the 128-bit kernels alone,
# which a processor with AVX never takes otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! ls /usr/lib/*/cmake/GTest/GTestConfig.cmake /usr/lib/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1; then
  echo "GoogleTest is missing: installing it from the system packages"
  apt-get update -qq && apt-get install -y -qq libgtest-dev
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build/test "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build build/test --parallel
ctest --test-dir build/test --output-on-failure --parallel 2

cmake -S . -B build/test-no-avx "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVANE_BUILD_PYTHON=OFF -DCMAKE_CXX_FLAGS=-DQUORVANE_NO_AVX
cmake --build build/test-no-avx --parallel
ctest --test-dir build/test-no-avx --output-on-failure --parallel 2

python3 -m pip install --quiet -r requirements-test.txt
python3 -m pip install --quiet .
python3 -m pytest -q tests

# The same tests again, against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
bash scripts/fuzz.sh --ci
