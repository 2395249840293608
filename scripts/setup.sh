#!/usr/bin/env bash
# Installs Debian packages, and only those that are missing.
#   scripts/setup.sh           what building, testing and the demo need
#   scripts/setup.sh --all     also fuzzing, the Windows syntax check,
#                              benchmarks and memcheck
#   scripts/setup.sh --package also what scripts/package.sh and
#                              scripts/check_package.sh need
#   scripts/setup.sh PKG...    just these packages
set -euo pipefail

if (($# > 0)) && [[ "$1" != "--all" && "$1" != "--package" ]]; then
  packages=("$@")
else
  packages=(
    g++ cmake ninja-build pkg-config git
    libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libtomlplusplus-dev
    libc-ares-dev
    libgtest-dev libgmock-dev
    libssl-dev libidn2-dev libcpp-httplib-dev openssl ca-certificates
    python3 unicode-data strace python3-pyte curl
    certbot pebble knot faketime prometheus prometheus-node-exporter
  )
  # Extra tools: fuzzing, the Windows syntax check, benchmarks (nginx
  # serves the fast fleet), memcheck.
  if [[ "${1:-}" == "--all" ]]; then
    packages+=(clang-16 libclang-rt-16-dev g++-mingw-w64-x86-64 hyperfine time valgrind
      nginx-light)
  fi
  # Release artefacts: the man page, the .deb and its dependencies, the
  # checks of both, the zip, and the packages whose copyright files are
  # the licences of the libraries linked into ossimar.exe.
  if [[ "${1:-}" == "--package" ]]; then
    packages+=(scdoc dpkg-dev file lintian man-db groff-base bash zip unzip systemd
      g++-mingw-w64-x86-64 gcc-mingw-w64-base mingw-w64-common)
  fi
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
# The benchmark runs nginx of its own on loopback; the system's service,
# which Debian starts on installing it, is not wanted where it was not
# there before.
for package in "${missing[@]}"; do
  if [[ $package == nginx-light ]] && command -v systemctl >/dev/null &&
     [[ -d /run/systemd/system ]]; then
    "${sudo[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
done
