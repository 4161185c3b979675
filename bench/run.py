#!/usr/bin/env python3
"""The relay benchmark: the client against the direct connection and haproxy.

Started by bench/run.sh, which builds the programs first. Everything runs on
loopback and is stopped on every way out. Prints one table and writes it as
JSON (bench/results/<date>.json unless --out says otherwise).
"""

import argparse
import datetime
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
# The client's data plane runs on this many threads (tunnel/runtime.cpp: the
# CPUs it may use, 2 to 4); each haproxy gets as many, so the relays compete on
# equal terms. Set again in main from the CPUs of the run.
RELAY_THREADS = max(2, min(4, len(os.sched_getaffinity(0))))
TUNNEL_DOMAIN = "bench.localhost"
# With --cores N every process of the run starts under `taskset -c` with these
# CPUs, so the relays and the tunnel compete for the same few cores.
PIN = []


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


# ---- processes -------------------------------------------------------------

class Procs:
    """Every process the harness starts; stop_all ends them by their ids."""

    def __init__(self):
        self.items = []

    def start(self, name, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(pinned(cmd), start_new_session=True, **kw)
        self.items.append((name, p))
        return p

    def stop(self, p, grace=3.0):
        if p.poll() is not None:
            return
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(5)

    def stop_all(self):
        for _, p in reversed(self.items):
            try:
                self.stop(p)
            except Exception as e:  # keep stopping the others
                log(f"stop: {e}")
        self.items.clear()


def pinned(cmd):
    """cmd under taskset when the run is pinned; taskset execs the program, so
    the process id stays the program's own."""
    return PIN + list(cmd)


_ports_given = set()


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that nothing listens on and that no earlier call of this
    run handed out: the kernel may offer a closed port again, and two haproxy
    listeners on one port would share its connections (SO_REUSEPORT)."""
    while True:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _ports_given:
            _ports_given.add(port)
            return port


def wait_listening(port, timeout=10.0, proc=None):
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process for port {port} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def read_json_line(stream, timeout, what):
    result = {}

    def reader():
        line = stream.readline()
        if line:
            result["v"] = json.loads(line)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    t.join(timeout)
    if "v" not in result:
        raise RuntimeError(f"no JSON line from {what}")
    return result["v"]


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return float("nan")


def thread_cpu_seconds(pid):
    """CPU seconds of each thread of pid, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        v = cpu_seconds(f"{pid}/task/{tid}")
        if v == v:  # not NaN: the thread was still there
            out[tid] = v
    return out


def cpu_used(before, after):
    """{"<process>_cpu_s": seconds} between two cpu_seconds readings per
    process; the TLS chain's two haproxies count together as "relay"."""
    res = {f"{k}_cpu_s": round(after[k] - before[k], 3) for k in before}
    if "relay2_cpu_s" in res:
        res["relay_cpu_s"] = round(res["relay_cpu_s"] + res.pop("relay2_cpu_s"), 3)
    return res


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak_rss(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def run_json(cmd, timeout):
    out = subprocess.run(pinned(cmd), capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({out.returncode}): {out.stderr.strip()[-400:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- the pieces --------------------------------------------------------------

class Client:
    """One client in terminal mode, logging to stdout (redirected) or to files."""

    def __init__(self, h, name, token, tls_port, mode):
        self.name = name
        self.mode = mode
        self.dir = os.path.join(h.work, f"client-{name}")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "quobel.conf"), "w") as f:
            f.write(
                f"server_addr: localhost:{tls_port}\n"
                f"auth_token: {token}\n"
                'update_endpoint: ""\n'
                "log_to: file\n"
                "log_level: info\n"
                "tls_cert_file: ../certs/client.pem\n"
                "tls_key_file: ../certs/client.key\n"
                "tls_ca_file: ../certs/ca.pem\n")
        os.chmod(os.path.join(self.dir, "quobel.conf"), 0o600)
        cmd = [h.bin("src/quobel"), "-gui=false", "-config", "quobel.conf"]
        env = dict(os.environ, TERM=os.environ.get("TERM") or "xterm-256color")
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        if mode == "stdout":
            out = open(self.stdout_path, "wb")
            self.proc = h.procs.start(f"client-{name}", cmd + ["-log=stdout"], cwd=self.dir,
                                      stdout=out, stderr=subprocess.STDOUT, env=env)
            out.close()
        else:
            # File logging shows the dashboard, which wants a terminal.
            master, slave = os.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 132, 0, 0))

            def controlling_tty():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            self.proc = h.procs.start(f"client-{name}", cmd, cwd=self.dir, stdin=slave,
                                      stdout=slave, stderr=slave, env=env,
                                      preexec_fn=controlling_tty)
            os.close(slave)
            self.screen_bytes = 0
            threading.Thread(target=self._drain, args=(master,), daemon=True).start()
        self.pid = self.proc.pid

    def _drain(self, fd):
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            self.screen_bytes += len(data)
        os.close(fd)

    def alive(self):
        return self.proc.poll() is None

    def traffic_lines(self):
        """Traffic log lines written so far, and the log files' total size."""
        paths = []
        if self.mode == "stdout":
            paths.append(self.stdout_path)
        else:
            for d, _, files in os.walk(os.path.join(self.dir, "logs")):
                paths += [os.path.join(d, f) for f in files]
        lines = size = 0
        for p in paths:
            try:
                size += os.path.getsize(p)
                with open(p, "rb") as f:
                    lines += sum(1 for line in f if b" <<<< msg from remoteIP:" in line)
            except OSError:
                pass
        return lines, size


def iperf_figure(result):
    """A measure() result of iperf() as a row's figure: the throughput, with
    iperf3's own CPU kept beside it."""
    return {**result, "value": result["value"]["gbps"],
            "iperf3_cpu_pct": result["value"].get("iperf3_cpu_pct")}


class Harness:
    # CPU per unit of work: the scale from CPU seconds per unit, and its unit.
    cpu_scale = {"request": 1e6, "GB": 1.0}
    cpu_unit = {"request": "µs", "GB": "CPU s/GB"}

    def __init__(self, args):
        self.args = args
        self.smoke = args.smoke
        self.procs = Procs()
        self.work = tempfile.mkdtemp(prefix="quobel-bench-")
        self.rows = []
        self.notes = []
        self.started = time.time()
        self.load_start = [round(x, 2) for x in os.getloadavg()]
        # The tunnel server runs as many threads as each haproxy.
        self.server_threads = int(os.environ.get("QUOBEL_BENCH_SERVER_THREADS", RELAY_THREADS))

    def bin(self, rel):
        return os.path.join(os.path.abspath(self.args.build_dir), rel)

    # -- set-up --

    def raise_fd_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        for want in (1 << 20, 200000, 65536):
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
                break
            except (ValueError, OSError):
                continue
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.fd_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        log(f"open-file limit {self.fd_limit} (was {soft}, hard {hard})")

    def start_services(self):
        self.svc_proc = self.procs.start("services", [self.bin("bench/quobel-benchtool"), "serve"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.svc = read_json_line(self.svc_proc.stdout, 10, "benchtool serve")
        self.svc["iperf"] = free_port()
        self.iperf_proc = self.procs.start(
            "iperf3", ["iperf3", "-s", "-B", "127.0.0.1", "-p", str(self.svc["iperf"])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.svc["iperf"], proc=self.iperf_proc)
        log(f"services {self.svc}")

    def make_certs(self):
        certs = os.path.join(self.work, "certs")
        subprocess.run(pinned([os.path.join(ROOT, "scripts/make-certs.sh"), certs]), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # haproxy takes certificate and key in one file.
        for name, key in (("server-chain", "server"), ("client", "client")):
            with open(os.path.join(certs, f"{name}.pem")) as c, \
                    open(os.path.join(certs, f"{key}.key")) as k, \
                    open(os.path.join(certs, f"{name}-haproxy.pem"), "w") as out:
                out.write(c.read() + k.read())
        self.certs = certs

    def start_server(self):
        def tunnels():
            return (
                "    tunnels:\n"
                f"      - {{proxy_type: TCP, remote_port: 0, local_port: {self.svc['iperf']}}}\n"
                f"      - {{proxy_type: TCP, remote_port: 0, local_port: {self.svc['tcp_echo']}}}\n"
                f"      - {{proxy_type: UDP, remote_port: 0, local_port: {self.svc['udp_echo']}}}\n")
        cfg = os.path.join(self.work, "server.yaml")
        with open(cfg, "w") as f:
            f.write(
                "listen: 127.0.0.1:0\n"
                "http_listen: 127.0.0.1:0\n"
                "admin_listen: 127.0.0.1:0\n"
                "cert_file: certs/server-chain.pem\n"
                "key_file: certs/server.key\n"
                "client_ca_file: certs/ca.pem\n"
                "pairing_timeout: 120\n"
                f"threads: {self.server_threads}\n"
                "accounts:\n")
            # One account per client, so both clients run side by side.
            for i, mode in enumerate(self.modes):
                f.write(f"  - token: bench-{mode}\n" + tunnels())
                f.write(f"      - {{proxy_type: HTTP, local_port: {self.svc['http']}, "
                        f"domain: {mode}.{TUNNEL_DOMAIN}}}\n")
        self.server_proc = self.procs.start(
            "tunnel-server", [self.bin("tools/tunnel-server/quobel-tunnel-server"), cfg],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "server.log"), "wb"),
            text=True)
        ports = read_json_line(self.server_proc.stdout, 10, "the tunnel server")
        self.server = {"tls": ports["tls"], "http": ports["http"], "admin": ports["admin"]}
        self.tunnel_ports = {}
        for i, mode in enumerate(self.modes):
            t = ports["tunnels"][i]
            self.tunnel_ports[mode] = {"iperf": t[0], "tcp_echo": t[1], "udp_echo": t[2],
                                       "http": t[3]}
        log(f"tunnel server {self.server} tunnels {self.tunnel_ports}")

    def admin(self, command):
        with socket.create_connection(("127.0.0.1", self.server["admin"]), timeout=5) as s:
            s.sendall((command + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return json.loads(data) if command == "stats" else data.decode().strip()

    def start_haproxy(self):
        """A plain TCP relay, and a TLS chain of two haproxies, for each service."""
        services = ("iperf", "http", "tcp_echo")
        self.relay = {"haproxy": {}, "tls": {}}
        head = (
            "global\n"
            f"  nbthread {RELAY_THREADS}\n"
            "  maxconn 5000\n"
            "  tune.ssl.default-dh-param 2048\n"
            "defaults\n"
            "  mode tcp\n"
            "  timeout connect 10s\n"
            "  timeout client 120s\n"
            "  timeout server 120s\n")
        plain = [head]
        outer = [head]
        inner = [head]
        c = self.certs
        for svc in services:
            p1, p2, p3 = free_port(), free_port(), free_port()
            self.relay["haproxy"][svc] = p1
            self.relay["tls"][svc] = p2
            plain.append(f"listen {svc}\n  bind 127.0.0.1:{p1}\n"
                         f"  server s 127.0.0.1:{self.svc[svc]}\n")
            # The outer haproxy originates TLS, with the client certificate, to
            # the inner one, which terminates it and forwards to the service.
            outer.append(f"listen {svc}\n  bind 127.0.0.1:{p2}\n"
                         f"  server s 127.0.0.1:{p3} ssl verify required ca-file {c}/ca.pem "
                         f"crt {c}/client-haproxy.pem sni str(localhost) verifyhost localhost\n")
            inner.append(f"listen {svc}\n  bind 127.0.0.1:{p3} ssl crt {c}/server-chain-haproxy.pem "
                         f"ca-file {c}/ca.pem verify required\n"
                         f"  server s 127.0.0.1:{self.svc[svc]}\n")
        self.haproxy_procs = {}
        for name, text in (("haproxy", plain), ("tls-outer", outer), ("tls-inner", inner)):
            path = os.path.join(self.work, f"{name}.cfg")
            with open(path, "w") as f:
                f.write("".join(text))
            err = open(os.path.join(self.work, f"{name}.log"), "wb")
            self.haproxy_procs[name] = self.procs.start(
                name, ["haproxy", "-db", "-f", path], stdout=err, stderr=subprocess.STDOUT)
        for kind in ("haproxy", "tls"):
            for port in self.relay[kind].values():
                wait_listening(port)

    def start_clients(self):
        self.clients = {}
        for mode in self.modes:
            before = self.admin("stats")["control_connections"]
            c = Client(self, mode, f"bench-{mode}", self.server["tls"], mode)
            end = time.time() + 20
            while self.admin("stats")["control_connections"] <= before:
                if not c.alive() or time.time() > end:
                    raise RuntimeError(f"client {mode} did not register; see {c.dir}")
                time.sleep(0.05)
            self.clients[mode] = c
        time.sleep(1.0)  # let start-up allocations settle before the idle figure

    # -- measuring --

    def target_port(self, target, svc):
        if target == "direct":
            return self.svc[svc]
        if target in ("haproxy", "tls"):
            return self.relay[target][svc]
        if svc == "http":
            return self.server["http"]
        return self.tunnel_ports[target][svc]

    def targets(self, baselines):
        return list(baselines) + list(self.modes)

    def measure(self, target, fn):
        """Runs fn() and the CPU and peak memory of the processes it loads."""
        pids = {}
        if target in self.modes:
            pids = {"client": self.clients[target].pid, "server": self.server_proc.pid}
        elif target == "haproxy":
            pids = {"relay": self.haproxy_procs["haproxy"].pid}
        elif target == "tls":
            pids = {"relay": self.haproxy_procs["tls-outer"].pid,
                    "relay2": self.haproxy_procs["tls-inner"].pid}
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        if "client" in pids:
            threads0 = thread_cpu_seconds(pids["client"])
            reset_peak_rss(pids["client"])
        attached = self.attach(target, pids)
        try:
            value = fn()
        finally:
            self.detach(attached)
        res = {"value": value,
               **cpu_used(cpu0, {k: cpu_seconds(p) for k, p in pids.items()})}
        if "client" in pids:
            res["client_peak_rss_kib"] = status_kib(pids["client"], "VmHWM")
            # How the client's CPU spread over its threads, busiest first.
            busy = [v - threads0.get(t, 0.0) for t, v in thread_cpu_seconds(pids["client"]).items()]
            res["client_thread_cpu_s"] = sorted((round(v, 2) for v in busy if v >= 0.01),
                                                reverse=True)
            res["client_alive"] = self.clients[target].alive()
        return res

    def attach(self, target, pids):
        """Starts QUOBEL_BENCH_ATTACH (a shell command) for the measurement of
        each target, e.g. a profiler: {pid} stands for the client's process id
        (a baseline's relay), {pid2} for the tunnel server's (the TLS chain's
        second relay; empty when none), {target} for the target or log mode,
        {n} for the measurement's number in the run."""
        cmd = os.environ.get("QUOBEL_BENCH_ATTACH")
        main = pids.get("client", pids.get("relay"))
        if not cmd or main is None:
            return None
        self.attached_n = getattr(self, "attached_n", 0) + 1
        cmd = cmd.format(pid=main, pid2=pids.get("server", pids.get("relay2", "")),
                         target=target, n=self.attached_n)
        return subprocess.Popen(["sh", "-c", cmd], start_new_session=True,
                                stdin=subprocess.DEVNULL)

    def detach(self, p):
        """Ends the attached command with SIGINT (perf then writes its figures)."""
        if p is None:
            return
        try:
            os.killpg(p.pid, signal.SIGINT)
            p.wait(30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            self.procs.stop(p)

    def rounds(self, targets, fn, key):
        """measure(t, fn(t)) for every target, round after round, the targets
        interleaved so that a busy spell of the machine falls on all of them;
        per target the round with the median key(value), with every round's key
        kept as "rounds"."""
        runs = {t: [] for t in targets}
        for _ in range(self.args.rounds):
            for t in targets:
                runs[t].append(self.measure(t, lambda t=t: fn(t)))
        chosen = {}
        for t, rs in runs.items():
            ordered = sorted(rs, key=lambda r: key(r["value"]))
            chosen[t] = {**ordered[(len(ordered) - 1) // 2],
                         "rounds": [key(r["value"]) for r in rs]}
        return chosen

    def add(self, sid, name, mode, metric, unit, figures, bar=None, extra=None, better="higher"):
        """One row: figures maps target -> measure() result (value may be a dict)."""
        row = {"scenario": sid, "name": name, "log": mode, "metric": metric, "unit": unit,
               "better": better}
        for t, r in figures.items():
            row[t] = r
        self.rows.append({**row, "bar": bar, "extra": extra or {}})

    # iperf3 ---

    def iperf(self, port, reverse, streams=1):
        secs = 1 if self.smoke else 10
        cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(secs), "-J",
               "--connect-timeout", "5000", "-P", str(streams)]
        if reverse:
            cmd.append("-R")
        # One iperf3 server serves every target in turn, and it takes a new
        # test only once the last one's control connection has closed, which
        # through a relay comes a moment after the client has ended. A relay
        # that never passed the close on would still fail here.
        deadline = time.monotonic() + 5
        busy_waits = 0
        while True:
            out = subprocess.run(pinned(cmd), capture_output=True, text=True, timeout=secs + 30)
            data = json.loads(out.stdout) if out.stdout.strip() else {}
            error = data.get("error", "")
            if "server is busy" in error and time.monotonic() < deadline:
                busy_waits += 1
                time.sleep(0.2)
                continue
            break
        if error or out.returncode != 0:
            raise RuntimeError(f"iperf3: {error or out.stderr.strip()}")
        got = data["end"]["sum_received"]
        # iperf3 runs every stream of a test on one thread: its own CPU (the
        # client "host", the server "remote", percent of one CPU) shows when
        # iperf3 itself is the limit.
        cpu = data["end"].get("cpu_utilization_percent", {})
        return {"gbps": got["bits_per_second"] / 1e9, "bytes": got["bytes"], "busy_waits": busy_waits,
                "iperf3_cpu_pct": {k: round(cpu[k], 1) for k in ("host_total", "remote_total")
                                   if k in cpu}}

    def scenario_iperf(self):
        # A single stream is CPU-bound on each relay; on a few shared cores the
        # bar is lower than on the whole machine.
        x = 1.0 if PIN else 1.5
        for reverse, label in ((False, "visitor to service"), (True, "service to visitor")):
            figs = self.rounds(("direct", "haproxy", "tls", *self.modes),
                               lambda t: self.iperf(self.target_port(t, "iperf"), reverse),
                               key=lambda v: v["gbps"])
            base = {t: figs[t] for t in ("direct", "haproxy", "tls")}
            for mode in self.modes:
                figs_mode = {**base, "tunnel": figs[mode]}
                name = f"iperf3 single stream, {label}"
                self.add("1", name, mode, "throughput", "Gbit/s",
                         {k: iperf_figure(v) for k, v in figs_mode.items()},
                         bar={"against": "tls", "op": ">=", "x": x})
                self.add_cpu_per("1", name, mode, "GB", figs_mode,
                                 lambda v: v["bytes"] / 1e9)

    def scenario_streams(self):
        figs = self.rounds(("direct", "haproxy", "tls", *self.modes),
                           lambda t: self.iperf(self.target_port(t, "iperf"), False, streams=8),
                           key=lambda v: v["gbps"])
        base = {t: figs[t] for t in ("direct", "haproxy", "tls")}
        for mode in self.modes:
            figs_mode = {**base, "tunnel": figs[mode]}
            self.add("7", "iperf3 8 parallel streams, visitor to service", mode, "throughput",
                     "Gbit/s",
                     {k: iperf_figure(v) for k, v in figs_mode.items()},
                     bar={"against": "tls", "op": ">=", "x": 1.0},
                     extra={"client_thread_cpu_s": figs[mode].get("client_thread_cpu_s")})

    def add_cpu_per(self, sid, name, mode, per, figs, units):
        """The client's CPU per unit of work (units(value) of them in the run),
        next to the plain relay's and one hop of the TLS chain (half its two
        haproxies' CPU); the tunnel server's goes into extra."""
        def per_unit(r, who, share=1.0):
            n = units(r["value"])
            cpu = r.get(f"{who}_cpu_s")
            if not n or cpu is None:
                return None
            return cpu * share / n * self.cpu_scale[per]
        t = figs["tunnel"]
        self.add(sid, name, mode, f"CPU per {per}, tls = one hop", self.cpu_unit[per],
                 {"haproxy": {"value": per_unit(figs["haproxy"], "relay")},
                  "tls": {"value": per_unit(figs["tls"], "relay", 0.5)},
                  "tunnel": {"value": per_unit(t, "client"),
                             "client_cpu_s": t.get("client_cpu_s"),
                             "server_cpu_s": t.get("server_cpu_s")}},
                 bar={"against": "tls", "op": "<=", "x": 1.5} if per == "request" else None,
                 better="lower", extra={"server_per_unit": per_unit(t, "server")})

    # wrk ---

    def wrk(self, port, host):
        secs = 1 if self.smoke else 10
        cmd = ["wrk", f"-t{min(4, os.cpu_count() or 4)}", "-c64", f"-d{secs}s", "--latency",
               "-H", f"Host: {host}", f"http://127.0.0.1:{port}/"]
        out = subprocess.run(pinned(cmd), capture_output=True, text=True, timeout=secs + 30)
        text = out.stdout
        m = re.search(r"Requests/sec:\s+([\d.]+)", text)
        if out.returncode != 0 or not m:
            raise RuntimeError(f"wrk: {out.stderr.strip() or text[-300:]}")
        p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
        errors = re.search(r"Socket errors: (.*)", text)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        total = re.search(r"(\d+) requests in", text)
        return {"rps": float(m.group(1)), "requests": int(total.group(1)) if total else None,
                "p99_ms": float(p99.group(1)) * scale[p99.group(2)] if p99 else None,
                "errors": (errors.group(1) if errors else "") +
                          (f" non-2xx {non2xx.group(1)}" if non2xx else "")}

    def scenario_wrk(self):
        def one(t):
            if t in self.modes:
                return self.wrk(self.server["http"], f"{t}.{TUNNEL_DOMAIN}")
            return self.wrk(self.target_port(t, "http"), "localhost")

        all_figs = self.rounds(("direct", "haproxy", "tls", *self.modes), one,
                               key=lambda v: v["rps"])
        base = {t: all_figs[t] for t in ("direct", "haproxy", "tls")}
        for mode in self.modes:
            figs = {**base, "tunnel": all_figs[mode]}
            self.add("2", "HTTP kept-alive, wrk -c64", mode, "requests/s", "req/s",
                     {k: {**v, "value": v["value"]["rps"]} for k, v in figs.items()},
                     bar={"against": "tls", "op": ">=", "x": 1.0},
                     extra={k: v["value"]["errors"] for k, v in figs.items()
                            if v["value"]["errors"]})
            self.add_cpu_per("2", "HTTP kept-alive, wrk -c64", mode, "request", figs,
                             lambda v: v["requests"])
            self.add("2", "HTTP kept-alive, wrk -c64", mode, "p99 latency", "ms",
                     {k: {"value": v["value"]["p99_ms"]} for k, v in figs.items()},
                     better="lower")

    # visitor set-up ---

    def latency(self, port, warm=10):
        count = 100 if self.smoke else 2000
        return run_json([self.bin("bench/quobel-benchtool"), "latency", f"--port={port}",
                         f"--count={count}", f"--warm={warm}"], timeout=300)

    def scenario_setup(self):
        all_figs = self.rounds(("direct", "haproxy", "tls", *self.modes),
                               lambda t: self.latency(self.target_port(t, "tcp_echo")),
                               key=lambda v: v["p99_us"])
        base = {t: all_figs[t] for t in ("direct", "haproxy", "tls")}
        for mode in self.modes:
            figs = {**base, "tunnel": all_figs[mode]}
            errors = {k: v["value"]["errors"] for k, v in figs.items() if v["value"]["errors"]}
            for q in ("p50", "p99"):
                self.add("3", "visitor set-up, 1-byte echo, warm pool", mode, f"{q} set-up", "µs",
                         {k: {**v, "value": v["value"][f"{q}_us"]} for k, v in figs.items()},
                         bar={"against": "tls", "op": "<=", "x": 0.25 if q == "p50" else 0.3},
                         better="lower",
                         extra={"errors": errors} if errors else None)

    # concurrency ---

    def concurrency(self, port, conns, client):
        p = subprocess.Popen(pinned([self.bin("bench/quobel-benchtool"), "concurrency",
                                     f"--port={port}", f"--conns={conns}", "--bytes=4096"]),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            before = status_kib(client.pid, "VmRSS")
            event = read_json_line(p.stdout, 300, "benchtool concurrency")
            time.sleep(0.2)
            at_open = status_kib(client.pid, "VmRSS")
            p.stdin.write("\n")
            p.stdin.flush()
            result = read_json_line(p.stdout, 60, "benchtool concurrency")
            p.wait(30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        result.update(rss_before_kib=before, rss_open_kib=at_open, open=event["open"],
                      kib_per_visitor=round((at_open - before) / max(1, event["open"]), 2))
        return result

    def scenario_burst(self):
        conns = 200 if self.smoke else 2000
        # The figure is the memory still resident this long after the burst
        # (the client gives free heap back a second after the last visitor).
        settle = 2.0 if self.smoke else 5.0
        for mode in self.modes:
            c = self.clients[mode]
            before = status_kib(c.pid, "VmRSS")
            p = subprocess.Popen(pinned([self.bin("bench/quobel-benchtool"), "concurrency",
                                         f"--port={self.target_port(mode, 'tcp_echo')}",
                                         f"--conns={conns}", "--bytes=4096",
                                         f"--parallel={conns}"]),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                read_json_line(p.stdout, 120, "benchtool concurrency")
                at_open = status_kib(c.pid, "VmRSS")
                p.stdin.write("\n")
                p.stdin.flush()
                v = read_json_line(p.stdout, 60, "benchtool concurrency")
                p.wait(30)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            time.sleep(settle)
            after = status_kib(c.pid, "VmRSS")
            ok = v["ok"] == conns and v["mismatched"] == 0 and c.alive()
            if not ok and self.smoke:
                raise RuntimeError(f"scenario 8 ({mode}): {v['ok']} of {conns} visitors byte-exact, "
                                   f"{v['failed']} failed ({v['first_error']})")
            self.add("8", f"RSS {settle:g} s after a {conns}-visitor burst", mode,
                     "RSS over the RSS before", "MiB",
                     {"tunnel": {"value": round((after - before) / 1024, 2)}},
                     bar={"against": "abs", "op": "<=", "x": 16}, better="lower",
                     extra={"rss_before_kib": before, "rss_open_kib": at_open,
                            "rss_after_kib": after, "ok": v["ok"], "failed": v["failed"],
                            "all_byte_exact": ok})

    def visitor_limit(self):
        # The client and the server each hold two descriptors per visitor.
        want = 200 if self.smoke else 10000
        fits = (self.fd_limit - 200) // 2
        if fits < want:
            self.notes.append(f"scenario 4 opens {fits} visitors, not {want}: the open-file "
                              f"limit is {self.fd_limit} and cannot be raised here, and the "
                              "client and the server each need two per visitor")
        return min(want, fits)

    def scenario_concurrency(self):
        conns = self.visitor_limit()
        for mode in self.modes:
            c = self.clients[mode]
            r = self.measure(mode, lambda: self.concurrency(
                self.target_port(mode, "tcp_echo"), conns, c))
            v = r["value"]
            ok = v["ok"] == conns and v["mismatched"] == 0 and r["client_alive"]
            if not ok and self.smoke:
                raise RuntimeError(f"scenario 4 ({mode}): {v['ok']} of {conns} visitors byte-exact, "
                                   f"{v['failed']} failed ({v['first_error']}), "
                                   f"{v['mismatched']} mismatched")
            self.add("4", f"{conns} visitors open at once, 4 KiB echo", mode,
                     "RSS growth per visitor", "KiB", {"tunnel": {**r, "value": v["kib_per_visitor"]}},
                     bar={"against": "abs", "op": "<=", "x": 40}, better="lower",
                     extra={"ok": v["ok"], "failed": v["failed"], "mismatched": v["mismatched"],
                            "first_error": v["first_error"], "setup_s": v["setup_s"],
                            "client_alive": r["client_alive"], "all_byte_exact": ok})

    # pool and idle memory ---

    def scenario_idle(self):
        for mode in self.modes:
            c = self.clients[mode]
            idle = status_kib(c.pid, "VmRSS")
            self.add("6", "idle client after start and registration", mode, "resident memory",
                     "MiB", {"tunnel": {"value": round(idle / 1024, 2)}},
                     bar={"against": "abs", "op": "<=", "x": 13}, better="lower")

    def scenario_pool(self):
        port_of = lambda mode: self.target_port(mode, "tcp_echo")  # noqa: E731
        for mode in self.modes:
            c = self.clients[mode]
            # One visitor first: every code path has run once and one proxy
            # connection is pooled; then ten at once leave ten pooled.
            run_json([self.bin("bench/quobel-benchtool"), "latency", f"--port={port_of(mode)}",
                      "--count=3", "--warm=0"], timeout=60)
            # Idle figures: after the client has settled (it gives free memory
            # back a second after the last visitor).
            time.sleep(2.0)
            one = status_kib(c.pid, "VmRSS")
            # A thread started between the two readings (its stack, its
            # heap arena) lands in the figure: the counts show it.
            threads_one = status_kib(c.pid, "Threads")
            p = subprocess.Popen(pinned([self.bin("bench/quobel-benchtool"), "concurrency",
                                         f"--port={port_of(mode)}", "--conns=10", "--bytes=64",
                                         "--parallel=10"]),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            read_json_line(p.stdout, 60, "benchtool concurrency")
            p.stdin.write("\n")
            p.stdin.flush()
            read_json_line(p.stdout, 60, "benchtool concurrency")
            p.wait(10)
            time.sleep(2.0)
            ten = status_kib(c.pid, "VmRSS")
            threads_ten = status_kib(c.pid, "Threads")
            self.add("4", "10 idle pooled proxy connections", mode, "RSS per pooled connection",
                     "KiB", {"tunnel": {"value": round((ten - one) / 9, 2)}},
                     bar={"against": "abs", "op": "<=", "x": 30}, better="lower",
                     extra={"rss_one_pooled_kib": one, "rss_ten_pooled_kib": ten,
                            "threads_one_pooled": threads_one, "threads_ten_pooled": threads_ten})
        # The floor: an idle TLS session of OpenSSL alone, with the client's settings.
        floor = run_json([self.bin("bench/quobel-tls-session"), f"--port={self.server['tls']}",
                          f"--certs={self.certs}", "--count=20" if self.smoke else "--count=100"],
                         timeout=60)
        self.add("4", "idle TLS session, OpenSSL alone", "-", "heap per session", "KiB",
                 {"tunnel": {"value": floor["heap_kib_per_session"]}}, better="lower")

    # udp ---

    def udp(self, port):
        secs = 1 if self.smoke else 10
        return run_json([self.bin("bench/quobel-benchtool"), "udp", f"--port={port}",
                         f"--seconds={secs}", "--size=1200"], timeout=secs + 60)

    def scenario_udp(self):
        figs_all = self.rounds(("direct", *self.modes),
                               lambda t: self.udp(self.target_port(t, "udp_echo")),
                               key=lambda v: v["echoed_per_s"])
        for mode in self.modes:
            figs = {"direct": figs_all["direct"], "tunnel": figs_all[mode]}
            self.add("5", "UDP echo, 1200-byte datagrams", mode, "datagrams/s", "dgram/s",
                     {k: {**v, "value": v["value"]["echoed_per_s"]} for k, v in figs.items()},
                     bar={"against": "direct", "op": ">=", "x": 0.6},
                     extra={f"{k}_loss_pct": v["value"]["loss_pct"] for k, v in figs.items()})

    # -- the run --

    def run(self):
        self.modes = ["stdout", "file"]
        self.raise_fd_limit()
        self.make_certs()
        self.start_services()
        self.start_server()
        self.start_haproxy()
        self.start_clients()
        for name, fn in (("idle", self.scenario_idle), ("pool", self.scenario_pool),
                         ("set-up", self.scenario_setup), ("iperf3", self.scenario_iperf),
                         ("wrk", self.scenario_wrk), ("streams", self.scenario_streams),
                         ("udp", self.scenario_udp), ("burst", self.scenario_burst),
                         ("concurrency", self.scenario_concurrency)):
            if self.args.only and name not in self.args.only.split(","):
                continue
            log(f"scenario {name}")
            t0 = time.time()
            fn()
            log(f"scenario {name} done in {time.time() - t0:.1f}s")
            for mode, c in self.clients.items():
                if not c.alive():
                    raise RuntimeError(f"client {mode} exited with {c.proc.returncode}")
        self.finish()

    def finish(self):
        for mode, c in self.clients.items():
            lines, size = c.traffic_lines()
            self.notes.append(f"client {mode}: {lines} traffic log lines, {size} bytes of log, "
                              f"{status_kib(c.pid, 'VmHWM') / 1024:.1f} MiB peak RSS over the run")
        self.notes.append(f"relays run {RELAY_THREADS} threads each; the tunnel server "
                          f"{self.admin('stats')}")


# ---- report ------------------------------------------------------------------

def ratio(row, against):
    t = row.get("tunnel", {}).get("value")
    b = row.get(against, {}).get("value")
    if t is None or not b:
        return None
    return t / b


def bar_met(row):
    bar = row.get("bar")
    if not bar:
        return None
    if bar["against"] == "abs":
        v = row["tunnel"]["value"]
    else:
        v = ratio(row, bar["against"])
    if v is None:
        return False
    ok = v >= bar["x"] if bar["op"] == ">=" else v <= bar["x"]
    if "all_byte_exact" in row["extra"]:
        ok = ok and row["extra"]["all_byte_exact"]
    return ok


def fmt_num(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        if abs(v) >= 1000:
            return f"{v:,.0f}"
        if abs(v) >= 10:
            return f"{v:.1f}"
        return f"{v:.2f}"
    return str(v)


def table(rows, smoke):
    head = ["#", "scenario", "log", "metric", "direct", "haproxy", "tls-chain", "tunnel",
            "×tls", "×direct", "bar", "met", "cli-cpu", "cli-rss", "srv-cpu"]
    lines = []
    for r in rows:
        t = r.get("tunnel", {})
        bar = r.get("bar")
        bar_text = ""
        if bar:
            who = "" if bar["against"] == "abs" else "×" + bar["against"]
            bar_text = f"{bar['op']}{bar['x']}{who}"
        met = None if smoke else bar_met(r)
        lines.append([
            r["scenario"], r["name"], r["log"], f"{r['metric']} ({r['unit']})",
            fmt_num(r.get("direct", {}).get("value")), fmt_num(r.get("haproxy", {}).get("value")),
            fmt_num(r.get("tls", {}).get("value")), fmt_num(t.get("value")),
            fmt_num(ratio(r, "tls")), fmt_num(ratio(r, "direct")), bar_text,
            "" if met is None else ("yes" if met else "NO"),
            fmt_num(t.get("client_cpu_s")),
            fmt_num(t["client_peak_rss_kib"] / 1024) if t.get("client_peak_rss_kib") else "-",
            fmt_num(t.get("server_cpu_s"))])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths))]
    out.append("  ".join("-" * w for w in widths))
    for line in lines:
        out.append("  ".join(str(x).ljust(w) for x, w in zip(line, widths)))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--smoke", action="store_true", help="a few seconds per scenario, no bars")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--out", help="JSON file to write (default bench/results/<date>.json)")
    ap.add_argument("--only", help="comma-separated scenarios: idle,pool,set-up,iperf3,wrk,"
                                   "streams,udp,burst,concurrency")
    ap.add_argument("--cores", type=int, help="run every process on the same N cores "
                                              "(taskset), the first N the harness may use")
    ap.add_argument("--rounds", type=int, help="rounds of the throughput and set-up scenarios, "
                                               "targets interleaved, the median kept "
                                               "(default 3, 1 with --smoke)")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds for the whole run")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    if args.rounds is None:
        args.rounds = 1 if args.smoke else 3
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")

    global RELAY_THREADS
    cores = None
    # The CPUs this process may use, which can be fewer than the machine's.
    allowed = sorted(os.sched_getaffinity(0))
    if args.cores is not None:
        if not 1 <= args.cores <= len(allowed):
            ap.error(f"--cores must be between 1 and {len(allowed)}")
        cores = allowed[:args.cores]
        PIN[:] = ["taskset", "-c", ",".join(map(str, cores))]
        # The harness's own threads (the dashboard's reader) share them too.
        os.sched_setaffinity(0, cores)
    RELAY_THREADS = max(2, min(4, len(cores or allowed)))
    h = Harness(args)

    def on_signal(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGALRM, lambda *_: on_signal("ALRM (time limit)", None))
    signal.alarm(args.timeout)
    failed = None
    try:
        h.run()
    except Exception as e:  # the table of what did run is still written
        failed = f"{type(e).__name__}: {e}"
    except SystemExit as e:
        failed = str(e)
    finally:
        signal.alarm(0)
        h.procs.stop_all()

    result = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "smoke": args.smoke,
        "host": {"cpus": os.cpu_count(), "allowed_cpus": allowed,
                 "kernel": os.uname().release,
                 "load_avg_start": h.load_start,
                 "load_avg_end": [round(x, 2) for x in os.getloadavg()]},
        "cores": cores,
        "seconds": round(time.time() - h.started, 1),
        "error": failed,
        "notes": h.notes,
        "rows": [{**r, "ratio_tls": ratio(r, "tls"), "ratio_direct": ratio(r, "direct"),
                  "met": None if args.smoke else bar_met(r)} for r in h.rows],
    }
    out = args.out
    if not out:
        d = os.path.join(ROOT, "bench/results")
        os.makedirs(d, exist_ok=True)
        out = os.path.join(d, datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S") +
                           ("-smoke" if args.smoke else "") + ".json")
    with open(out, "w") as f:
        json.dump(result, f, indent=1)
    print(table(h.rows, args.smoke))
    for n in h.notes:
        print(f"note: {n}")
    print(f"written: {out}")
    if args.keep or failed:
        print(f"work folder: {h.work}")
    else:
        shutil.rmtree(h.work, ignore_errors=True)
    if failed:
        print(f"bench: FAILED: {failed}", file=sys.stderr)
        return 1
    if not args.smoke and any(r["met"] is False for r in result["rows"]):
        print("bench: some bars are not met", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
