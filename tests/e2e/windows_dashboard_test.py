#!/usr/bin/env python3
"""The Windows client's dashboard in a real console: quobel.exe -gui=false
under wine64 in a tmux pane (wine's console host draws the Windows console on
the pane's terminal), against the project's tunnel server running natively.

Checks: the banner with the quit hint at the right edge, the online status and
the tunnel rows; a request through the HTTP tunnel shows within one redraw
tick; the key "c" clears it; Ctrl+C, which Windows hands over as a console
control event, ends the client with status 0.
"""

import argparse
import http.server
import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = 2.0  # the dashboard's redraw interval
# Slack for a capture-pane poll and a loaded machine (wine starting) on a tick.
TICK_SLACK = 3.0
# Bounds a broken run; a healthy one never waits this long. wine's first
# program of a prefix takes a while.
STUCK = 60.0
TOKEN = "win-console-token"
DOMAIN = "web.win.example"
WIDTH, HEIGHT = 100, 30
# Nothing leaves the machine: the update check goes to a port where nothing listens.
UPDATE_ENDPOINT = "https://127.0.0.1:9/update"


class Failure(Exception):
    pass


def expect(ok, what, lines):
    if not ok:
        raise Failure(what + ("\n" + "\n".join(lines) if lines else ""))


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Tmux:
    def __init__(self, binary, work):
        self.base = [binary, "-u", "-S", os.path.join(work, "tmux.sock"),
                     "-f", os.path.join(work, "tmux.conf")]
        with open(os.path.join(work, "tmux.conf"), "w") as f:
            f.write("set -g default-terminal screen\n")
        self.last = []

    def run(self, *args):
        out = subprocess.run(self.base + list(args), check=True, capture_output=True,
                             text=True, timeout=STUCK)
        return out.stdout

    def lines(self):
        self.last = self.run("capture-pane", "-p", "-t", "0").split("\n")
        return self.last

    def wait(self, what, predicate, timeout=STUCK):
        """Polls the pane until predicate(lines) holds; the pane sends no events."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if predicate(lines):
                return lines
            if time.monotonic() > deadline:
                raise Failure(f"timed out waiting for {what}")
            time.sleep(0.05)

    def kill(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True, timeout=STUCK)


def row(lines, y):
    return lines[y] if y < len(lines) else ""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def start_server(args, work, local_port):
    write(os.path.join(work, "server.yaml"), f"""\
listen: 127.0.0.1:0
http_listen: 127.0.0.1:0
cert_file: certs/server-chain.pem
key_file: certs/server.key
client_ca_file: certs/ca.pem
accounts:
  - token: {TOKEN}
    tunnels:
      - proxy_type: HTTP
        local_port: {local_port}
        domain: {DOMAIN}
      - proxy_type: TCP
        remote_port: 0
        local_port: {local_port}
""")
    log = open(os.path.join(work, "server.log"), "w")
    proc = subprocess.Popen([args.server, os.path.join(work, "server.yaml")], cwd=work,
                            stdout=subprocess.PIPE, stderr=log, text=True)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    line = proc.stdout.readline() if sel.select(STUCK) else ""
    if not line:
        proc.kill()
        raise Failure("the tunnel server printed no ports")
    return proc, json.loads(line)


def start_client(args, work, tmux, tls_port):
    write(os.path.join(work, "client.yaml"), f"""\
server_addr: 127.0.0.1:{tls_port}
auth_token: {TOKEN}
log_to: file
log_level: info
tls_cert_file: certs/client.pem
tls_key_file: certs/client.key
tls_ca_file: certs/ca.pem
""")
    # Ctrl+C reaches the pane's whole process group: the shell keeps a handler
    # of its own (an ignored signal would be inherited by wine) and stays to
    # record the client's status.
    write(os.path.join(work, "run.sh"), f"""\
