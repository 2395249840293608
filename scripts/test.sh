#!/usr/bin/env bash
# Builds ossimar and runs every test.
#   scripts/test.sh              the normal build (warnings are errors in CI)
#   scripts/test.sh --sanitize   the same tests built with ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build-sanitize
  cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSSIMAR_SANITIZE=ON)
fi
if [[ "${CI:-}" == "true" ]]; then
  cmake_args+=(-DOSSIMAR_WERROR=ON)
fi

bash scripts/setup.sh
cmake -S . -B "$build_dir" "${cmake_args[@]}"
cmake --build "$build_dir" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
