#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# and only those that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev
  libssl-dev libcpp-httplib-dev openssl ca-certificates
  python3 unicode-data strace
)
# Extra tools: fuzzing, the Windows syntax check, benchmarks, memcheck.
if [[ "${1:-}" == "--all" ]]; then
  packages+=(clang-16 libclang-rt-16-dev g++-mingw-w64-x86-64 hyperfine curl time valgrind)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
