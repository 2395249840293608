#!/usr/bin/env bash
# Builds the release artefacts into dist/:
#   ossimar_<version>_amd64.deb                 with CPack, from build-package/
#   ossimar-<version>-windows-x86_64.zip        ossimar.exe, README, licences
#
#   scripts/package.sh
#
# The zip takes build-windows/ossimar.exe: brought up to date when that
# build is configured, made by scripts/windows.sh when it is not (about 10
# minutes the first time), used as it is when only the executable is there. scripts/check_package.sh checks both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --package
# Files and folders in the package get the modes Debian expects.
umask 022

# The same compiler and linker flags as Debian's own packages, hardening
# included (relro, bindnow, fortify, stack protector).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The date in the man page and the times in the zip: the last commit's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}

build_dir=build-package
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DOSSIMAR_PACKAGE=ON -DOSSIMAR_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j 2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")

mkdir -p dist
rm -rf "$build_dir/dist"
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb="dist/ossimar_${version}_amd64.deb"
mv "$build_dir/dist/ossimar_${version}_amd64.deb" "$deb"
echo "made $deb"

# The Windows executable.
exe=build-windows/ossimar.exe
if [[ -f build-windows/build.ninja ]]; then
  # A build whose libraries have changed since it was configured is made
  # again from the start.
  cmake --build build-windows -j 2 --target ossimar || bash scripts/windows.sh
elif [[ ! -f "$exe" ]]; then
  bash scripts/windows.sh
fi

# The zip: one folder with the executable, the README, this project's
# licence and those of the libraries linked into ossimar.exe, as Debian
# ships them (the copyright files of the packages whose sources
# scripts/build_windows_deps.sh builds, and of the MinGW-w64 runtime), with
# the common licence texts that they refer to.
declare -A licences=(
  [libcurl]=libcurl4-openssl-dev
  [re2]=libre2-dev
  [nlohmann-json]=nlohmann-json3-dev
  [openssl-libcrypto]=libssl-dev
  [c-ares]=libc-ares-dev
  [tomlplusplus]=libtomlplusplus-dev
  [gcc-runtime]=gcc-mingw-w64-base
  [mingw-w64-runtime]=mingw-w64-common
)
name="ossimar-${version}-windows-x86_64"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top="$stage/$name"
mkdir -p "$top/licenses/common-licenses"
cp "$exe" "$top/ossimar.exe"
cp README.md "$top/README.md"
cp packaging/prometheus/ossimar.rules.yml "$top/ossimar.rules.yml"
cp LICENSE "$top/LICENSE.txt"
for library in "${!licences[@]}"; do
  copyright="/usr/share/doc/${licences[$library]}/copyright"
  cp "$copyright" "$top/licenses/$library.txt"
  for common in $(grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' "$copyright" | sort -u); do
    if [[ -f "$common" ]]; then
      cp "$common" "$top/licenses/common-licenses/"
    fi
  done
done

# Fixed times and order, so that the same inputs give the same zip.
find "$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
zip_file="$root/dist/$name.zip"
rm -f "$zip_file"
(cd "$stage" && find "$name" -print | LC_ALL=C sort | zip -X -q -@ "$zip_file")
echo "made dist/$name.zip"
