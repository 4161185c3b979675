#!/usr/bin/env python3
"""The terminal-mode start-up of the built client, without a terminal: which
of the command line and the configuration file decides `log_to` and
`log_level`, and the exit status when the configuration cannot be loaded.

Each run has a folder of its own with no client certificate, so that the
connection run stops at once with an error line in the log ("load cert config
err"); where that line lands shows where the log goes, and the "level" line
that the log set-up prints shows the threshold it was given.
"""

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Bounds a broken run; a healthy one never waits this long.
STUCK = 20.0
LOG_MARK = "load cert config err:"


class Failure(Exception):
    pass


def expect(ok, what, detail=""):
    if not ok:
        raise Failure(what + ("\n" + detail if detail else ""))


def environment():
    env = dict(os.environ)
    # Nothing leaves the machine: the update check goes to a closed loopback port.
    env["QUOBEL_UPDATE_TEST_ENDPOINT"] = "https://127.0.0.1:9/update"
    return env


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def log_files_text(work):
    return "".join(read(p) for p in sorted(glob.glob(os.path.join(work, "logs", "*.log"))))


def run_until_logged(client, work, args):
    """Starts the client, waits until its error line is logged (on standard
    output or in a log file), ends it and returns (stdout, log files)."""
    out_path = os.path.join(work, "stdout")
    with open(out_path, "w") as out, open(os.path.join(work, "stderr"), "w") as err:
        proc = subprocess.Popen([client, "-gui=false", "-config", "quobel.conf"] + args,
                                cwd=work, env=environment(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
    try:
        deadline = time.monotonic() + STUCK
        while LOG_MARK not in read(out_path) + log_files_text(work):
            expect(proc.poll() is None, f"the client ended with status {proc.returncode}",
                   read(os.path.join(work, "stderr")))
            expect(time.monotonic() < deadline, "no error line was logged", read(out_path))
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=STUCK)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return read(out_path), log_files_text(work)


# (name, file's log_to, file's log_level, options, where the log goes, threshold)
OVERRIDE_CASES = [
    ("the option defaults replace the file's values", "stdout", "debug", [], "file", "error"),
    ("-log=stdout and -log-level=warn replace them", "file", "fatal",
     ["-log=stdout", "-log-level=warn"], "stdout", "warn"),
    ("empty options keep the file's values", "stdout", "info", ["-log=", "-log-level="],
     "stdout", "info"),
    ("an empty -log keeps the file's file logging", "file", "info",
     ["-log=", "-log-level=debug"], "file", "debug"),
]


def check_overrides(client):
    for name, log_to, log_level, args, where, level in OVERRIDE_CASES:
        work = tempfile.mkdtemp(prefix="quobel-e2e-startup-")
        try:
            with open(os.path.join(work, "quobel.conf"), "w") as f:
                f.write(f"server_addr: 127.0.0.1:9\nlog_to: {log_to}\nlog_level: {log_level}\n")
            stdout, logs = run_until_logged(client, work, args)
            lines = stdout.splitlines()
            expect(f"level {level}" in lines, f"{name}: the threshold {level}", stdout)
            if where == "stdout":
                expect(LOG_MARK in stdout and logs == "", f"{name}: log on standard output",
                       stdout + logs)
            else:
                expect(LOG_MARK in logs and LOG_MARK not in stdout, f"{name}: log in the file",
                       stdout + logs)
        finally:
            shutil.rmtree(work, ignore_errors=True)


# (name, file content or None for a folder in its place, start of the error text)
CONFIG_ERROR_CASES = [
    ("invalid YAML", "server_addr: [127.0.0.1\n", "load config error: yaml: "),
    ("an empty file", "", "load config error: EOF"),
    ("a file above 1 MiB", "server_addr: 127.0.0.1:9\n#" + "x" * (1 << 20) + "\n",
     "load config error: read "),
    ("a folder, not a file", None, "load config error: "),
]


def check_config_errors(client):
    for name, content, error in CONFIG_ERROR_CASES:
        work = tempfile.mkdtemp(prefix="quobel-e2e-startup-")
        try:
            path = os.path.join(work, "quobel.conf")
            if content is None:
                os.mkdir(path)
            else:
                with open(path, "w") as f:
                    f.write(content)
            done = subprocess.run([client, "-gui=false", "-config", "quobel.conf"], cwd=work,
                                  env=environment(), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=STUCK)
            err_lines = done.stderr.splitlines()
            expect(done.returncode == 1, f"{name}: exit status 1, not {done.returncode}",
                   done.stderr)
            expect(len(err_lines) == 1 and "\t[ERROR]\t" in err_lines[0]
                   and err_lines[0].split("\t")[-1].startswith(error),
                   f"{name}: one error line starting {error!r}", done.stderr)
            expect(done.stdout == "", f"{name}: nothing on standard output", done.stdout)
            expect(not os.path.exists(os.path.join(work, "logs")), f"{name}: no log set up")
        finally:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    args = parser.parse_args()
    try:
        check_overrides(args.client)
        check_config_errors(args.client)
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print("terminal start-up e2e: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
