#!/usr/bin/env python3
"""The Windows client's dashboard in a real console: quobel.exe -gui=false
(or quobel.com, its console front, which starts quobel.exe on its own console)
under wine64 in a tmux pane (wine's console host draws the Windows console on
the pane's terminal), against the project's tunnel server running natively.

The dashboard checks are those of the Linux client (terminal_dashboard_test):
the banner with the quit hint at the right edge, the online status and the
tunnel rows; a request through the HTTP tunnel shows within one redraw tick;
the key "c" clears it. Then Ctrl+C, which Windows hands over as a console
control event, ends the client with status 0.
"""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading

from terminal_dashboard_test import (HEIGHT, TOKEN, WIDTH, Failure, QuietHandler, Tmux,
                                     check_dashboard, check_request_and_clear, expect,
                                     report_failure, start_server, tear_down, write)

# Nothing leaves the machine: the update check goes to a port where nothing listens.
UPDATE_ENDPOINT = "https://127.0.0.1:9/update"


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


def check_quit(tmux, work):
    tmux.run("send-keys", "-t", "0", "C-c")
    lines = tmux.wait("the client's end after Ctrl+C",
                      lambda l: any(line.startswith("rc=") for line in l))
    with open(os.path.join(work, "rc")) as f:
        rc = f.read().strip()
    expect(rc == "0", f"exit status 0, not {rc}", lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True, help="quobel.exe or quobel.com")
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
        report_failure("windows console e2e: FAILED", e, tmux, work)
        return 1
    finally:
        tear_down(args, work, tmux, server, service)


if __name__ == "__main__":
    sys.exit(main())
