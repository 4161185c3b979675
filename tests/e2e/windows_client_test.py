#!/usr/bin/env python3
"""The Windows client end to end: quobel.exe -gui=false under wine64 against
the project's tunnel server running natively on Linux, over mutual TLS on
loopback. A TCP visitor's bytes must arrive byte-exact in both directions, and
an HTTP visitor's request must be captured and listed by the toolbox console.
"""

import argparse
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

STUCK = 60  # seconds after which a step counts as stuck
PAYLOAD = 1 << 20  # bytes each way through the TCP tunnel
DOMAIN = "win.localhost"
TOKEN = "win-e2e-token"
# Nothing leaves the machine: the update check goes to a port where nothing listens.
UPDATE_ENDPOINT = "https://127.0.0.1:9/update"


class Failure(Exception):
    pass


def expect(ok, what):
    if not ok:
        raise Failure(what)


class ByteService:
    """A local service that sends PAYLOAD bytes of its own to each visitor
    while it keeps everything the visitor sends."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.sent = os.urandom(PAYLOAD)
        self.received = bytearray()
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        writer = threading.Thread(target=conn.sendall, args=(self.sent,), daemon=True)
        writer.start()
        while len(self.received) < PAYLOAD:
            chunk = conn.recv(65536)
            if not chunk:
                break
            self.received += chunk
        writer.join()
        conn.close()
        self.done.set()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"through the tunnel\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_page_service():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Lines:
    """Collects the lines of a child's output on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cv.notify_all()

    def wait(self, what, pattern, timeout=STUCK):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"{what}: not seen in {timeout} s")
                self.cv.wait(left)


def start_server(args, work, tcp_port, http_port):
    config = os.path.join(work, "server.yaml")
    with open(config, "w") as f:
        f.write(f"""\
listen: 127.0.0.1:0
http_listen: 127.0.0.1:0
admin_listen: 127.0.0.1:0
cert_file: certs/server-chain.pem
key_file: certs/server.key
client_ca_file: certs/ca.pem
accounts:
  - token: {TOKEN}
    tunnels:
      - proxy_type: TCP
        remote_port: 0
        local_port: {tcp_port}
        remark: bytes
      - proxy_type: HTTP
        local_port: {http_port}
        domain: {DOMAIN}
        remark: page
""")
    server = subprocess.Popen([args.server, config], cwd=work, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    ports = json.loads(server.stdout.readline())
    return server, ports, Lines(server.stderr)


def start_client(args, work, tls_port):
    client_dir = os.path.join(work, "client")
    os.makedirs(client_dir)
    with open(os.path.join(client_dir, "quobel.conf"), "w") as f:
        f.write(f"""\
server_addr: localhost:{tls_port}
auth_token: {TOKEN}
update_endpoint: ""
log_to: stdout
log_level: info
tls_cert_file: ../certs/client.pem
tls_key_file: ../certs/client.key
tls_ca_file: ../certs/ca.pem
""")
    # wine maps the Linux root folder to drive Z:.
    client = subprocess.Popen(
        [args.wine_run, args.client, "-gui=false", "-config", "quobel.conf", "-log=stdout",
         "-log-level=info"], cwd=client_dir, env=dict(os.environ, QUOBEL_UPDATE_TEST_ENDPOINT=UPDATE_ENDPOINT),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return client, Lines(client.stdout)


def check_tcp_visitor(public_port, service):
    with socket.create_connection(("127.0.0.1", public_port), timeout=STUCK) as visitor:
        sent = os.urandom(PAYLOAD)
        writer = threading.Thread(target=visitor.sendall, args=(sent,), daemon=True)
        writer.start()
        got = bytearray()
        while len(got) < PAYLOAD:
            chunk = visitor.recv(65536)
            if not chunk:
                break
            got += chunk
        writer.join()
    expect(bytes(got) == service.sent, f"visitor got the service's bytes ({len(got)} of {PAYLOAD})")
    expect(service.done.wait(STUCK), "the local service saw the visitor end")
    expect(bytes(service.received) == sent,
           f"service got the visitor's bytes ({len(service.received)} of {PAYLOAD})")


def check_http_visitor(http_port, toolbox_url):
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}/win-probe?x=1",
                                 headers={"Host": DOMAIN})
    with urllib.request.urlopen(req, timeout=STUCK) as resp:
        expect(resp.read() == b"through the tunnel\n", "the page came through the HTTP tunnel")
    deadline = time.monotonic() + STUCK
    while True:
        with urllib.request.urlopen(toolbox_url + "/api/requests", timeout=STUCK) as resp:
            listed = resp.read().decode()
        if "/win-probe?x=1" in listed:
            return
        if time.monotonic() > deadline:
            raise Failure("the toolbox never listed the captured request: " + listed[:400])
        time.sleep(0.1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True, help="quobel.exe")
    p.add_argument("--server", required=True, help="the native quobel-tunnel-server")
    p.add_argument("--make-certs", required=True)
    p.add_argument("--wine-run", required=True)
    args = p.parse_args()
    for name in ("client", "server", "make_certs", "wine_run"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    service = ByteService()
    page = start_page_service()
    with tempfile.TemporaryDirectory(prefix="quobel-win-e2e-") as work:
        subprocess.run(["bash", args.make_certs, os.path.join(work, "certs")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server, ports, events = start_server(args, work, service.port, page.server_address[1])
        client, lines = None, None
        try:
            tcp_public = ports["tunnels"][0][0]
            client, lines = start_client(args, work, ports["tls"])
            toolbox = lines.wait("the toolbox address", r"web interface started: (http://\S+)")
            events.wait("the client registered", r"control connection .* registered for account")
            check_tcp_visitor(tcp_public, service)
            check_http_visitor(ports["http"], toolbox.group(1).replace("localhost", "127.0.0.1"))
            print("windows e2e: TCP visitor byte-exact both ways, HTTP visitor captured")
            return 0
        except Failure as e:
            print("windows e2e: FAILED:", e, file=sys.stderr)
            if lines:
                print("--- client\n" + "\n".join(lines.lines[-40:]), file=sys.stderr)
            print("--- server\n" + "\n".join(events.lines[-20:]), file=sys.stderr)
            return 1
        finally:
            if client:
                client.kill()
                client.wait()
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
