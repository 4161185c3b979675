#!/usr/bin/env python3
"""The terminal dashboard end to end: the built client runs in a tmux pane
against the project's tunnel server, all on loopback with ephemeral ports.

Checks: the online status and the tunnel rows; a request through the HTTP
tunnel shows within one redraw tick; the key "c" clears it; a resize redraws at
the new width; Ctrl+C ends the client with status 0, the terminal settings as
they were and one empty line printed. Then a first run without client
certificates: the dashboard stays whole while the certificate line is printed,
and the line shows after the quit. A client killed (SIGTERM) while the
dashboard is shown leaves the terminal settings as they were.
"""

import argparse
import http.server
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = 2.0  # the dashboard's redraw interval
# Slack for a capture-pane poll and a loaded machine on top of a tick.
TICK_SLACK = 1.5
# Bounds a broken run; a healthy one never waits this long.
STUCK = 20.0
TOKEN = "e2e-token"
DOMAIN = "web.e2e.example"
WIDTH, HEIGHT = 100, 30


class Failure(Exception):
    pass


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


def read_line(proc, timeout):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    if not sel.select(timeout):
        raise Failure("the tunnel server printed no ports")
    line = proc.stdout.readline()
    if not line:
        raise Failure(f"the tunnel server ended with status {proc.wait(timeout=STUCK)}")
    return line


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
    proc = subprocess.Popen([args.server, os.path.join(work, "server.yaml")],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    return proc, json.loads(read_line(proc, STUCK))


def start_client(args, work, tmux, tls_port):
    run_client(args, work, tmux, f"""\
server_addr: 127.0.0.1:{tls_port}
auth_token: {TOKEN}
log_to: file
log_level: info
tls_cert_file: certs/client.pem
tls_key_file: certs/client.key
tls_ca_file: certs/ca.pem
""")


def run_client(args, work, tmux, config):
    write(os.path.join(work, "client.yaml"), config)
    # The marker shows where the client's output starts once the dashboard has
    # given the normal screen back.
    write(os.path.join(work, "run.sh"), f"""\
cd '{work}'
stty -g > stty.before
echo client-starts
'{args.client}' -gui=false -config '{work}/client.yaml'
status=$?
stty -g > stty.after
echo "rc=$status"
echo "$status" > rc
exec sleep 600
""")
    tmux.run("new-session", "-d", "-x", str(WIDTH), "-y", str(HEIGHT),
             "-e", "LANG=C.UTF-8", "-e", "LC_ALL=C.UTF-8",
             "sh " + os.path.join(work, "run.sh"))


def check_dashboard(tmux, ports, local_port):
    http_port = ports["http"]
    tcp_public = ports["tunnels"][0][1]
    forwarding = [
        f"Forwarding{' ' * 18}[HTTP/S  tunnel] {DOMAIN}->127.0.0.1:{local_port}",
        f"Forwarding{' ' * 18}[TCP     tunnel] 127.0.0.1:{tcp_public}->127.0.0.1:{local_port}",
    ]
    lines = tmux.wait("the online status and the tunnel rows",
                      lambda l: row(l, 5).rstrip().endswith("online")
                      and [row(l, 7).rstrip(), row(l, 8).rstrip()] == forwarding)
    expect(row(lines, 0).rstrip().endswith("(Ctrl+C to quit)")
           and len(row(lines, 0).rstrip()) == WIDTH, "quit hint at the right edge", lines)
    expect(row(lines, 0).startswith("Quobel  "), "banner at column 0", lines)
    # Three wide characters: the address starts at screen column 33.
    expect(re.fullmatch(r"工具箱 {27}http://localhost:\d+", row(lines, 3).rstrip()),
           "toolbox row", lines)
    expect(row(lines, 5).rstrip() == "Tunnel Status" + " " * 17 + "online", "status row", lines)
    expect(re.fullmatch(r"Version {23}4\.0\.4/\S*", row(lines, 6).rstrip()), "version row", lines)
    expect(row(lines, 10).rstrip() == "Recent HTTP Requests" + " " * 10 + "(C:Clear)",
           "request header at row 8 + N", lines)
    expect(row(lines, 12).rstrip() == "  (暂未捕获到HTTP请求，等待穿透流量...)",
           "placeholder at row 10 + N", lines)
    return http_port


def check_request_and_clear(tmux, http_port):
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}/e2e-probe?x=1",
                                 headers={"Host": DOMAIN})
    with urllib.request.urlopen(req, timeout=STUCK) as resp:
        expect(resp.status == 200, "the local service answered through the tunnel", [])
    pattern = re.compile(
        rf"\[1\] GET    http://{re.escape(DOMAIN)}:{http_port}/e2e-probe\?x=1 +\d\d:\d\d:\d\d")
    tmux.wait("the captured request within one tick",
              lambda l: pattern.fullmatch(row(l, 11).rstrip()) is not None,
              timeout=TICK + TICK_SLACK)

    tmux.run("send-keys", "-t", "0", "c")
    tmux.wait("the placeholder after the key c",
              lambda l: row(l, 11).strip() == ""
              and row(l, 12).rstrip() == "  (暂未捕获到HTTP请求，等待穿透流量...)")


def check_resize(tmux):
    tmux.run("resize-window", "-t", "0", "-x", "60", "-y", "20")
    lines = tmux.wait("the redraw at 60 columns",
                      lambda l: row(l, 0).rstrip().endswith("(Ctrl+C to quit)")
                      and row(l, 0).index("(Ctrl+C to quit)") == 44)
    expect(all(len(line) <= 60 for line in lines), "rows cut at the new width", lines)


