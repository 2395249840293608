#!/usr/bin/env bash
# The main job, end to end on this machine: builds ossimar, starts the local
# emulation of the service on 127.0.0.1, makes a certificate for a demo
# domain and runs a real `set` with verification against it. Type any
# password at the prompt.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ossimar

work=$(mktemp -d)
source scripts/local_service.sh
start_local_service python3 "$work"

domain=portal.demo-partner.test
python3 tools/local-service/local_service.py issue --state-dir "$work/state" \
  --name "$domain" --out-cert "$work/cert.pem" --out-key "$work/key.pem"

command=(./build/ossimar set -u admin@partner.localhost
         -hostURL "https://localhost:$port"
         -tenantID 11111111-2222-3333-4444-555555555555
         -cname "$domain" -cert "$work/cert.pem" -key "$work/key.pem")
echo
echo "local service: https://localhost:$port (its CA is trusted through SSL_CERT_FILE)"
echo "running: ${command[*]}"
echo "type any password; the check of the branded endpoint starts after a minute"
echo
status=0
SSL_CERT_FILE="$work/state/ca.pem" "${command[@]}" || status=$?
echo
echo "ossimar exited with status $status; the service saw:"
sed 1d "$work/service.log"
exit "$status"
