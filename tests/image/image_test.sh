#!/usr/bin/env bash
# Runs the container image (velka:latest unless named) the way a CI
# pipeline does: ports mapped to free ports of this host, the public URLs
# set through the environment, state in a volume. Downloads the PEM files,
# completes a v6.0 order with curl, stops and starts the container and
# finds the order again. Removes the container and the volume it made
# however it ends. Prints how long the start and the stop took.
set -uo pipefail

image=${1:-velka:latest}
name=velka-image-test-$$
volume=$name
workdir=$(mktemp -d)
passed=0

cleanup() {
  trap '' INT TERM HUP
  podman rm -f -t 0 "$name" >/dev/null 2>&1
  podman volume rm -f "$volume" >/dev/null 2>&1
  cd / && rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$workdir" || exit 1

fail() {
  echo "FAIL: $1" >&2
  echo "--- podman logs $name:" >&2
  podman logs "$name" >&2 2>&1
  exit 1
}

ok() { passed=$((passed + 1)); }

command -v curl >/dev/null 2>&1 || {
  echo "installing: curl"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q >/dev/null && "${sudo[@]}" apt-get install -y -q curl >/dev/null || exit 1
}

now_ms() { date +%s%3N; }

# Waits until the log has "server started" $1 times; prints the time it
# took from $2 (milliseconds).
wait_started() {
  local count=$1 since=$2 tries=0
  until [ "$(podman logs "$name" 2>&1 | grep -c 'server started')" -ge "$count" ]; do
    [ "$(podman inspect -f '{{.State.Running}}' "$name")" = true ] || fail "the container ended"
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || fail "no \"server started\" within a minute"
    sleep 0.05
  done
  echo "$(($(now_ms) - since))"
}

# The host ports the container's ports are mapped to, read anew after each
# start.
read_ports() {
  app_port=$(podman port "$name" 6080/tcp | head -1 | sed 's/.*://')
  api_port=$(podman port "$name" 6081/tcp | head -1 | sed 's/.*://')
  [ -n "$app_port" ] && [ -n "$api_port" ] || fail "no mapped ports"
  app=http://127.0.0.1:$app_port
}

# The order API under the name the API URL gives, which the server
# certificate must name.
api_call() {
  curl -sS --cacert server.pem --cert client-cert.pem --key client-key.pem \
    --resolve "velka.test:$api_port:127.0.0.1" -H Content-Type:application/json \
    -d "$2" "https://velka.test:$api_port$1"
}

json_field() { grep -o "\"$1\":\"[^\"]*\"" | head -1 | cut -d'"' -f4; }

# Host ports left empty: podman takes free ones.
started_at=$(now_ms)
podman run -d --name "$name" -v "$volume:/data" \
  -p 127.0.0.1::6080 -p 127.0.0.1::6081 \
  -e VELKA_APP_URL=http://velka.test:6080 -e VELKA_API_URL=https://velka.test:6081 \
  "$image" >/dev/null || fail "podman run"
start_ms=$(wait_started 1 "$started_at")
read_ports
ok

logs=$(podman logs "$name" 2>&1)
grep -qF 'APP_URL="http://velka.test:6080"' <<<"$logs" || fail "APP_URL not from VELKA_APP_URL"
grep -qF 'API_URL="https://velka.test:6081"' <<<"$logs" || fail "API_URL not from VELKA_API_URL"
[ "$(podman inspect -f '{{.Config.User}}' "$name")" = velka ] || fail "not run as velka"
ok

for file in server.pem client-cert.pem client-key.pem; do
  curl -sSf -o "$file" "$app/_/$file" || fail "download of $file"
done
grep -q "BEGIN CERTIFICATE" server.pem || fail "server.pem is no certificate"
ok

auth=$(api_call /rp/v6.0/auth '{"endUserIp":"127.0.0.1"}') || fail "auth: $auth"
order=$(json_field orderRef <<<"$auth")
[ -n "$order" ] || fail "auth answered: $auth"
collect=$(api_call /rp/v6.0/collect "{\"orderRef\":\"$order\"}")
grep -q '"status":"pending"' <<<"$collect" || fail "first collect: $collect"
finalize=$(curl -sS -w ' %{http_code}' -d "{\"orderRef\":\"$order\",\"final\":\"complete\"}" \
  "$app/finalize")
[ "${finalize##* }" = 200 ] || fail "finalize: $finalize"
completed=$(api_call /rp/v6.0/collect "{\"orderRef\":\"$order\"}")
grep -q '"status":"complete"' <<<"$completed" || fail "collect after finalize: $completed"
grep -q '"completionData"' <<<"$completed" || fail "no completion data: $completed"
ok

# TERM from podman stop ends velka itself, which exits 0; a velka that
# ignored it would be killed after the time-out (exit status 137).
stopped_at=$(now_ms)
podman stop -t 10 "$name" >/dev/null || fail "podman stop"
stop_ms=$(($(now_ms) - stopped_at))
[ "$(podman inspect -f '{{.State.ExitCode}}' "$name")" = 0 ] ||
  fail "exit status $(podman inspect -f '{{.State.ExitCode}}' "$name") after podman stop"
podman logs "$name" 2>&1 | grep -q 'stopping:' || fail "velka did not log its stop"
ok

# The same volume after a restart: the same certificate authorities and
# the finished order.
cp server.pem server-before.pem
restarted_at=$(now_ms)
podman start "$name" >/dev/null || fail "podman start"
restart_ms=$(wait_started 2 "$restarted_at")
read_ports
curl -sSf -o server.pem "$app/_/server.pem" || fail "download of server.pem after the restart"
cmp -s server.pem server-before.pem || fail "a new server CA after the restart"
again=$(api_call /rp/v6.0/collect "{\"orderRef\":\"$order\"}")
grep -q '"status":"complete"' <<<"$again" || fail "collect after the restart: $again"
[ "$(json_field orderRef <<<"$again")" = "$order" ] || fail "another order after the restart: $again"
ok

echo "$image: server started ${start_ms} ms after podman run, ${restart_ms} ms after" \
  "podman start; podman stop took ${stop_ms} ms"
echo "$passed passed, 0 failed"
