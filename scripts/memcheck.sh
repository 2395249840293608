#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck: the unit tests
# directly, the end-to-end tests with the built binary wrapped in valgrind.
# tests/valgrind.supp suppresses library-internal noise only.
#   scripts/memcheck.sh                  build in build-valgrind/ and run
#   BUILD_DIR=dir scripts/memcheck.sh    another build directory
#   MEMCHECK_PARTS="unit e2e"            the parts to run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${BUILD_DIR:-build-valgrind}
parts=${MEMCHECK_PARTS:-unit e2e}

bash scripts/setup.sh --all
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build_dir" -j 2 >/dev/null

logs=$root/$build_dir/memcheck
rm -rf "$logs"
mkdir -p "$logs"
# No vgdb pipes: the end-to-end tests check that a run leaves no file in
# its temporary directory.
valgrind_args=(--error-exitcode=99 --leak-check=full
               --show-leak-kinds=definite,indirect
               --errors-for-leak-kinds=definite,indirect --track-origins=yes
               --num-callers=30 --vgdb=no
               --suppressions="$root/tests/valgrind.supp")
status=0

if [[ " $parts " == *" unit "* ]]; then
  echo "== unit tests under memcheck (log: $logs/unit.*.log)"
  (cd "$build_dir/tests" &&
    valgrind "${valgrind_args[@]}" --log-file="$logs/unit.%p.log" ./ossimar_tests) ||
    status=1
fi

if [[ " $parts " == *" e2e "* ]]; then
  echo "== end-to-end tests with the binary under memcheck (log: $logs/e2e.*.log)"
  wrapper=$logs/ossimar
  {
    echo '#!/bin/sh'
    printf 'exec valgrind'
    printf ' %q' "${valgrind_args[@]}" "--log-file=$logs/e2e.%p.log" "$root/$build_dir/ossimar"
    echo ' "$@"'
  } >"$wrapper"
  chmod +x "$wrapper"
  # Every end-to-end test that runs the binary, except the system-call
  # trace of file writes: valgrind writes its own log file.
  tests=()
  for file in tests/e2e/test_*.py; do
    name=$(basename "$file" .py)
    case $name in
      test_local_service) ;;  # does not run the binary
      test_secrets)
        tests+=(test_secrets.SignalAtPromptTest
                test_secrets.NoFileWrittenTest.test_trace_reading_sees_writes) ;;
      # valgrind gives the program a copy of the environment: the one the
      # system shows for the process is valgrind's own.
      test_password_environment)
        tests+=(test_password_environment.PasswordFromEnvironmentTest) ;;
      *) tests+=("$name") ;;
    esac
  done
  (cd tests/e2e &&
    OSSIMAR_BINARY=$wrapper OSSIMAR_SOURCE_DIR=$root OSSIMAR_E2E_SLOWDOWN=20 \
      python3 -m unittest "${tests[@]}") ||
    status=1
fi

echo "== memcheck findings"
found=0
for log in "$logs"/*.log; do
  if grep -qE "ERROR SUMMARY: [1-9]" "$log"; then
    found=1
    echo "--- $log"
    cat "$log"
  fi
done
if ((found == 0)); then
  echo "none: every log ends with ERROR SUMMARY: 0 errors"
else
  status=1
fi
exit "$status"
