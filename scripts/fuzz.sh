#!/usr/bin/env bash
# Builds the coverage-guided fuzzers with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a fixed time from its corpus (the seeds that
# fuzz/make_corpus.py writes, the saved regression inputs and whatever earlier runs here added).
# Fails on any finding; the input that caused it is left in build/fuzz/findings/.
#
# Usage: bash scripts/fuzz.sh [--ci] [--time SECONDS] [--coverage] [core] [binding]
#   --ci        the short run of the test script: 60 seconds each, from the seeds alone
#   --time S    seconds per fuzzer (default 60); fuzz/README.md has the long runs
#   --coverage  no fuzzing: line coverage of core/src and src/lib.cpp over the corpora
#   core, binding  which fuzzers to run (default both)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
ci=0
coverage=0
targets=()
while (($#)); do
  case "$1" in
    --ci) ci=1 ;;
    --time) seconds="$2"; shift ;;
    --coverage) coverage=1 ;;
    core | binding) targets+=("$1") ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
((${#targets[@]})) || targets=(core binding)

# The core needs clang 15 or later (std::source_location); Debian's default clang is older, so a
# numbered one comes with its runtime libraries, libFuzzer among them.
find_clang() {
  local version
  for version in 21 20 19 18 17 16 15; do
    if command -v "clang++-$version" >/dev/null &&
        compgen -G "/usr/lib/llvm-$version/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
      echo "$version"
      return
    fi
  done
}
version=$(find_clang)
if [[ -z "$version" ]]; then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "clang with libFuzzer is missing: installing it from the system packages"
    apt-get update -qq
    for candidate in 19 18 17 16 15; do
      if apt-cache show "clang-$candidate" "libclang-rt-$candidate-dev" >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "clang-$candidate" \
          "libclang-rt-$candidate-dev" "llvm-$candidate" >/dev/null
        break
      fi
    done
    version=$(find_clang)
  fi
  if [[ -z "$version" ]]; then
    echo "the fuzzers need clang 15 or later with its runtime libraries, e.g. the Debian" >&2
    echo "packages clang-19, libclang-rt-19-dev and llvm-19" >&2
    exit 1
  fi
fi
llvm="/usr/lib/llvm-$version/bin"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
build=build/fuzz
mkdir -p "$build"
build=$(cd "$build" && pwd)

# atheris and numpy live in a virtual environment of their own, made from the interpreter the
# tests use, so that nothing is installed into it.
python=$(python3 -c 'import sys; print(sys.executable)')
venv="$build/venv"
if [[ ! -x "$venv/bin/python" ]]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check atheris==3.0.0 numpy
python="$venv/bin/python"

configure() {  # folder, extra CMake options...
  local folder="$1"
  shift
  CXX="$llvm/clang++" cmake -S fuzz -B "$folder" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "$@" >/dev/null
  cmake --build "$folder" --parallel 2 >/dev/null
}

rm -rf "$build/seeds"
"$python" fuzz/make_corpus.py "$build/seeds"
corpus_dirs() {  # fuzzer name: the folder new inputs go to, then the read-only ones
  local name="$1"
  mkdir -p "$build/corpus/$name" "$build/seeds/$name"
  if ((ci)); then
    # A fresh folder each time: the run starts from the seeds and regressions alone.
    rm -rf "$build/corpus/$name-ci"
    mkdir -p "$build/corpus/$name-ci"
    echo "$build/corpus/$name-ci"
  else
    echo "$build/corpus/$name"
  fi
  echo "$build/seeds/$name"
  [[ -d "fuzz/regressions/$name" ]] && echo "fuzz/regressions/$name"
  return 0
}

# Interpreter preloads for the binding fuzzer: the sanitizer runtime with libFuzzer, which must
# come first in a process that is not itself instrumented, and libstdc++, which the interpreter
# does not link but whose C++ throw the runtime wraps.
binding_environment() {  # module
  local atheris
  atheris=$("$python" -c 'import atheris; print(atheris.path())')
  local cxx
  cxx=$(ldd "$1" | awk '/libstdc\+\+/ { print $3 }')
  echo "$atheris/asan_with_fuzzer.so $cxx"
}

if ((coverage)); then
  # Source-based coverage of the final corpora, through plain (unsanitized) builds.
  configure "$build/coverage-core" -DQUORVANE_FUZZ_COVERAGE=ON
  configure "$build/coverage-binding" -DQUORVANE_FUZZ_COVERAGE=ON -DQUORVANE_FUZZ_PYTHON=ON \
    -DPython_EXECUTABLE="$python"
  profiles="$build/coverage-profiles"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  mapfile -t dirs < <(corpus_dirs core)
  find "${dirs[@]}" -type f -print0 |
    LLVM_PROFILE_FILE="$profiles/core-%p.profraw" xargs -0 -n 200 "$build/coverage-core/core_fuzzer"
  mapfile -t dirs < <(corpus_dirs binding)
  module=$(ls "$build"/coverage-binding/quorvane*.so)
  LLVM_PROFILE_FILE="$profiles/binding-%p.profraw" PYTHONPATH="$build/coverage-binding" \
    "$python" fuzz/binding_fuzzer.py -runs=0 "${dirs[@]}" >/dev/null 2>&1
  for name in core binding; do
    "$llvm/llvm-profdata" merge -o "$profiles/$name.profdata" "$profiles"/$name-*.profraw
  done
  echo "core fuzzer, core/src:"
  "$llvm/llvm-cov" report "$build/coverage-core/core_fuzzer" -instr-profile="$profiles/core.profdata" \
    "$PWD/core/src" | tail -1
  echo "binding fuzzer, src/lib.cpp and core/src:"
  "$llvm/llvm-cov" report "$module" -instr-profile="$profiles/binding.profdata" "$PWD/src" \
    "$PWD/core/src" | tail -1
  exit 0
fi

findings="$build/findings"
mkdir -p "$findings"
status=0
for name in "${targets[@]}"; do
  mapfile -t dirs < <(corpus_dirs "$name")
  # Long enough for the largest graph under the sanitizers on a busy machine.
  options=(-max_total_time="$seconds" -timeout=300 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$findings/$name-")
  echo "fuzzing $name for $seconds s"
  if [[ $name == core ]]; then
    configure "$build/core"
    ASAN_OPTIONS="detect_stack_use_after_return=1" \
      "$build/core/core_fuzzer" "${options[@]}" -max_len=4096 "${dirs[@]}" || status=1
  else
    configure "$build/binding" -DQUORVANE_FUZZ_PYTHON=ON -DPython_EXECUTABLE="$python"
    module=$(ls "$build"/binding/quorvane*.so)
    # The interpreter frees little of its own memory at exit, so leaks are not looked for here;
    # tests/test_leaks.py and the core fuzzer look for them. Its standard error goes through
    # fuzz/quiet_expected.awk, which counts the internal failures it expected instead of showing
    # them; its exit status comes through the pipe.
    { LD_PRELOAD="$(binding_environment "$module")" PYTHONPATH="$build/binding" \
        ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1" \
        "$python" fuzz/binding_fuzzer.py "${options[@]}" -max_len=2048 "${dirs[@]}" 2>&1 1>&3 |
        awk -f fuzz/quiet_expected.awk >&2; } 3>&1 || status=1
  fi
done
if ((status)); then
  echo "a fuzzer found a fault: the inputs are in $findings" >&2
fi
exit "$status"
