#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each in turn.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Default: 30 seconds for every target. Each run starts from the committed
# seeds in fuzz/seeds/<target>/ and from fuzz/corpus-<target>/, where new
# inputs are kept (not committed). An input that crashes a target or fails
# one of its checks is saved under build-fuzz/artifacts/ and makes the
# script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build_dir=${OSSIMAR_FUZZ_BUILD_DIR:-build-fuzz}

# Longest input for each target: enough for its structure, short enough
# for many runs a second.
declare -A max_len=(
  [flag_set]=512
  [uuid]=64
  [hostname]=256
  [records]=4096
  [to_json]=1024
  [query_escape]=256
  [quote]=256
  [url]=512
  [first_certificate]=4096
  [check]=8192
  [fleet_file]=4096
  [dns_answer]=4096
  [revocation_list]=4096
)
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(flag_set uuid hostname records to_json query_escape quote url
           first_certificate check fleet_file dns_answer revocation_list)
fi
for target in "${targets[@]}"; do
  if [[ -z "${max_len[$target]:-}" ]]; then
    echo "unknown fuzz target: $target" >&2
    exit 2
  fi
done

bash scripts/setup.sh --all
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSSIMAR_FUZZ=ON -DOSSIMAR_TESTS=OFF \
  >/dev/null
cmake --build "$build_dir" --target fuzzers -j "$(nproc)"

# Readable stack traces in the reports, where a symbolizer is installed.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
      break
    fi
  done
fi

artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"
failed=()
for target in "${targets[@]}"; do
  corpus="fuzz/corpus-$target"
  log="$build_dir/fuzz-$target.log"
  mkdir -p "$corpus"
  echo "== fuzz_$target: ${seconds}s, max_len ${max_len[$target]}"
  if "$build_dir/fuzz/fuzz_$target" "$corpus" "fuzz/seeds/$target" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" >"$log" 2>&1; then
    # The last status line and the totals.
    grep -E '^#[0-9]+' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  else
    echo "fuzz_$target FAILED; the input is in $artifacts/, the log in $log:"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
