#!/usr/bin/env bash
# Builds the libraries that the Windows build of ossimar links, for 64-bit
# Windows with MinGW-w64, from Debian's own source packages: libcurl over
# Schannel (the Windows TLS and trust store), OpenSSL's libcrypto alone for
# `ossimar check` (no libssl is linked), RE2, c-ares for `ossimar status`,
# GoogleTest and the nlohmann/json headers; the toml++ headers come from
# Debian's binary package. Nothing comes from anywhere but Debian's
# archive, and everything is built as static libraries.
#
#   scripts/build_windows_deps.sh [--prefix-file FILE]
#
# The result is kept in a cache directory keyed by the source package
# versions, the compiler and this script, so a second run only checks the
# versions. The install prefix is printed on the last line (and written to
# FILE when asked). OSSIMAR_WIN_DEPS_CACHE chooses the cache directory
# (default /var/cache/ossimar-win-deps when it can be written, else
# ~/.cache/ossimar-win-deps).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="${JOBS:-2}"
prefix_file=
if [[ "${1:-}" == "--prefix-file" ]]; then
  prefix_file="$2"
fi

say() { echo "build_windows_deps: $*" >&2; }

sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi

# The tools: cross compilers, CMake, dpkg-source to unpack the sources, and
# what RE2 needs to generate its Unicode tables from Debian's data, as
# Debian's own build does (its repacked source leaves them out).
needed=(g++-mingw-w64-x86-64 cmake ninja-build dpkg-dev perl make curl python3
  python3-six unicode-data)
bash "$root/scripts/setup.sh" "${needed[@]}"

