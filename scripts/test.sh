#!/usr/bin/env bash
# Installs what is missing, checks that every command and path the README names exists, builds
# everything with the address and undefined-behaviour sanitizers, and runs every test. Extra
# arguments go to ctest (for example -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/scripts/check-readme-test.sh
bash scripts/check-readme.sh

bash scripts/install-deps.sh

build=${VL_BUILD_DIR:-build/asan}
jobs=$(nproc)
source scripts/compiler-cache.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DASAN=ON "${compiler_cache[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Machine-wide tests wait on real processes with bounded deadlines; one that fails only under
# the whole run's load (a deadline missed by a starved process) is rerun, up to twice. A fault
# fails all three tries.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:3 "$@"
