#!/usr/bin/env bash
# The Windows target end to end on this Debian machine: builds the Windows
# libraries from Debian's sources (cached), cross-builds ossimar.exe and its
# unit tests with MinGW-w64, runs the unit tests under wine, then runs
# ossimar.exe under wine against the local service (help, option errors,
# `set` over HTTPS through Schannel, with and without a console, `status`
# asking a local knotd, a two-tenant `sync`).
#
#   scripts/windows.sh
#
# The executables are left in build-windows/. OSSIMAR_LINUX_BINARY, when it
# names a Linux build of ossimar (default: build/ossimar if present), must
# print the same help and option errors byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
step() { echo "== windows: $* (at $((SECONDS - start)) s)"; }

# wine64 alone runs 64-bit programs; no i386 architecture is needed. The
# local service needs python3 and openssl; the `status` run needs knotd.
needed=(wine wine64 python3 openssl knot cmake ninja-build unicode-data)
bash scripts/setup.sh "${needed[@]}"

step "dependencies"
prefix=$(bash scripts/build_windows_deps.sh | tail -n1)

step "cross-build"
build_dir=build-windows
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  -DCMAKE_PREFIX_PATH="$prefix")
if [[ "${CI:-}" == "true" ]]; then
  cmake_args+=(-DOSSIMAR_WERROR=ON)
fi
cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# A wine prefix of this run's own, removed at the end, with no display and
# no offers to install Mono or Gecko.
wine_home=$(mktemp -d)
export WINEPREFIX="$wine_home/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_home"
}
trap cleanup EXIT

step "wine prefix"
wineboot --init >/dev/null 2>&1
wineserver -w

step "unit tests under wine"
ctest --test-dir "$build_dir" --output-on-failure -V

step "ossimar.exe under wine"
export OSSIMAR_BINARY="$PWD/$build_dir/ossimar.exe"
if [[ -z "${OSSIMAR_LINUX_BINARY:-}" && -x build/ossimar ]]; then
  export OSSIMAR_LINUX_BINARY="$PWD/build/ossimar"
fi
python3 tests/windows/wine_smoke.py

step "done"