# apt-get source needs deb-src entries. When none is configured, add one
# beside each deb entry for the length of this run only.
added_sources=()
remove_added_sources() {
  if ((${#added_sources[@]} > 0)); then
    "${sudo[@]}" rm -f "${added_sources[@]}"
    say "removed the temporary deb-src entries: ${added_sources[*]}"
  fi
}
work=
staging=
cleanup() {
  remove_added_sources
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
  # A build that stopped half-way leaves nothing behind in the cache.
  if [[ -n "$staging" ]]; then rm -rf "$staging"; fi
}
trap cleanup EXIT

if [[ -z "$(apt-get indextargets 'Created-By: Sources' 2>/dev/null)" ]]; then
  deb822=/etc/apt/sources.list.d/ossimar-windows-deps-src.sources
  one_line=/etc/apt/sources.list.d/ossimar-windows-deps-src.list
  # deb822 files: the same stanzas with Types: deb-src (disabled ones stay
  # out); one-line files: each deb line as a deb-src line.
  stanzas=$(
    for file in /etc/apt/sources.list.d/*.sources; do
      [[ -e "$file" ]] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Enabled:[ \t]*no/ { next }
           /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, "");
             print }' "$file"
    done
  )
  lines=$(
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -e "$file" ]] || continue
      sed -n 's/^[ \t]*deb[ \t]/deb-src /p' "$file"
    done
  )
  if [[ -n "$stanzas" ]]; then
    printf '%s\n' "$stanzas" | "${sudo[@]}" tee "$deb822" >/dev/null
    added_sources+=("$deb822")
  fi
  if [[ -n "$lines" ]]; then
    printf '%s\n' "$lines" | "${sudo[@]}" tee "$one_line" >/dev/null
    added_sources+=("$one_line")
  fi
  if ((${#added_sources[@]} == 0)); then
    say "no deb entry in apt's sources to derive a deb-src entry from" >&2
    exit 1
  fi
  say "apt has no deb-src entry: added ${added_sources[*]} for this run"
  "${sudo[@]}" apt-get update -qq
elif [[ -z "$(apt-cache showsrc --only-source curl 2>/dev/null)" ]]; then
  "${sudo[@]}" apt-get update -qq
fi

# Exact source versions, as apt-get source would take them.
sources=(curl re2 googletest nlohmann-json3 c-ares openssl)
declare -A version
for source in "${sources[@]}"; do
  if [[ "$source" == openssl ]]; then
    continue
  fi
  dsc=$(apt-get source --only-source --print-uris "$source" 2>/dev/null |
    awk '{print $2}' | grep '\.dsc$' | head -n1)
  if [[ -z "$dsc" ]]; then
    say "apt knows no source package $source"
    exit 1
  fi
  dsc=${dsc%.dsc}
  version[$source]=${dsc#*_}
done

# The archive drops a security update's files once the next one is out,
# while apt may still list it: take the first listed openssl version whose
# files can all be fetched.
for candidate in $(apt-cache showsrc --only-source openssl 2>/dev/null |
  awk '/^Version:/ {print $2}'); do
  uris=$(apt-get source --only-source --print-uris "openssl=$candidate" 2>/dev/null |
    awk -F"'" '/^'"'"'/ {print $2}')
  [[ -n "$uris" ]] || continue
  reachable=1
  for uri in $uris; do
    if ! curl -sfIL -o /dev/null "$uri"; then
      say "openssl $candidate is listed but $uri cannot be fetched"
      reachable=0
      break
    fi
  done
  if ((reachable)); then
    version[openssl]=$candidate
    break
  fi
done
if [[ -z "${version[openssl]:-}" ]]; then
  say "no listed openssl source version can be fetched"
  exit 1
fi

# toml++ is header-only, and the headers of Debian's libtomlplusplus-dev
# are the whole library (they compile in place unless TOML_HEADER_ONLY=0
# is defined): the binary package is taken as it is. (The archive's mirror
# here lacks the repacked upstream tarball of its source package.)
toml_package=libtomlplusplus-dev
toml_version=$(apt-cache policy "$toml_package" 2>/dev/null |
  awk '/Candidate:/ {print $2}')
if [[ -z "$toml_version" || "$toml_version" == "(none)" ]]; then
  say "apt knows no package $toml_package"
  exit 1
fi

key=$(
  {
    for source in "${sources[@]}"; do echo "$source ${version[$source]}"; done
    echo "$toml_package $toml_version"
    x86_64-w64-mingw32-g++-posix --version | head -n1
    cmake --version | head -n1
    sha256sum "$0" "$toolchain" | awk '{print $1}'
  } | sha256sum | cut -c1-16
)

cache="${OSSIMAR_WIN_DEPS_CACHE:-/var/cache/ossimar-win-deps}"
if ! mkdir -p "$cache" 2>/dev/null || [[ ! -w "$cache" ]]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/ossimar-win-deps"
  mkdir -p "$cache"
fi
prefix="$cache/$key"

if [[ -f "$prefix/.complete" ]]; then
  say "up to date in $prefix"
else
  say "building into $prefix from:"
  for source in "${sources[@]}"; do say "  $source ${version[$source]}"; done
  say "  $toml_package $toml_version (headers)"
  work=$(mktemp -d)
  staging="$prefix.partial.$$"
  rm -rf "$staging"

  apt_options=()
  if ((EUID == 0)); then
    # apt drops to the _apt user to download, which cannot write here.
    apt_options=(-o APT::Sandbox::User=root)
  fi
  (
    cd "$work"
    for source in "${sources[@]}"; do
      apt-get "${apt_options[@]}" source -qq --only-source \
        "$source=${version[$source]}" >"$work/source-$source.log" 2>&1 || {
        cat "$work/source-$source.log" >&2
        exit 1
      }
    done
    apt-get "${apt_options[@]}" download -qq "$toml_package=$toml_version" \
      >"$work/download-$toml_package.log" 2>&1 || {
      cat "$work/download-$toml_package.log" >&2
      exit 1
    }
  )

  # Unpacked source directory of a package: NAME-UPSTREAMVERSION.
  source_dir() {
    local upstream=${version[$1]#*:}
    upstream=${upstream%-*}
    echo "$work/$1-$upstream"
  }

  build() {
    local name=$1
    shift
    say "building $name"
    cmake -S "$(source_dir "$name")" -B "$work/build-$name" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_PREFIX_PATH="$staging" \
      -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name.log" 2>&1 &&
      cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
      cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 || {
      tail -n 60 "$work/$name.log" >&2
      say "building $name failed"
      exit 1
    }
  }

  build nlohmann-json3 -DJSON_BuildTests=OFF -DJSON_Install=ON
  say "installing the toml++ headers"
  dpkg-deb -x "$work/${toml_package}_"*.deb "$work/$toml_package"
  mkdir -p "$staging/include"
  cp -r "$work/$toml_package/usr/include/toml++" "$staging/include/"
  # The resolver library alone, with its CMake package (c-ares::cares).
  # 1.18's inet_net_pton.c uses INADDRSZ, which only non-Windows system
  # headers define.
  build c-ares -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_INSTALL=ON \
    -DCARES_BUILD_TESTS=OFF -DCARES_BUILD_TOOLS=OFF -DCMAKE_C_FLAGS=-DINADDRSZ=4
  (
    cd "$(source_dir re2)"
    perl re2/make_perl_groups.pl >re2/perl_groups.cc
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  )
  build re2 -DRE2_BUILD_TESTING=OFF
  build googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  # HTTP and HTTPS only, over Schannel; no compression, IDN, PSL, SSH or
  # HTTP/2 libraries, and no CA bundle of its own: Schannel uses the
  # Windows certificate store. File names it is given are UTF-8.
  build curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_CA_BUNDLE=none \
    -DENABLE_UNICODE=ON \
    -DCURL_CA_PATH=none

  # libcrypto only: no modules, DSOs or engines to load from a folder at
  # run time, no legacy algorithms. libssl is built by the same target but
  # removed, so nothing can link it by mistake. OpenSSL's own directory
  # (configuration, certificates) is never read by ossimar on Windows.
  say "building openssl"
  (
    cd "$(source_dir openssl)"
    ./Configure mingw64 no-shared no-module no-dso no-engine no-legacy \
      no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="$staging" --libdir=lib &&
      make -j "$jobs" build_libs &&
      make install_dev
  ) >"$work/openssl.log" 2>&1 || {
    tail -n 60 "$work/openssl.log" >&2
    say "building openssl failed"
    exit 1
  }
  rm -f "$staging"/lib/libssl.* "$staging"/lib/pkgconfig/libssl.pc \
    "$staging"/lib/pkgconfig/openssl.pc

  {
    for source in "${sources[@]}"; do
      echo "$source ${version[$source]}"
    done
    echo "$toml_package $toml_version"
  } >"$staging/SOURCES"
  touch "$staging/.complete"
  rm -rf "$prefix"
  mv "$staging" "$prefix"
  staging=
  say "done: $prefix"
fi

if [[ -n "$prefix_file" ]]; then
  echo "$prefix" >"$prefix_file"
fi
echo "$prefix"
