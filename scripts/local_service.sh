# Sourced by scripts that run ossimar against the local service.
#
#   start_local_service PYTHON WORK
#
# starts tools/local-service on a free loopback port with its state in
# WORK/state and its log in WORK/service.log, accepting any password, and
# sets `service_pid` and `port`. It stops the service and removes WORK when
# the calling script exits.

start_local_service() {
  local python=$1
  _local_service_work=$2
  service_pid=
  trap _stop_local_service EXIT

  "$python" tools/local-service/local_service.py serve \
    --state-dir "$_local_service_work/state" --any-password \
    --ready-file "$_local_service_work/port" \
    >"$_local_service_work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 300); do
    [[ -s "$_local_service_work/port" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$_local_service_work/port" ]]; then
    echo "the local service did not start:" >&2
    cat "$_local_service_work/service.log" >&2
    exit 1
  fi
  port=$(cat "$_local_service_work/port")
}

_stop_local_service() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$_local_service_work"
}
