#!/usr/bin/env bash
# Drives the bash completion function of ossimar as bash does when Tab is
# pressed, and compares the candidates it offers with what they must be.
#
#   tests/package/completion_test.sh COMPLETION_FILE
set -uo pipefail

completion_file=$1
# shellcheck source=/dev/null
source "$completion_file" || exit 1

if [[ $(complete -p ossimar 2>/dev/null) != "complete -F _ossimar ossimar" ]]; then
  echo "FAIL: $completion_file does not register _ossimar for ossimar"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir certs
touch cert.pem chain.pem key.pem favicon.png notes.txt certs/leaf.pem \
  2024:cert.pem

failures=0

# expect LINE CANDIDATE...: completes at the end of LINE. The words are split
# as bash splits them with its default COMP_WORDBREAKS: at blanks, and ":"
# and "=" as words of their own (unless split_equals is off, as when a user
# has taken "=" out of COMP_WORDBREAKS). Right after a ":" bash completes
# the word ":" itself.
split_equals=1
expect() {
  local line=$1
  shift
  local words=() split=${line//:/ : }
  ((split_equals)) && split=${split//=/ = }
  read -r -a words <<<"$split"
  if [[ $line == *" " ]] || { ((split_equals)) && [[ $line == *"=" ]]; }; then
    words+=("")
  fi
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _ossimar ossimar "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"

  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' ')
  want=$(printf '%s\n' "$@" | LC_ALL=C sort | paste -sd' ')
  if [[ $got != "$want" ]]; then
    echo "FAIL: [$line] offered [$got], expected [$want]"
    failures=$((failures + 1))
  else
    echo "ok: [$line] [$got]"
  fi
}

# Sub-commands and the top-level words.
expect 'ossimar ' check delete favicon set status sync
expect 'ossimar s' set status sync
expect 'ossimar de' delete
expect 'ossimar f' favicon
expect 'ossimar x'
expect 'ossimar -' -h -help -version --version
expect 'ossimar --v' --version

# Options of each sub-command, with one or two hyphens.
expect 'ossimar set -' -u -hostURL -cname -tenantID -cert -key \
  -useLetsencrypt -insecure -verifySuccess -h -help
expect 'ossimar set -c' -cert -cname
expect 'ossimar set --ve' --verifySuccess
expect 'ossimar delete -' -tenantID -u -hostURL -insecure -skipRouterRequest \
  -h -help
expect 'ossimar favicon -i' -icon -insecure
expect 'ossimar check -' -cert -cname -key -json -h -help
expect 'ossimar check -c' -cert -cname
expect 'ossimar check --j' --json
expect 'ossimar sync -' -f -hostURL -only -auditLog -parallel -probeTimeout -prometheus -rate \
  -dryRun -insecure -verifySuccess -json -plan -revocation -h -help
expect 'ossimar sync -parallel 4 -d' -dryRun
expect 'ossimar sync -o' -only
expect 'ossimar sync -a' -auditLog
expect 'ossimar sync -pl' -plan
expect 'ossimar sync -r' -rate -revocation
expect 'ossimar status -r' -revocation
expect 'ossimar sync -auditLog n' notes.txt
expect 'ossimar status -f fleet.toml -o' -only
expect 'ossimar upload -'

# File names after the options that name a file, in each spelling.
expect 'ossimar set -cert ' 2024:cert.pem cert.pem certs chain.pem \
  favicon.png key.pem notes.txt
expect 'ossimar set -cert c' cert.pem certs chain.pem
expect 'ossimar set -u me -key k' key.pem
expect 'ossimar set --key=k' key.pem
expect 'ossimar set -cert=' 2024:cert.pem cert.pem certs chain.pem \
  favicon.png key.pem notes.txt
expect 'ossimar check -cname a.example -cert certs/' certs/leaf.pem
expect 'ossimar check -json -key k' key.pem
expect 'ossimar status -p' -parallel -probeTimeout -prometheus
expect 'ossimar status -n' -nagios
expect 'ossimar status -prometheus certs/' certs/leaf.pem
expect 'ossimar status -f certs/' certs/leaf.pem
expect 'ossimar status -dnsServer 127.0.0.1 -j' -json
expect 'ossimar favicon -icon f' favicon.png
expect 'ossimar sync -dryRun -f n' notes.txt
split_equals=0
expect 'ossimar set -key=k' -key=key.pem
expect 'ossimar favicon -icon=' -icon=2024:cert.pem -icon=cert.pem \
  -icon=certs -icon=chain.pem -icon=favicon.png -icon=key.pem -icon=notes.txt
expect 'ossimar set -cname=a'
split_equals=1

# A URL or a file name with ":", which bash also breaks words at: the
# options go on after it, and a file name is completed in bash's last word.
expect 'ossimar set -hostURL https://h.example -c' -cert -cname
expect 'ossimar set -hostURL=https://h.example:8443 -u me -k' -key
expect 'ossimar delete --hostURL https://127.0.0.1:8443/ -s' -skipRouterRequest
expect 'ossimar set -hostURL https://h.example -cert 2024:c' cert.pem
expect 'ossimar set -cert 2024:' :cert.pem
expect 'ossimar set -hostURL https:'

# Values that are not files, switches, and the end of the options.
expect 'ossimar set -cname '
expect 'ossimar delete -tenantID '
expect 'ossimar favicon -cert '
expect 'ossimar set -insecure -k' -key
expect 'ossimar set -insecure '
expect 'ossimar set -u me -c' -cert -cname
expect 'ossimar set -cname -c'
expect 'ossimar set stray -c'
expect 'ossimar set -- -c'

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