trap true INT
cd '{work}'
'{args.wine_run}' '{args.client}' -gui=false -config client.yaml
status=$?
echo "rc=$status"
echo "$status" > rc
exec sleep 600
""")
    env = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "WINEDEBUG": "-all",
           "QUOBEL_UPDATE_TEST_ENDPOINT": UPDATE_ENDPOINT}
    if os.environ.get("QUOBEL_WINEPREFIX"):
        env["QUOBEL_WINEPREFIX"] = os.environ["QUOBEL_WINEPREFIX"]
    settings = [arg for name, value in env.items() for arg in ("-e", f"{name}={value}")]
    tmux.run("new-session", "-d", "-x", str(WIDTH), "-y", str(HEIGHT), *settings,
             "sh " + os.path.join(work, "run.sh"))


def check_dashboard(tmux, ports, local_port):
    tcp_public = ports["tunnels"][0][1]
    forwarding = [
        f"Forwarding{' ' * 18}[HTTP/S  tunnel] {DOMAIN}->127.0.0.1:{local_port}",
        f"Forwarding{' ' * 18}[TCP     tunnel] 127.0.0.1:{tcp_public}->127.0.0.1:{local_port}",
    ]
    lines = tmux.wait("the online status and the tunnel rows",
                      lambda l: row(l, 5).rstrip().endswith("online")
                      and [row(l, 7).rstrip(), row(l, 8).rstrip()] == forwarding)
    expect(row(lines, 0).startswith("Quobel  "), "banner at column 0", lines)
    expect(row(lines, 0).rstrip().endswith("(Ctrl+C to quit)")
           and len(row(lines, 0).rstrip()) == WIDTH, "quit hint at the right edge", lines)
    # Three wide characters: the address starts at screen column 33.
    expect(re.fullmatch(r"工具箱 {27}http://localhost:\d+", row(lines, 3).rstrip()),
           "toolbox row", lines)
    expect(row(lines, 10).rstrip() == "Recent HTTP Requests" + " " * 10 + "(C:Clear)",
           "request header", lines)
    expect(row(lines, 12).rstrip() == "  (暂未捕获到HTTP请求，等待穿透流量...)",
           "placeholder", lines)


def check_request_and_clear(tmux, http_port):
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}/win-console?x=1",
                                 headers={"Host": DOMAIN})
    with urllib.request.urlopen(req, timeout=STUCK) as resp:
        expect(resp.status == 200, "the local service answered through the tunnel", [])
    pattern = re.compile(
        rf"\[1\] GET    http://{re.escape(DOMAIN)}:{http_port}/win-console\?x=1 +\d\d:\d\d:\d\d")
    tmux.wait("the captured request within one tick",
              lambda l: pattern.fullmatch(row(l, 11).rstrip()) is not None,
              timeout=TICK + TICK_SLACK)

    tmux.run("send-keys", "-t", "0", "c")
    tmux.wait("the placeholder after the key c",
              lambda l: row(l, 11).strip() == ""
              and row(l, 12).rstrip() == "  (暂未捕获到HTTP请求，等待穿透流量...)")


def check_quit(tmux, work):
    tmux.run("send-keys", "-t", "0", "C-c")
    lines = tmux.wait("the client's end after Ctrl+C",
                      lambda l: any(line.startswith("rc=") for line in l))
    with open(os.path.join(work, "rc")) as f:
        rc = f.read().strip()
    expect(rc == "0", f"exit status 0, not {rc}", lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True, help="quobel.exe")
    parser.add_argument("--server", required=True, help="the native quobel-tunnel-server")
    parser.add_argument("--make-certs", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--tmux", default="tmux")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    for name in ("client", "server", "make_certs", "wine_run"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    work = tempfile.mkdtemp(prefix="quobel-win-console-")
    tmux = Tmux(args.tmux, work)
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    server = None
    try:
        subprocess.run(["bash", args.make_certs, os.path.join(work, "certs")], check=True,
                       capture_output=True, timeout=60)
        local_port = service.server_address[1]
        server, ports = start_server(args, work, local_port)
        start_client(args, work, tmux, ports["tls"])
        check_dashboard(tmux, ports, local_port)
        check_request_and_clear(tmux, ports["http"])
        check_quit(tmux, work)
        print("windows console e2e: dashboard drawn, \"c\" cleared, Ctrl+C ended with status 0")
        return 0
    except Failure as e:
        print(f"windows console e2e: FAILED: {e}", file=sys.stderr)
        print("last pane:\n" + "\n".join(tmux.last), file=sys.stderr)
        path = os.path.join(work, "server.log")
        if os.path.exists(path):
            with open(path) as f:
                print("--- server.log\n" + f.read()[-4000:], file=sys.stderr)
        return 1
    finally:
        tmux.kill()
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=STUCK)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        service.shutdown()
        if args.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