def check_quit(tmux, work):
    tmux.run("send-keys", "-t", "0", "C-c")
    rc_file = os.path.join(work, "rc")
    deadline = time.monotonic() + STUCK
    while not os.path.exists(rc_file):
        if time.monotonic() > deadline:
            raise Failure("the client did not end after Ctrl+C")
        time.sleep(0.05)
    with open(rc_file) as f:
        expect(f.read().strip() == "0", "exit status 0", [])
    with open(os.path.join(work, "stty.before")) as b, open(os.path.join(work, "stty.after")) as a:
        expect(b.read() == a.read(), "terminal settings restored", [])
    lines = tmux.wait("the status line", lambda l: "rc=0" in l)
    start = lines.index("client-starts")
    end = lines.index("rc=0")
    # Whatever the client printed before it took the screen, then the quit
    # message: one empty line.
    expect(start < end - 1 and lines[end - 1] == "" and lines[end - 2] != "",
           "one empty line printed after the restored screen", lines)


def check_first_run_without_certificates(args):
    """A first run has no client certificate: its "Failed to load client
    certificate" line, printed while the dashboard is shown, must neither
    scroll nor mark the dashboard, and shows on the normal screen after the
    quit."""
    work = tempfile.mkdtemp(prefix="quobel-e2e-term-nocert-")
    tmux = Tmux(args.tmux, work)
    try:
        # Never dialled: the run stops at the certificate.
        run_client(args, work, tmux, f"server_addr: 127.0.0.1:9\nauth_token: {TOKEN}\n"
                   "log_to: file\nlog_level: info\n")
        # The status changes after the line was printed: that redraw at the
        # latest must show the whole dashboard.
        lines = tmux.wait("the disconnected status",
                          lambda l: row(l, 5).rstrip().endswith("disconnected"))
        expect(row(lines, 0).startswith("Quobel  ")
               and row(lines, 0).rstrip().endswith("(Ctrl+C to quit)")
               and len(row(lines, 0).rstrip()) == WIDTH, "row 0 whole", lines)
        expect(re.fullmatch(r"工具箱 {27}http://localhost:\d+", row(lines, 3).rstrip()),
               "toolbox row", lines)
        expect(row(lines, 5).rstrip() == "Tunnel Status" + " " * 17 + "disconnected",
               "status row", lines)
        expect(row(lines, 8).rstrip() == "Recent HTTP Requests" + " " * 10 + "(C:Clear)",
               "request header at row 8", lines)
        expect(not any("Failed to load" in line for line in lines),
               "nothing written over the dashboard", lines)

        tmux.run("send-keys", "-t", "0", "C-c")
        lines = tmux.wait("the status line", lambda l: "rc=0" in l)
        start = lines.index("client-starts")
        end = lines.index("rc=0")
        expect(any(line.startswith("Failed to load client certificate: ")
                   for line in lines[start:end]),
               "the certificate line on the normal screen after the quit", lines)
    finally:
        tmux.kill()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def check_kill_restores_terminal(args):
    work = tempfile.mkdtemp(prefix="quobel-e2e-term-kill-")
    tmux = Tmux(args.tmux, work)
    try:
        run_client(args, work, tmux, f"server_addr: 127.0.0.1:9\nauth_token: {TOKEN}\n"
                   "log_to: file\nlog_level: info\n")
        tmux.wait("the dashboard", lambda l: row(l, 5).rstrip().endswith("disconnected"))
        pids = subprocess.run(["pgrep", "-f", "--", f"-config {work}/client.yaml"],
                              capture_output=True, text=True, timeout=STUCK).stdout.split()
        expect(len(pids) == 1, f"one client process, found {pids}", [])
        os.kill(int(pids[0]), signal.SIGTERM)
        lines = tmux.wait("the status line", lambda l: any(x.startswith("rc=") for x in l))
        with open(os.path.join(work, "rc")) as f:
            expect(f.read().strip() == str(128 + signal.SIGTERM), "ended by the signal", lines)
        with open(os.path.join(work, "stty.before")) as b, \
                open(os.path.join(work, "stty.after")) as a:
            expect(b.read() == a.read(), "terminal settings restored after a kill", lines)
        expect("client-starts" in lines, "the normal screen back after a kill", lines)
    finally:
        tmux.kill()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def expect(ok, what, lines):
    if not ok:
        raise Failure(what + ("\n" + "\n".join(lines) if lines else ""))


def report_failure(prefix, e, tmux, work):
    print(f"{prefix}: {e}", file=sys.stderr)
    print("last pane:\n" + "\n".join(tmux.last), file=sys.stderr)
    path = os.path.join(work, "server.log")
    if os.path.exists(path):
        with open(path) as f:
            print("--- server.log\n" + f.read()[-4000:], file=sys.stderr)


def tear_down(args, work, tmux, server, service):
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--make-certs", required=True)
    parser.add_argument("--tmux", default="tmux")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quobel-e2e-term-")
    tmux = Tmux(args.tmux, work)
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    server = None
    try:
        subprocess.run([args.make_certs, os.path.join(work, "certs")], check=True,
                       capture_output=True, timeout=60)
        local_port = service.server_address[1]
        server, ports = start_server(args, work, local_port)
        start_client(args, work, tmux, ports["tls"])
        http_port = check_dashboard(tmux, ports, local_port)
        check_request_and_clear(tmux, http_port)
        check_resize(tmux)
        check_quit(tmux, work)
        check_first_run_without_certificates(args)
        check_kill_restores_terminal(args)
        print("terminal dashboard e2e: ok")
        return 0
    except Failure as e:
        report_failure("FAILED", e, tmux, work)
        return 1
    finally:
        tear_down(args, work, tmux, server, service)


if __name__ == "__main__":
    sys.exit(main())
