#!/usr/bin/env bash
# Benchmarks ossimar against the local service, all traffic on loopback,
# with public tools only (hyperfine, /usr/bin/time, curl) and prints:
#   - connections opened by one `set -verifySuccess=false` run, by host;
#   - wall time of that run against curl making the same three requests
#     (discovery, token, certificate) in one process with keep-alive, as a
#     median ratio over paired rounds;
#   - the peak resident memory (max RSS) of both;
#   - start-up time to the help text;
#   - favicon upload time and peak memory with 1, 8 and 32 MB icons;
#   - reading a fleet file of 10,000 tenants, and toml++'s share of it.
#   - a fleet of 1,000 tenants (BENCH_FLEET_TENANTS): status -f and sync
#     -dryRun against curl --parallel probing the same endpoints, and a full
#     sync of the fleet with every tenant changed against set runs;
#   - fleets of 1,000 and 10,000 tenants (BENCH_NGINX_TENANTS) served by
#     nginx, one server block per domain by SNI, whose handshakes cost
#     little: status -f (its DNS asked of knotd) and sync -dryRun against
#     curl --parallel, with user and system CPU.
#
# The password prompt needs a terminal: scripts/bench_pty.py runs a command
# on a fresh pseudo-terminal and types the password when echo goes off.
# curl runs under the same wrapper (nothing typed), so both sides carry its
# overhead; that overhead is also measured on its own (the wrapper running
# `true`) and the ratio is given with it subtracted from both sides.
#
#   scripts/bench.sh                 build in build/ and measure
#   BUILD_DIR=dir scripts/bench.sh   another build directory
#   BENCH_ROUNDS=10 BENCH_RUNS=10    paired rounds, runs per command a round
#   BENCH_ONLY=set                   only set: connections, time, memory, start-up
#   BENCH_ONLY=favicon               only the favicon uploads
#   BENCH_ONLY=nginx                 only the nginx fleets
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${BUILD_DIR:-build}
rounds=${BENCH_ROUNDS:-10}
runs=${BENCH_RUNS:-10}
only=${BENCH_ONLY:-}

bash scripts/setup.sh --all
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target ossimar ossimar_fleet_bench >/dev/null
ossimar=$root/$build_dir/ossimar

# The system's interpreter, not a version manager's shim that adds its own
# start-up to every wrapped run.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
wrap=("$python" -I -S "$root/scripts/bench_pty.py")

work=$(mktemp -d)
source scripts/local_service.sh
start_local_service "$python" "$work"
ca=$work/state/ca.pem
export SSL_CERT_FILE=$ca

user=admin@partner.localhost
user_q=admin%40partner.localhost
tenant=11111111-2222-3333-4444-555555555555
cname=bench.partner.localhost
password=bench-password
entry=https://localhost:$port
dc=https://mc-dc1.localhost:$port
printf '%s\n' "$password" >"$work/password"
"$python" tools/local-service/local_service.py issue --state-dir "$work/state" \
  --name "$cname" --out-cert "$work/cert.pem" --out-key "$work/key.pem"

