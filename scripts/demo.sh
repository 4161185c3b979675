#!/usr/bin/env bash
# The client end to end on this machine: builds what is missing, makes demo
# certificates (kept in .demo/), starts the project's tunnel server on loopback
# with a demo account, a small local web service, and the client in terminal
# mode, in a tmux pane above the instructions. Ctrl+C ends everything it
# started.
#
#   scripts/demo.sh            interactive
#   scripts/demo.sh --check    non-interactive: fetch the page through both
#                              tunnels, then stop (exit status 0 on success)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
check=0
[ "${1:-}" = "--check" ] && check=1

# The demo stays on this machine: the update check goes to a loopback port
# where nothing listens.
export QUOBEL_UPDATE_TEST_ENDPOINT=${QUOBEL_UPDATE_TEST_ENDPOINT:-https://127.0.0.1:9/update}

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quobel quobel-tunnel-server >/dev/null

demo=$root/.demo
mkdir -p "$demo/certs" "$demo/www" "$demo/client"
scripts/make-certs.sh "$demo/certs" >/dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The local service: a static page.
cat > "$demo/www/index.html" <<'HTML'
<!doctype html>
<title>Quobel demo</title>
<h1>Hello through the Quobel tunnel</h1>
HTML
web_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$demo/www" "$web_port" >"$demo/web.log" 2>&1 &
pids+=($!)

cat > "$demo/server.yaml" <<YAML
listen: 127.0.0.1:0
http_listen: 127.0.0.1:0
admin_listen: 127.0.0.1:0
cert_file: certs/server-chain.pem
key_file: certs/server.key
client_ca_file: certs/ca.pem
accounts:
  - token: demo-token
    tunnels:
      - proxy_type: HTTP
        local_port: $web_port
        domain: demo.localhost
        remark: demo web site
      - proxy_type: TCP
        remote_port: 0
        local_port: $web_port
        remark: the same site as a TCP tunnel
YAML
"$root/build/release/tools/tunnel-server/quobel-tunnel-server" "$demo/server.yaml" \
  >"$demo/ports.json" 2>"$demo/server.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/ports.json" ] && break; sleep 0.1; done
read -r tls_port http_port tcp_port < <(python3 -c '
import json, sys
p = json.loads(open(sys.argv[1]).readline())
print(p["tls"], p["http"], p["tunnels"][0][1])' "$demo/ports.json")

cat > "$demo/client/quobel.conf" <<YAML
server_addr: localhost:$tls_port
auth_token: demo-token
update_endpoint: ""
log_to: file
log_level: info
tls_cert_file: ../certs/client.pem
tls_key_file: ../certs/client.key
tls_ca_file: ../certs/ca.pem
YAML
chmod 600 "$demo/client/quobel.conf"

client=("$root/build/release/src/quobel" -gui=false -config quobel.conf)
cd "$demo/client"

if [ "$check" = 1 ]; then
  "${client[@]}" -log=stdout >"$demo/client.log" 2>&1 </dev/null &
  pids+=($!)
  ok=0
  for _ in $(seq 100); do
    if curl -fsS -H 'Host: demo.localhost' "http://127.0.0.1:$http_port/" 2>/dev/null | grep -q 'Hello through' &&
       curl -fsS "http://127.0.0.1:$tcp_port/" 2>/dev/null | grep -q 'Hello through'; then
      ok=1
      break
    fi
    sleep 0.1
  done
  if [ "$ok" = 1 ]; then
    echo "demo check: the page arrived through the HTTP and the TCP tunnel"
    exit 0
  fi
  echo "demo check: FAILED; client log:" >&2
  tail -n 30 "$demo/client.log" >&2
  exit 1
fi

cat > "$demo/instructions.txt" <<TEXT
  Try the tunnels from another terminal:
    curl -H 'Host: demo.localhost' http://127.0.0.1:$http_port/    (HTTP tunnel)
    curl http://127.0.0.1:$tcp_port/                               (TCP tunnel)
  Ctrl+C in the dashboard ends the client, the tunnel server (127.0.0.1:$tls_port)
  and the web service (127.0.0.1:$web_port). The client's log: .demo/client/logs/
TEXT

# The dashboard takes the whole terminal; on one of its own in a tmux pane it
# leaves the instructions visible below it. Without a terminal, or where tmux
# cannot start, the client runs in this one after the instructions.
if [ -t 0 ] && [ -t 1 ] && command -v tmux >/dev/null; then
  sock=$demo/tmux.sock
  printf 'set -g status off\nset -g default-terminal screen\n' > "$demo/tmux.conf"
  tmux_demo() { env -u TMUX tmux -u -S "$sock" -f "$demo/tmux.conf" "$@"; }
  # The client's pane ends the whole session when the client ends.
  printf '%q ' "${client[@]}" > "$demo/run-client.sh"
  printf '\n%q -u -S %q kill-server\n' "$(command -v tmux)" "$sock" >> "$demo/run-client.sh"
  printf 'trap "" INT\nclear\nprintf %%s "$(cat %q)"\nwhile :; do sleep 3600; done\n' \
    "$demo/instructions.txt" > "$demo/show-instructions.sh"
  rows=$(tput lines 2>/dev/null || echo 24)
  cols=$(tput cols 2>/dev/null || echo 80)
  if tmux_demo new-session -d -x "$cols" -y "$rows" -c "$PWD" \
       "bash $(printf %q "$demo/run-client.sh")" &&
     tmux_demo split-window -v -l 6 -c "$PWD" "bash $(printf %q "$demo/show-instructions.sh")" &&
     tmux_demo select-pane -t 0; then
    tmux_demo attach-session || true
    tmux_demo kill-server 2>/dev/null || true
    exit 0
  fi
  tmux_demo kill-server 2>/dev/null || true
fi

echo
cat "$demo/instructions.txt"
echo
"${client[@]}"
