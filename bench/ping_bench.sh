#!/usr/bin/env bash
# Requests/s and latency of /_/ping over mutual TLS with keep-alive, for
# Velka and for nginx configured with the same client CA and answering the
# same fixed JSON body, measured with the same load generator in one run.
#
#   bench/ping_bench.sh [BUILD_DIR] [CONNECTIONS] [SECONDS]
set -euo pipefail

build=$(realpath "${1:-build}")
connections=${2:-32}
seconds=${3:-10}
velka="$build/velka"
load="$build/bench/mtls_load"
source "$(dirname "$0")/velka_lib.sh"
require_built "$velka" "$load"

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends nginx-light
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

enter_work_dir ping

start_velka_with_client_files
sqlite3 velka.db "select cert_pem from cert where name = 'client-ca'" >client-ca.pem

# nginx on a free port with a server certificate of its own, the same client
# CA and the same answer.
nginx_port=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -days 1 -keyout nginx-key.pem -out nginx-cert.pem 2>/dev/null
cat >nginx.conf <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/nginx-cert.pem;
    ssl_certificate_key $work/nginx-key.pem;
    ssl_client_certificate $work/client-ca.pem;
    ssl_verify_client on;
    location = /_/ping {
      default_type application/json;
      return 200 '{"pong":true,"client":{"commonName":"default"}}\n';
    }
  }
}
CONF
mkdir -p tmp
"$nginx" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
until curl -s -o /dev/null --cacert nginx-cert.pem --cert client-cert.pem --key client-key.pem \
  "https://localhost:$nginx_port/_/ping"; do
  kill -0 "$nginx_pid" || { cat nginx-error.log >&2; exit 1; }
  sleep 0.1
done

run() {  # name port cacert
  local line
  line=$("$load" --port "$2" --cacert "$3" --cert client-cert.pem --key client-key.pem \
    --connections "$connections" --seconds "$seconds")
  echo "$1: $line" >&2
  echo "$line" | awk '{print $8}'
}

echo "mTLS keep-alive /_/ping, $connections connections, $seconds s each" >&2
velka_rps=$(run velka "$api_port" server.pem)
nginx_rps=$(run nginx "$nginx_port" nginx-cert.pem)
awk -v v="$velka_rps" -v n="$nginx_rps" 'BEGIN { printf "velka/nginx requests/s ratio: %.2f\n", v / n }'