control() {  # METHOD PATH: the local service's control API
  curl -sS --fail --cacert "$ca" -X "$1" "$entry/_control/$2"
}
new_token() {
  curl -sS --fail --cacert "$ca" \
    -H "Content-Type: application/x-www-form-urlencoded; charset=utf-8" \
    --data-binary "grant_type=password&username=$user_q&password=$password&client_id=backupAgent" \
    "$dc/api/idp/v1/token" |
    "$python" -c 'import json, sys; print(json.load(sys.stdin)["id_token"])'
}
# The same three requests as a run, in one curl process: keep-alive holds
# one connection per host. The last request's body is in the named file.
curl_run() {  # ENDPOINT_PATH BODY_FILE TOKEN
  printf '%s ' curl -sS --http1.1 --cacert "$ca" -o /dev/null \
    "'$entry/api/1/accounts/?login=$user_q'" \
    --next -sS --http1.1 --cacert "$ca" -o /dev/null \
    -H "'Content-Type: application/x-www-form-urlencoded; charset=utf-8'" \
    --data-binary "'grant_type=password&username=$user_q&password=$password&client_id=backupAgent'" \
    "'$dc/api/idp/v1/token'" \
    --next -sS --http1.1 --cacert "$ca" -o /dev/null \
    -H "'Content-Type: application/json; charset=utf-8'" \
    -H "'Authorization: Bearer $3'" --data-binary "@$2" "'$dc$1'"
}
median() { "$python" -c 'import statistics, sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
# Median max RSS in kB of a command run 5 times; the command is given as
# words after "--", and /usr/bin/time measures it alone, inside the wrapper.
max_rss() {  # [--password-file F] -- COMMAND...
  local pre=() samples=()
  while [[ $1 != -- ]]; do pre+=("$1"); shift; done
  shift
  for _ in 1 2 3 4 5; do
    "${wrap[@]}" "${pre[@]}" -- /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1
    samples+=("$(tail -n 1 "$work/rss")")
  done
  median "${samples[@]}"
}

set_args=(set -u "$user" -hostURL "$entry" -tenantID "$tenant" -cname "$cname"
          -cert "$work/cert.pem" -key "$work/key.pem" -verifySuccess=false)
ossimar_set="${wrap[*]} --password-file $work/password -- $ossimar ${set_args[*]}"

# The certificate request exactly as ossimar sends it.
"$python" - "$work" "$tenant" "$cname" <<'EOF'
import json, sys
work, tenant, cname = sys.argv[1:]
body = {"certificate": open(f"{work}/cert.pem").read(), "key": open(f"{work}/key.pem").read(),
        "tenant_id": tenant, "cname": cname, "use_letsencrypt": False}
open(f"{work}/set.json", "w").write(json.dumps(body, separators=(",", ":")))
EOF

echo
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(curl --version | head -n 1 | cut -d' ' -f1-2)"
echo "== ossimar: $ossimar"

if [[ -z $only || $only == set ]]; then
echo
echo "== connections opened by one run, by host (target: one per distinct host)"
control POST reset >/dev/null
echo "\$ $ossimar_set"
$ossimar_set >/dev/null
control GET connections >"$work/connections.json"
"$python" - "$work/connections.json" <<'EOF'
import json, sys
counts = json.load(open(sys.argv[1]))
for host, n in sorted(counts["by_host"].items()):
    print(f"  {host:40} {n} connection(s)")
print(f"  total {counts['total']}, by TLS server name {counts['by_sni']}, "
      f"failed handshakes {counts['handshake_failures_by_sni'] or 'none'}")
ok = all(n == 1 for n in counts["by_host"].values()) and counts["total"] == len(counts["by_host"])
print("  target " + ("met" if ok else "MISSED"))
EOF

echo
echo "== wall time: set -verifySuccess=false against curl with the same three requests"
token=$(new_token)
curl_set="${wrap[*]} -- $(curl_run /api/branding/v1/certificates "$work/set.json" "$token")"
wrapper_only="${wrap[*]} -- true"
echo "\$ hyperfine -N --warmup 2 --runs $runs --export-json ROUND.json \\"
echo "    '$ossimar_set' \\"
echo "    '$curl_set' \\"
echo "    '$wrapper_only'      # $rounds rounds"
for round in $(seq 1 "$rounds"); do
  hyperfine -N --warmup 2 --runs "$runs" --style none \
    --export-json "$work/round-$round.json" \
    "$ossimar_set" "$curl_set" "$wrapper_only" >/dev/null
done
"$python" - "$work" "$rounds" <<'EOF'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ratios, net_ratios, medians = [], [], {"ossimar": [], "curl": [], "wrapper": []}
for r in range(1, rounds + 1):
    results = json.load(open(f"{work}/round-{r}.json"))["results"]
    o, c, w = (statistics.median(x["times"]) for x in results)
    for name, value in zip(medians, (o, c, w)):
        medians[name].append(value)
    ratios.append(o / c)
    net_ratios.append((o - w) / (c - w))
for name, values in medians.items():
    print(f"  median {name:8} {statistics.median(values) * 1000:8.1f} ms"
          f"   (round medians {min(values) * 1000:.1f} .. {max(values) * 1000:.1f} ms)")
ratio, net = statistics.median(ratios), statistics.median(net_ratios)
print(f"  median ratio ossimar/curl over {rounds} paired rounds: {ratio:.3f} with the wrapper,"
      f" {net:.3f} with its overhead subtracted from both")
print("  target (<= 1.2) " + ("met" if net <= 1.2 else "MISSED"))
EOF

echo
echo "== peak resident memory of the same runs (median of 5, /usr/bin/time %M)"
rss_ossimar=$(max_rss --password-file "$work/password" -- "$ossimar" "${set_args[@]}")
eval "curl_words=($(curl_run /api/branding/v1/certificates "$work/set.json" "$token"))"
rss_curl=$(max_rss -- "${curl_words[@]}")
echo "\$ ${wrap[*]} --password-file $work/password -- /usr/bin/time -f %M $ossimar ${set_args[*]}"
echo "\$ ${wrap[*]} -- /usr/bin/time -f %M curl ... (the three requests above)"
"$python" - "$rss_ossimar" "$rss_curl" <<'EOF'
import sys
o, c = (float(x) for x in sys.argv[1:])
print(f"  ossimar {o / 1024:.1f} MB, curl {c / 1024:.1f} MB, difference {(o - c) / 1024:+.1f} MB")
print("  target (<= curl + 4 MB) " + ("met" if o <= c + 4096 else "MISSED"))
EOF

echo
echo "== start-up to the help text, beside two references: a process that does"
echo "   nothing, and curl loading the same libcurl and its libraries"
echo "\$ hyperfine -N --warmup 5 --runs 100 '$ossimar -help' 'curl --version' '/usr/bin/true'"
hyperfine -N --warmup 5 --runs 100 --style none --export-json "$work/help.json" \
  "$ossimar -help" "curl --version" "/usr/bin/true" >/dev/null
"$python" - "$work/help.json" <<'EOF'
import json, statistics, sys
for result in json.load(open(sys.argv[1]))["results"]:
    times = result["times"]
    print(f"  {result['command'].split('/')[-1]:16} median {statistics.median(times) * 1000:6.2f} ms,"
          f" min {min(times) * 1000:6.2f} ms")
EOF

fi

if [[ -z $only || $only == favicon ]]; then
echo
echo "== favicon upload with 1, 8 and 32 MB icons (target: linear growth)"
for size in 1 8 32; do
  head -c $((size * 1024 * 1024)) /dev/urandom >"$work/icon-$size.bin"
  "$python" - "$work/icon-$size.bin" "$cname" "$work/favicon-$size.json" <<'EOF'
import base64, json, sys
icon, cname, out = sys.argv[1:]
body = {"image": base64.b64encode(open(icon, "rb").read()).decode(), "hostname": cname}
open(out, "w").write(json.dumps(body, separators=(",", ":")))
EOF
done
echo "\$ hyperfine -N --warmup 1 --runs 5 \\"
echo "    '${wrap[*]} --password-file $work/password -- $ossimar favicon -u $user -hostURL $entry -cname $cname -icon ICON' \\"
echo "    '${wrap[*]} -- curl ... (discovery, token, favicon with the same body)'"
for size in 1 8 32; do
  # Forget the stored requests of the last size; a new token after that.
  control POST reset >/dev/null
  token=$(new_token)
  favicon_args=(favicon -u "$user" -hostURL "$entry" -cname "$cname" -icon "$work/icon-$size.bin")
  hyperfine -N --warmup 1 --runs 5 --style none --export-json "$work/favicon-$size-time.json" \
    "${wrap[*]} --password-file $work/password -- $ossimar ${favicon_args[*]}" \
    "${wrap[*]} -- $(curl_run /api/branding/v1/favicon "$work/favicon-$size.json" "$token")" \
    >/dev/null
  rss=$(max_rss --password-file "$work/password" -- "$ossimar" "${favicon_args[@]}")
  eval "curl_words=($(curl_run /api/branding/v1/favicon "$work/favicon-$size.json" "$token"))"
  rss_c=$(max_rss -- "${curl_words[@]}")
  echo "$size $rss $rss_c" >>"$work/favicon-rss"
  control POST reset >/dev/null
done
"$python" - "$work" <<'EOF'
import json, statistics, sys
work = sys.argv[1]
rows = {}
for line in open(f"{work}/favicon-rss"):
    size, rss, rss_c = line.split()
    o, c = (statistics.median(r["times"]) for r in
            json.load(open(f"{work}/favicon-{size}-time.json"))["results"])
    rows[int(size)] = (o * 1000, c * 1000, float(rss) / 1024, float(rss_c) / 1024)
print("  icon   ossimar time  curl time  ossimar RSS  curl RSS")
for size, (o, c, m, mc) in rows.items():
    print(f"  {size:2} MB  {o:9.0f} ms  {c:6.0f} ms  {m:8.1f} MB  {mc:6.1f} MB")
def slopes(i):
    a, b, c = (rows[s][i] for s in (1, 8, 32))
    return (b - a) / 7, (c - b) / 24
for name, i, unit in (("time", 0, "ms"), ("memory", 2, "MB")):
    low, high = slopes(i)
    print(f"  ossimar {name} per added MB: {low:.2f} {unit} from 1 to 8 MB, {high:.2f} {unit} "
          f"from 8 to 32 MB" + ("  (linear)" if 0.67 <= high / low <= 1.5 else "  (NOT linear)"))
ours, theirs = slopes(2)[1], slopes(3)[1]
print(f"  memory per added MB of icon from 8 to 32 MB: ossimar {ours:.2f} MB, curl {theirs:.2f} MB")
print("  target (<= curl's) " + ("met" if ours <= theirs else "MISSED"))
EOF

fi

if [[ -z $only ]]; then
echo
echo "== fleet file of 10,000 tenants, read in one process (target: well under"
echo "   a second), beside toml++'s parse of the same text alone"
echo "\$ $build_dir/ossimar_fleet_bench 10000 20"
"$root/$build_dir/ossimar_fleet_bench" 10000 20

# A fleet on the local service: every tenant's domain with a certificate of
# its own, and a DNS server (knotd on 127.0.0.1) that holds their CNAMEs.
fleet_tenants=${BENCH_FLEET_TENANTS:-1000}
echo
echo "== fleet of $fleet_tenants tenants: ossimar status -f (and sync -dryRun)"
echo "   against curl --parallel --parallel-max 16 fetching the same endpoints"
echo "   (goals: wall time ratio <= 1.0, peak memory within curl's + 10 MB);"
echo "   then a full sync of the fleet with every tenant changed, against set"
echo "   runs one after another (20 timed, scaled), verification's delay 1 s"
echo "\$ scripts/bench_fleet.py --tenants $fleet_tenants --ossimar $build_dir/ossimar --changed"
"$python" "$root/scripts/bench_fleet.py" --tenants "$fleet_tenants" --rounds 3 \
  --ossimar "$ossimar" --changed
fi

if [[ -z $only || $only == nginx ]]; then
for tenants in ${BENCH_NGINX_TENANTS:-1000 10000}; do
  echo
  echo "== fleet of $tenants tenants served by nginx: status -f (DNS from knotd)"
  echo "   and sync -dryRun against curl --parallel --parallel-max 16 fetching"
  echo "   the same endpoints, medians of 3 (goals: wall time <= 1.0 x curl's,"
  echo "   peak memory within curl's + 10 MB)"
  echo "\$ scripts/bench_fleet.py --server nginx --tenants $tenants --ossimar $build_dir/ossimar"
  "$python" "$root/scripts/bench_fleet.py" --server nginx --tenants "$tenants" --rounds 3 \
    --ossimar "$ossimar"
done
fi
