#!/usr/bin/env bash
# Checks that the Windows console code and the platform-neutral input code
# compile for Windows with MinGW-w64. They cannot run here, so a syntax and
# type check is what keeps them from rotting.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
compiler="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"

if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check_windows_syntax: $compiler not found (install g++-mingw-w64-x86-64)" >&2
  exit 1
fi

files=(
  src/input/terminal_windows.cc
  src/input/password.cc
  src/input/files.cc
  src/input/environment_windows.cc
  src/input/password_environment.cc
  src/util/file_system.cc
  src/util/file_system_windows.cc
  src/util/win32_windows.cc
  src/util/replace_file_windows.cc
  src/util/spill_file_windows.cc
  src/names/idna_windows.cc
  src/cli/platform_windows.cc
  src/progress/erase_on_interrupt_windows.cc
  src/sync/interrupt_windows.cc
  src/audit/audit_log_windows.cc
  src/lock/fleet_lock_windows.cc
  src/sync/interrupt.cc
  src/sync/retry.cc
)

cd "$root"
for file in "${files[@]}"; do
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow \
    -Werror -I src "$file"
done
echo "check_windows_syntax: ${#files[@]} files compile for Windows"
