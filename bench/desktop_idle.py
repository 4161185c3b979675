#!/usr/bin/python3
"""The idle desktop client against the idle terminal client.

Each client in turn: connected to the project's tunnel server, ten proxy
connections pooled (ten visitors held open together, then let go), then left
alone for --seconds (default 60) while its CPU time and resident memory are
read from /proc. The desktop client runs in a real window under Xvfb with a
tray host and the accessibility bus, as in tests/e2e/desktop_test.py, and is
connected by pressing its button; the terminal client runs with -log=stdout.

    bench/desktop_idle.py --client build/release/src/quobel \
        --server build/release/tools/tunnel-server/quobel-tunnel-server [--seconds 60]

Prints a table and writes it as JSON to bench/results/desktop-idle-<date>.json
(or --out). Goals: 0 % CPU at idle for the desktop client, and its RSS within
40 MiB of the terminal client's.
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import desktop_test as desk  # noqa: E402
import terminal_dashboard_test as term  # noqa: E402

POOLED = 10
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class HeldService(http.server.ThreadingHTTPServer):
    """Answers only once POOLED requests are in flight together, so that the
    client needs POOLED proxy connections at once."""

    def __init__(self):
        self.barrier = threading.Barrier(POOLED, timeout=30)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                self.barrier.wait()
                body = b"ok\n"
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def fill_pool(http_port):
    def one(i):
        req = urllib.request.Request(f"http://127.0.0.1:{http_port}/pool-{i}",
                                     headers={"Host": term.DOMAIN})
        with urllib.request.urlopen(req, timeout=30) as resp:
            resp.read()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(POOLED)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def wakeups(pid):
    """Voluntary context switches of every thread: each is one wake-up."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def measure(pid, seconds):
    """CPU share and memory over `seconds` of idleness."""
    ticks0 = cpu_ticks(pid)
    switches0 = wakeups(pid)
    t0 = time.monotonic()
    rss_max = 0
    while time.monotonic() - t0 < seconds:
        rss_max = max(rss_max, status_field(pid, "VmRSS"))
        time.sleep(1)
    elapsed = time.monotonic() - t0
    return {
        "seconds": round(elapsed, 1),
        "cpu_percent": round(100.0 * (cpu_ticks(pid) - ticks0) / CLK_TCK / elapsed, 3),
        "wakeups_per_s": round((wakeups(pid) - switches0) / elapsed, 2),
        "rss_kib": status_field(pid, "VmRSS"),
        "rss_max_kib": rss_max,
        # Private memory, and pages of files (libraries, fonts) shared with
        # other processes that map them too.
        "rss_anon_kib": status_field(pid, "RssAnon"),
        "rss_file_kib": status_field(pid, "RssFile"),
        "threads": status_field(pid, "Threads"),
    }


def run_desktop(args, work, ports, seconds):
    env = dict(os.environ, QUOBEL_UPDATE_TEST_ENDPOINT="https://127.0.0.1:9/update",
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    cfg = desk.client_config(work, ports["tls"], "desktop.yaml")
    client = desk.Client(args.client, ["-config", cfg], work, env, "desktop")
    try:
        dash = client.tab("仪表盘")
        desk.press(desk.one(dash, "push button", "启动连接"))
        client.wait_label(dash, "连接状态: ", lambda n: n == "连接状态: online", "online")
        fill_pool(ports["http"])
        time.sleep(2)  # the visitors' ends reach the client and return the connections
        return measure(client.proc.pid, seconds)
    finally:
        client.kill()


def expect_running(proc):
    if proc.poll() is not None:
        raise desk.Failure(f"the terminal client ended with status {proc.returncode}")


def run_terminal(args, work, ports, seconds):
    cfg = desk.client_config(work, ports["tls"], "terminal.yaml")
    out = open(os.path.join(work, "terminal.out"), "w")
    env = dict(os.environ, QUOBEL_UPDATE_TEST_ENDPOINT="https://127.0.0.1:9/update")
    proc = subprocess.Popen([args.client, "-gui=false", "-log=stdout", "-config", cfg],
                            cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        # The desktop client registered first; this is the second.
        desk.wait("the terminal client registered",
                  lambda: open(os.path.join(work, "server.log")).read().count(
                      "registered for account") >= 2)
        expect_running(proc)
        fill_pool(ports["http"])
        time.sleep(2)
        return measure(proc.pid, seconds)
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--make-certs", default=os.path.join(ROOT, "scripts", "make-certs.sh"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--out")
    args = parser.parse_args()
    # The clients run in the work folder.
    args.client = os.path.abspath(args.client)
    args.server = os.path.abspath(args.server)

    work = tempfile.mkdtemp(prefix="quobel-bench-desk-")
    service = HeldService()
    threading.Thread(target=service.serve_forever, daemon=True).start()
    desktop = server = None
    try:
        subprocess.run([args.make_certs, os.path.join(work, "certs")], check=True,
                       capture_output=True, timeout=60)
        desktop = desk.Desktop(work, os.path.join(ROOT, "tests", "e2e", "notify_daemon.py"))
        import pyatspi
        desk.pyatspi = pyatspi
        server, ports = term.start_server(args, work, service.server_address[1])
        results = {"desktop": run_desktop(args, work, ports, args.seconds),
                   "terminal": run_terminal(args, work, ports, args.seconds)}
        results["rss_difference_kib"] = (results["desktop"]["rss_kib"]
                                         - results["terminal"]["rss_kib"])
        print(f"{'client':10} {'CPU %':>8} {'wakeups/s':>10} {'RSS MiB':>8} "
              f"{'anon MiB':>9} {'file MiB':>9} {'max MiB':>8} {'threads':>8}")
        for name in ("desktop", "terminal"):
            r = results[name]
            print(f"{name:10} {r['cpu_percent']:8.3f} {r['wakeups_per_s']:10.2f} "
                  f"{r['rss_kib'] / 1024:8.1f} {r['rss_anon_kib'] / 1024:9.1f} "
                  f"{r['rss_file_kib'] / 1024:9.1f} {r['rss_max_kib'] / 1024:8.1f} {r['threads']:8}")
        print(f"RSS difference: {results['rss_difference_kib'] / 1024:.1f} MiB (goal: within 40)")
        out = args.out or os.path.join(HERE, "results",
                                       time.strftime("desktop-idle-%Y-%m-%d.json"))
        with open(out, "w") as f:
            json.dump(results, f, indent=2)
        print(f"written: {out}")
        return 0
    except desk.Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        if desktop is not None:
            desktop.close()
        service.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
