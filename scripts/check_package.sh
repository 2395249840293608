#!/usr/bin/env bash
# Checks the release artefacts that scripts/package.sh made in dist/:
#   - lintian finds no error in the .deb;
#   - the .deb holds exactly the files it should;
#   - unpacked into an empty root together with the packages it declares
#     it needs (and theirs, and nothing else), ossimar runs: --version and -h;
#   - the man page renders without warnings;
#   - systemd finds nothing wrong in the sync and status services and timers;
#   - bash completes sub-commands, options and file names;
#   - the zip holds ossimar.exe, the README and the licences, and the
#     executable reports its version under wine when wine is there.
#
#   scripts/check_package.sh        (after scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --package
start=$SECONDS
step() { echo "== check_package: $* (at $((SECONDS - start)) s)"; }
fail() {
  echo "check_package: FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(ossimar VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb="dist/ossimar_${version}_amd64.deb"
zip="dist/ossimar-${version}-windows-x86_64.zip"
[[ -f "$deb" ]] || fail "$deb is missing: run scripts/package.sh first"
[[ -f "$zip" ]] || fail "$zip is missing: run scripts/package.sh first"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step "lintian"
# Errors fail the check; warnings and notes are shown.
lintian --fail-on error --info --tag-display-limit 0 "$deb" ||
  fail "lintian reports errors"

step "contents"
expected_files="./usr/bin/ossimar
./usr/lib/systemd/system/ossimar-status.service
./usr/lib/systemd/system/ossimar-status.timer
./usr/lib/systemd/system/ossimar-sync.service
./usr/lib/systemd/system/ossimar-sync.timer
./usr/share/bash-completion/completions/ossimar
./usr/share/doc/ossimar/changelog.gz
./usr/share/doc/ossimar/copyright
./usr/share/man/man1/ossimar.1.gz
./usr/share/ossimar/ossimar.rules.yml"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
[[ "$files" == "$expected_files" ]] ||
  fail "the package holds:"$'\n'"$files"$'\n'"instead of:"$'\n'"$expected_files"
dpkg-deb -f "$deb" Package Version Architecture Depends

step "systemd units"
units="$work/units"
mkdir -p "$units"
dpkg-deb -x "$deb" "$units"
# Only the package's own units are looked at (the machine's are not those of
# a real boot), with the package's ossimar as ExecStart.
SYSTEMD_UNIT_PATH="$units/usr/lib/systemd/system:" systemd-analyze verify \
  --man=no --recursive-errors=no --root="$units" \
  ossimar-sync.service ossimar-sync.timer ossimar-status.service \
  ossimar-status.timer ||
  fail "systemd-analyze verify reports problems in the units"
! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q postinst ||
  fail "the package has a postinst: the timer must stay disabled"

step "a root with the declared dependencies only"
python3 scripts/root_from_depends.py "$deb" >"$work/closure"
echo "$(wc -l <"$work/closure") packages: $(paste -sd' ' "$work/closure")"
# Downloaded packages are kept for the next run, one file per version.
debs=${OSSIMAR_PACKAGE_DEBS:-/var/cache/ossimar-package-debs}
if ! mkdir -p "$debs" 2>/dev/null || [[ ! -w "$debs" ]]; then
  debs="${XDG_CACHE_HOME:-$HOME/.cache}/ossimar-package-debs"
  mkdir -p "$debs"
fi
apt_options=()
sudo=(sudo)
if ((EUID == 0)); then
  sudo=()
  # apt drops to the _apt user to download, which cannot write here.
  apt_options=(-o APT::Sandbox::User=root)
fi
mkdir "$work/root"
while IFS== read -r package package_version; do
  # apt writes an epoch's colon as %3a in file names.
  pattern="${package}_${package_version//:/%3a}_*.deb"
  if ! compgen -G "$debs/$pattern" >/dev/null; then
    # Lists that are missing or older than the archive: read them again once.
    (cd "$debs" && apt-get "${apt_options[@]}" download -qq "$package=$package_version" </dev/null) ||
      { "${sudo[@]}" apt-get update -qq </dev/null && (cd "$debs" &&
        apt-get "${apt_options[@]}" download -qq "$package=$package_version" </dev/null); }
  fi
  for file in "$debs"/$pattern; do
    dpkg-deb -x "$file" "$work/root"
  done
done <"$work/closure"
dpkg-deb -x "$deb" "$work/root"
chroot=$(command -v chroot)
root_run() {
  if ((EUID == 0)); then
    env -i "$chroot" "$work/root" "$@"
  else
    env -i "$(command -v unshare)" --map-root-user "$chroot" "$work/root" "$@"
  fi
}
line=$(root_run /usr/bin/ossimar --version) || fail "ossimar --version failed in the root"
echo "$line"
[[ "$line" =~ ^ossimar\ ${version//./\\.}\ \(libcurl\ [0-9]+\.[0-9]+\.[0-9]+,\ OpenSSL/[0-9.]+[a-z]*\)$ ]] ||
  fail "unexpected version line: $line"
status=0
root_run /usr/bin/ossimar -h >"$work/help.out" 2>"$work/help.err" || status=$?
((status == 0)) || fail "ossimar -h exited $status in the root"
# The same bytes as the packaged binary prints on this system.
status=0
"$work/root/usr/bin/ossimar" -h >"$work/host.out" 2>"$work/host.err" || status=$?
((status == 0)) || fail "ossimar -h exited $status on this system"
cmp "$work/help.out" "$work/host.out" && cmp "$work/help.err" "$work/host.err" ||
  fail "ossimar -h prints something else in the root"
grep -q '^Usage of set:$' "$work/help.err" || fail "no option listing from ossimar -h"

step "man page"
man_page="$work/root/usr/share/man/man1/ossimar.1.gz"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" \
  >"$work/man.txt" 2>"$work/man.err" || fail "man could not render the page"
if [[ -s "$work/man.err" ]]; then
  cat "$work/man.err" >&2
  fail "the man page renders with warnings"
fi
for section in NAME SYNOPSIS COMMANDS OPTIONS ENVIRONMENT "EXIT STATUS"; do
  grep -q "^$section\$" "$work/man.txt" || fail "the man page has no $section"
done

step "bash completion"
bash tests/package/completion_test.sh \
  "$work/root/usr/share/bash-completion/completions/ossimar" >"$work/completion.log" ||
  { cat "$work/completion.log"; fail "bash completion"; }
tail -n1 "$work/completion.log"

step "zip"
name="ossimar-${version}-windows-x86_64"
entries=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
for entry in ossimar.exe README.md LICENSE.txt licenses/libcurl.txt \
  licenses/re2.txt licenses/nlohmann-json.txt licenses/openssl-libcrypto.txt \
  licenses/gcc-runtime.txt licenses/mingw-w64-runtime.txt licenses/c-ares.txt \
  licenses/tomlplusplus.txt ossimar.rules.yml; do
  grep -qx "$name/$entry" <<<"$entries" || fail "the zip has no $name/$entry"
done
echo "$entries"
unzip -q "$zip" -d "$work/zip"
file "$work/zip/$name/ossimar.exe" | grep -q 'PE32+ executable (console) x86-64' ||
  fail "ossimar.exe is not a 64-bit Windows console program"
if command -v wine >/dev/null; then
  # A wine prefix of its own, with no display and no offers to install
  # Mono or Gecko; ended and removed with the work folder.
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
  wineboot --init >/dev/null 2>&1
  line=$(wine "$work/zip/$name/ossimar.exe" --version </dev/null | tr -d '\r') ||
    fail "ossimar.exe --version failed under wine"
  echo "$line"
  [[ "$line" =~ ^ossimar\ ${version//./\\.}\ \(libcurl\ [0-9]+\.[0-9]+\.[0-9]+,\ Schannel\)$ ]] ||
    fail "unexpected version line from ossimar.exe: $line"
else
  echo "wine is not installed: ossimar.exe not run"
fi

step "done"
