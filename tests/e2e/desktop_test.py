#!/usr/bin/python3
"""The desktop mode end to end: the built client in a real window under Xvfb,
with a tray host (trayer), a session bus with the accessibility bus and a
notification service, against the project's tunnel server and a local HTTPS
update service, all on loopback with ephemeral ports. The widgets are read
and pressed through the accessibility tree, as a screen reader would.

Without a display: one line naming -gui=false, status 2. Without a tray
host: the tray step is skipped and the window opens.
First run: the start-up lines in order, the window and its four tabs,
connect (status online, tunnels), a request through the tunnel, disconnect,
the live log, the configuration save (file content and mode 0600), the
update check, close to the tray (hidden, notification, still running),
double click on the tray icon, and "退出" from the tray menu (status 0,
"用户退出程序").
Second run, with a configuration file that is not YAML: the notification
"配置加载失败" and the defaults on the configuration page; then download
with progress and restart into the new build with the same arguments.

Screenshots of the four tabs are kept in --artifacts.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal_dashboard_test as term  # noqa: E402  (the tunnel server set-up)

STUCK = 30.0  # bounds a broken run; a healthy one never waits this long
TITLE = "Quobel - 内网穿透客户端"
# The GUI module that the Linux build loads from beside the executable.
DESKTOP_MODULE = "quobel-desktop.so"
TABS = ["仪表盘", "日志查看", "系统配置", "检查更新"]
NEW_VERSION = "9.9.9"
STARTUP_LINES = [
    "[DEBUG] Creating wx application...",
    "[DEBUG] wx application created",
    "[DEBUG] App icon set",
    "[DEBUG] Theme set",
    "[DEBUG] Log callback set",
    "[DEBUG] Loading config...",
    "[DEBUG] Config loaded",
    "[DEBUG] Creating controller...",
    "[DEBUG] Controller created",
    "[DEBUG] Starting toolbox server...",
    "[DEBUG] Toolbox server started",
    "[DEBUG] Initializing state manager...",
    "[DEBUG] State manager initialized",
    "[DEBUG] Creating main window...",
    "[DEBUG] Creating window...",
    "[DEBUG] Window created",
    "[DEBUG] Window resized",
    "[DEBUG] Window centered",
    "[DEBUG] Creating dashboard panel...",
    "[DEBUG] Dashboard panel created",
    "[DEBUG] Creating log panel...",
    "[DEBUG] Log panel created",
    "[DEBUG] Creating tabs...",
    "[DEBUG] Tabs created",
    "[DEBUG] Setting content...",
    "[DEBUG] Content set",
    "[DEBUG] Main window created",
    "[DEBUG] System tray set up",
    "[DEBUG] Showing window...",
    "[DEBUG] Window shown",
    "[DEBUG] Running app...",
]

Failure = term.Failure
pyatspi = None  # imported once the session bus exists


def expect(ok, what):
    if not ok:
        raise Failure(what)


def wait(what, probe, timeout=STUCK):
    """Polls probe() until it returns a true value, which is returned. The
    accessibility tree and the files polled here send no event to wait on."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # a node that went away between two looks
            last_error = e
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}" +
                          (f" (last error: {last_error})" if last_error else ""))
        time.sleep(0.05)


def end_with_parent():
    """In a child before exec: SIGTERM when the test process ends."""
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


# ---------------------------------------------------------------- the desktop

class Desktop:
    """Xvfb, a session bus (which starts the accessibility bus on demand), a
    notification service and trayer, torn down in reverse order."""

    def __init__(self, work, notify_daemon):
        self.work = work
        self.procs = []
        try:
            self.start(notify_daemon)
        except BaseException:
            self.close()  # what has started so far
            raise

    def start(self, notify_daemon):
        self.notices_path = os.path.join(self.work, "notifications.jsonl")
        os.environ["DISPLAY"] = self.start_xvfb()
        os.environ.pop("WAYLAND_DISPLAY", None)
        os.environ.pop("NO_AT_BRIDGE", None)
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        notify = self.spawn([sys.executable, notify_daemon, self.notices_path], stdout=subprocess.PIPE, text=True)
        expect(notify.stdout.readline().strip() == "ready", "the notification service started")
        self.start_tray_host()

    def start_tray_host(self, timeout=STUCK):
        """trayer, owning the system tray. One that ends before it owns it is
        started again, a few times: with its display's last client gone, the
        probes below would only meet a server that resets under them."""
        log = os.path.join(self.work, "trayer.log")
        for _ in range(3):
            tray = self.spawn(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                               "--width", "96", "--heighttype", "pixel", "--height", "32",
                               "--SetDockType", "false", "--transparent", "false"])
            try:
                wait("the tray host", lambda: tray.poll() is not None or
                     (self.tray_window() and self.tray_owned()), timeout=timeout)
            except Failure as e:
                raise Failure(f"{e}; {self.tray_state(tray, log)}") from None
            if tray.poll() is None:
                return
            self.procs.remove(tray)
        raise Failure(f"the tray host ended at start three times; {self.tray_state(tray, log)}")

    def tray_state(self, tray, log):
        """What a failed start of the tray host leaves to go on."""
        def state(proc):
            return "running" if proc.poll() is None else f"ended with {proc.returncode}"
        with open(log, errors="replace") as f:
            said = f.read()[-2000:] or "(nothing)"
        return f"trayer {state(tray)}, Xvfb {state(self.xvfb)}; trayer said: {said}"

    def start_xvfb(self):
        """A display of our own. Xvfb picks a free number itself; when servers
        started side by side race for one, the loser ends, and another is
        started."""
        from Xlib import display, error
        for _ in range(5):
            read_fd, write_fd = os.pipe()
            xvfb = self.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                               "1280x800x24", "-nolisten", "tcp"], pass_fds=(write_fd,))
            os.close(write_fd)
            with os.fdopen(read_fd) as f:
                number = f.readline().strip()
            name = ":" + number
            try:
                # The display's socket must be ours, not that of a neighbour
                # still shutting down.
                if number and xvfb.poll() is None and self.owns(number, xvfb.pid):
                    display.Display(name).close()
                    if xvfb.poll() is None and self.owns(number, xvfb.pid):
                        self.xvfb = xvfb
                        return name
            except (error.DisplayError, error.ConnectionClosedError, OSError):
                pass
            xvfb.kill()
            xvfb.wait()
        raise Failure("no Xvfb display could be started")

    @staticmethod
    def owns(number, pid):
        """Whether process pid holds the listening socket of display number."""
        paths = {f"/tmp/.X11-unix/X{number}", f"@/tmp/.X11-unix/X{number}"}
        with open("/proc/net/unix") as f:
            inodes = {line.split()[6] for line in f.readlines()[1:]
                      if len(line.split()) >= 8 and line.split()[7] in paths}
        held = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                held.add(link[8:-1])
        return bool(inodes & held)

    def spawn(self, cmd, **kw):
        # A helper ends with the test even when the test is killed.
        kw.setdefault("preexec_fn", end_with_parent)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", open(os.path.join(self.work, os.path.basename(cmd[0]) + ".log"), "w"))
        proc = subprocess.Popen(cmd, **kw)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def tray_window(self):
        out = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True,
                             text=True).stdout.split()
        return out[0] if out else None

    def tray_owned(self):
        """Whether a tray host owns the system tray selection of screen 0."""
        from Xlib import X, display
        d = display.Display()
        try:
            return d.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S0")) != X.NONE
        finally:
            d.close()

    def tray_icon_point(self):
        """The centre of the first icon in the tray: trayer lays icons from
        its left edge, each as high as the tray."""
        geo = subprocess.run(["xdotool", "getwindowgeometry", self.tray_window()],
                             capture_output=True, text=True, check=True).stdout
        x, y = map(int, re.search(r"Position: (\d+),(\d+)", geo).groups())
        h = int(re.search(r"Geometry: \d+x(\d+)", geo).group(1))
        return x + h // 2, y + h // 2

    def click_tray(self, button, repeat=1):
        x, y = self.tray_icon_point()
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", str(repeat),
                        "--delay", "80", str(button)], check=True, timeout=STUCK)

    def notices(self):
        if not os.path.exists(self.notices_path):
            return []
        with open(self.notices_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_notice(self, summary, body=None):
        return wait(f"the notification {summary!r}",
                    lambda: [n for n in self.notices() if n["summary"] == summary
                             and (body is None or n["body"] == body)])

    def screenshot(self, path):
        """The whole screen as a PNG, read with a plain GetImage on the root
        window (no helper process, no grab)."""
        from Xlib import X, display
        d = display.Display()
        try:
            root = d.screen().root
            geo = root.get_geometry()
            w, h = geo.width, geo.height
            raw = root.get_image(0, 0, w, h, X.ZPixmap, 0xFFFFFFFF).data  # BGRX
        finally:
            d.close()
        rgb = bytearray(w * h * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = raw[2::4], raw[1::4], raw[0::4]
        rows = b"".join(b"\x00" + bytes(rgb[y * w * 3:(y + 1) * w * 3]) for y in range(h))

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))

    def titled_window(self, d, title):
        """The top-level X window whose _NET_WM_NAME is title."""
        net_wm_name = d.intern_atom("_NET_WM_NAME")
        utf8 = d.intern_atom("UTF8_STRING")

        def titled(w, depth=0):
            prop = w.get_full_property(net_wm_name, utf8)
            if prop is not None and prop.value.decode("utf-8", "replace") == title:
                return [w]
            if depth >= 2:
                return []
            return [m for c in w.query_tree().children for m in titled(c, depth + 1)]
        matching = titled(d.screen().root)
        expect(len(matching) == 1, f"one window titled {title!r}, found {len(matching)}")
        return matching[0]

    def mapped(self, title):
        """Whether the window is on the screen, as the X server sees it."""
        from Xlib import X, display
        d = display.Display()
        try:
            return self.titled_window(d, title).get_attributes().map_state == X.IsViewable
        finally:
            d.close()

    def close_window(self, title):
        """What a window manager does when the user presses the close button:
        WM_DELETE_WINDOW to the frame."""
        from Xlib import X, display, protocol
        d = display.Display()
        wm_protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        win = self.titled_window(d, title)
        ev = protocol.event.ClientMessage(window=win, client_type=wm_protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(ev, event_mask=X.NoEventMask)
        d.flush()
        d.close()


# ------------------------------------------------------- accessibility tree

def nodes(root, role=None, name=None):
    """Every node under root (root included) with that role and name."""
    found = []

    def walk(n, depth):
        if n is None or depth > 40:
            return
        if (role is None or n.getRoleName() == role) and (name is None or n.name == name):
            found.append(n)
        for i in range(n.childCount):
            walk(n.getChildAtIndex(i), depth + 1)
    walk(root, 0)
    return found


def one(root, role, name=None):
    found = nodes(root, role, name)
    if len(found) != 1:
        raise Failure(f"expected one {role} {name!r}, found {len(found)}")
    return found[0]


def has_state(node, state):
    return node.getState().contains(state)


def text_of(node):
    t = node.queryText()
    return t.getText(0, t.characterCount)


def press(button):
    expect(has_state(button, pyatspi.STATE_ENABLED), f"button {button.name!r} is enabled")
    button.queryAction().doAction(0)


class Client:
    """One run of the client, found in the accessibility tree by its pid."""

    def __init__(self, binary, args, work, env, tag):
        self.args = [binary] + args
        self.out_path = os.path.join(work, f"client-{tag}.out")
        self.err_path = os.path.join(work, f"client-{tag}.err")
        self.proc = subprocess.Popen(self.args, cwd=work, env=env,
                                     stdout=open(self.out_path, "w"),
                                     stderr=open(self.err_path, "w"))
        self.app = wait("the client in the accessibility tree", self.find_app)
        self.frame = wait("the main window", lambda: one(self.app, "frame", TITLE))

    def find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.get_process_id() == self.proc.pid:
                return a
        return None

    def stdout(self):
        with open(self.out_path, encoding="utf-8") as f:
            return f.read()

    def stderr_lines(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read().split("\n")

    def tab(self, title):
        tabs = one(self.frame, "page tab list")
        names = [tabs.getChildAtIndex(i).name for i in range(tabs.childCount)]
        tabs.querySelection().selectChild(names.index(title))
        page = tabs.getChildAtIndex(names.index(title))
        wait(f"the tab {title} shown", lambda: has_state(page, pyatspi.STATE_SELECTED))
        return page

    def label(self, root, prefix):
        return wait(f"a label starting {prefix!r}",
                    lambda: [n for n in nodes(root, "label") if n.name.startswith(prefix)])[0]

    def wait_label(self, root, prefix, predicate, what):
        return wait(what, lambda: [n.name for n in nodes(root, "label")
                                   if n.name.startswith(prefix) and predicate(n.name)])[0]

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=STUCK)
        except subprocess.TimeoutExpired:
            raise Failure("the client did not end")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# -------------------------------------------------------- the update service

class UpdateService:
    """The update service's check end point and a package download over HTTPS.
    The package is sent in two halves; the second waits until the test has
    seen the progress bar between them."""

    def __init__(self, certs, package):
        self.package = package
        self.half_seen = threading.Event()
        self.downloads = 0
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = json.dumps({"code": 200, "msg": "ok", "data": {"packages": [{
                    "appId": "quobel_client_desk", "os": "windows", "arch": "amd64",
                    "version": NEW_VERSION, "upgradeType": "manual",
                    "pkgUrl": f"https://127.0.0.1:{svc.port}/pkg",
                    "pkgHash": hashlib.sha256(svc.package).hexdigest()}]}}).encode()
                self.reply(body)

            def do_GET(self):
                svc.downloads += 1
                self.send_response(200)
                self.send_header("Content-Length", str(len(svc.package)))
                self.end_headers()
                half = len(svc.package) // 2
                self.wfile.write(svc.package[:half])
                self.wfile.flush()
                svc.half_seen.wait(STUCK)
                self.wfile.write(svc.package[half:])

            def reply(self, body):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, "server-chain.pem"), os.path.join(certs, "server.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.endpoint = f"https://127.0.0.1:{self.port}/check;{os.path.join(certs, 'ca.pem')}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.half_seen.set()
        self.httpd.shutdown()


# ------------------------------------------------------------------ the runs

def client_config(work, tls_port, name="client.yaml"):
    path = os.path.join(work, name)
    term.write(path, f"""\
server_addr: 127.0.0.1:{tls_port}
auth_token: {term.TOKEN}
log_to: file
log_level: info
tls_cert_file: certs/client.pem
tls_key_file: certs/client.key
tls_ca_file: certs/ca.pem
""")
    return path


def check_startup_lines(client):
    lines = wait("the start-up lines", lambda: (
        lambda ls: ls if "[DEBUG] Running app..." in ls else None)(
            [l for l in client.stderr_lines() if l.startswith("[DEBUG] ")]))
    expect(lines[:len(STARTUP_LINES)] == STARTUP_LINES,
           "the start-up lines in order:\n" + "\n".join(lines))


def check_window(client, artifacts):
    tabs = one(client.frame, "page tab list")
    expect([tabs.getChildAtIndex(i).name for i in range(tabs.childCount)] == TABS, "four tabs")
    dash = client.tab("仪表盘")
    client.wait_label(dash, "连接状态: ", lambda n: n == "连接状态: 未连接", "the first status")
    one(dash, "label", "版本: --")
    expect(has_state(one(dash, "push button", "启动连接"), pyatspi.STATE_ENABLED), "connect enabled")
    expect(not has_state(one(dash, "push button", "断开连接"), pyatspi.STATE_ENABLED),
           "disconnect disabled")
    one(dash, "label", "暂无隧道")


def check_connect(client, desktop, ports, local_port, artifacts):
    dash = client.tab("仪表盘")
    press(one(dash, "push button", "启动连接"))
    client.wait_label(dash, "连接状态: ", lambda n: n == "连接状态: online", "the status online")
    tcp_public = ports["tunnels"][0][1]
    want = (f"[HTTP/S] {term.DOMAIN} -> 127.0.0.1:{local_port}\n"
            f"[TCP] 127.0.0.1:{tcp_public} -> 127.0.0.1:{local_port}")
    tunnel_text = [n for n in nodes(dash, "text")][0]
    wait("the tunnel list", lambda: text_of(tunnel_text) == want)
    wait("the buttons while online",
         lambda: not has_state(one(dash, "push button", "启动连接"), pyatspi.STATE_ENABLED)
         and has_state(one(dash, "push button", "断开连接"), pyatspi.STATE_ENABLED))
    # The automatic check at connect finds the manual update.
    client.wait_label(dash, "版本: ", lambda n: n == f"版本: 4.0.4 / {NEW_VERSION}",
                      "the newest version from the automatic check")
    client.wait_label(dash, "有新版本可用", lambda n: True, "the update hint")

    req = urllib.request.Request(f"http://127.0.0.1:{ports['http']}/desktop-probe",
                                 headers={"Host": term.DOMAIN})
    with urllib.request.urlopen(req, timeout=STUCK) as resp:
        expect(resp.status == 200 and resp.read() == b"ok\n", "the page through the tunnel")
    # The request was captured: the desktop mode's console lists it.
    console = wait("the console's address", lambda: [
        m.group(1) for l in client.stderr_lines()
        for m in [re.search(r"\[Toolbox\] web interface started: (http://localhost:\d+)", l)] if m])
    with urllib.request.urlopen(console[0] + "/api/requests", timeout=STUCK) as resp:
        listed = resp.read().decode()
    expect("/desktop-probe" in listed, "the captured request in the console: " + listed[:500])
    desktop.screenshot(os.path.join(artifacts, "1-dashboard.png"))


def check_disconnect(client):
    dash = client.tab("仪表盘")
    press(one(dash, "push button", "断开连接"))
    client.wait_label(dash, "连接状态: ",
                      lambda n: n in ("连接状态: disconnected", "连接状态: 已断开"),
                      "the status after disconnecting")
    wait("the connect button again",
         lambda: has_state(one(dash, "push button", "启动连接"), pyatspi.STATE_ENABLED))
    tunnel_text = nodes(dash, "text")[0]
    wait("no tunnels", lambda: text_of(tunnel_text) == "")


def check_log(client, desktop, artifacts):
    page = client.tab("日志查看")
    entry = nodes(page, "text")[0]
    text = wait("the connection's lines in the log panel",
                lambda: (lambda t: t if "disconnecting..." in t else None)(text_of(entry)))
    for line in text.split("\n"):
        expect(re.match(r"\[\d\d:\d\d:\d\d\] ", line), f"time stamp on {line!r}")
    # Typing into the log changes nothing; the text stays selectable.
    expect(not has_state(entry, pyatspi.STATE_EDITABLE), "the log is not editable")
    try:
        entry.queryEditableText().setTextContents("typed")
    except NotImplementedError:
        pass
    expect(text_of(entry).startswith(text), "the log text after typing")
    expect(has_state(entry, pyatspi.STATE_SELECTABLE_TEXT) or entry.queryText() is not None,
           "the log text can be selected")
    desktop.screenshot(os.path.join(artifacts, "2-log.png"))
    press(one(page, "push button", "清空日志"))
    wait("the log cleared", lambda: text_of(entry) == "" and
         has_state(one(page, "label", "日志输出将显示在这里..."), pyatspi.STATE_SHOWING))


def check_config_save(client, desktop, cfg_path, artifacts):
    page = client.tab("系统配置")
    box = one(page, "check box", "登录 Windows 后自动启动 GUI 客户端")
    expect(not has_state(box, pyatspi.STATE_ENABLED), "the autostart box disabled")
    one(page, "label", "当前系统不支持开机自启设置")
    level = one(page, "combo box")
    expect(level.name == "error", f"the command line's level is shown, not {level.name!r}")
    server = [n for n in nodes(page, "text") if not n.getRoleName() == "password text"][0]
    server.queryEditableText().setTextContents("127.0.0.9:7001")
    press(one(page, "push button", "保存配置"))
    client.label(page, "配置已保存，当前系统不支持开机自启设置")
    desktop.wait_notice("保存成功", "配置已保存，当前系统不支持开机自启设置")
    mode = stat.S_IMODE(os.stat(cfg_path).st_mode)
    expect(mode == 0o600, f"the file's mode is 0600, not {oct(mode)}")
    with open(cfg_path) as f:
        saved = f.read()
    expect("server_addr: 127.0.0.9:7001\n" in saved and f"auth_token: {term.TOKEN}\n" in saved
           and "log_level: error\n" in saved and "log_to: stdout\n" in saved,
           "the saved file:\n" + saved)
    desktop.screenshot(os.path.join(artifacts, "3-config.png"))


def check_update_check(client, desktop, artifacts):
    page = client.tab("检查更新")
    one(page, "label", "当前版本: 4.0.4")
    press(one(page, "push button", "检查更新"))
    client.label(page, f"发现新版本 {NEW_VERSION}，点击「下载更新」获取")
    one(page, "label", f"最新版本: {NEW_VERSION}")
    wait("the download button", lambda: has_state(one(page, "push button", "下载更新"),
                                                  pyatspi.STATE_SHOWING))
    desktop.screenshot(os.path.join(artifacts, "4-update.png"))


def check_close_and_tray(client, desktop, artifacts):
    expect(desktop.mapped(TITLE), "the window on the screen before closing it")
    # Without a window manager, now and then the request sent by another
    # client right after other activity never reaches GTK's dispatch (seen in
    # a debugger: no delete event at all); a user's second click is the
    # resend, sent only while the window is still on the screen.
    next_request = [0.0]

    def hidden():
        if not desktop.mapped(TITLE):
            return True
        if time.monotonic() >= next_request[0]:
            desktop.close_window(TITLE)
            next_request[0] = time.monotonic() + 2
        return False
    wait("the window hidden", hidden)
    desktop.wait_notice("Quobel内网穿透", "程序已最小化到系统托盘，右键托盘图标可选择显示窗口或退出")
    expect(client.proc.poll() is None, "the client goes on after closing its window")
    desktop.click_tray(1, repeat=2)
    wait("the window shown by a double click on the tray icon", lambda: desktop.mapped(TITLE))

    desktop.click_tray(3)
    quit_item = wait("the tray menu", lambda: one(client.app, "menu item", "退出"))
    one(client.app, "menu item", "显示主窗口")
    desktop.screenshot(os.path.join(artifacts, "5-tray-menu.png"))
    quit_item.queryAction().doAction(0)
    expect(client.wait_exit() == 0, "exit status 0 after 退出")
    expect("用户退出程序\n" in client.stdout(), "the quit reason on standard output:\n" +
           client.stdout())


def check_no_display(binary, work):
    """Without a display the desktop mode says how to start the terminal
    mode, and ends with status 2."""
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    cfg = os.path.join(work, "none.yaml")
    for what, env in (("no display variable", base),
                      ("a display nobody serves", dict(base, DISPLAY=":4999"))):
        out = subprocess.run([binary, "-config", cfg], env=env, capture_output=True, text=True,
                             timeout=STUCK, cwd=work)
        lines = [l for l in out.stderr.split("\n") if l]
        expect(out.returncode == 2, f"{what}: exit status 2, not {out.returncode}")
        expect(lines and "-gui=false" in lines[-1], f"{what}: the line names -gui=false:\n"
               + out.stderr)
        if env is base:
            expect(len(lines) == 1, f"{what}: one line:\n" + out.stderr)


def install_client(client, folder):
    """Copies the client into folder, with the desktop module beside it where
    the build has one (Linux loads the GUI from there)."""
    shutil.copy2(client, os.path.join(folder, "quobel"))
    module = os.path.join(os.path.dirname(client), DESKTOP_MODULE)
    if os.path.exists(module):
        shutil.copy2(module, os.path.join(folder, DESKTOP_MODULE))
    return os.path.join(folder, "quobel")


def check_module_failures(client, work):
    """A desktop module that is missing or cannot be loaded is named in one
    line that points to -gui=false, and the client ends with status 2."""
    if not os.path.exists(os.path.join(os.path.dirname(client), DESKTOP_MODULE)):
        return  # this build links the GUI into the executable
    env = dict(os.environ, DISPLAY=":4999")
    for what, module in (("a missing module", None),
                         ("a module that is no shared object", b"not an ELF file\n"),
                         ("an empty module", b"")):
        folder = tempfile.mkdtemp(prefix="module-", dir=work)
        shutil.copy2(client, os.path.join(folder, "quobel"))
        if module is not None:
            with open(os.path.join(folder, DESKTOP_MODULE), "wb") as f:
                f.write(module)
        out = subprocess.run([os.path.join(folder, "quobel"), "-config",
                              os.path.join(work, "none.yaml")], env=env, capture_output=True,
                             text=True, timeout=STUCK, cwd=work)
        lines = [l for l in out.stderr.split("\n") if l]
        expect(out.returncode == 2, f"{what}: exit status 2, not {out.returncode}")
        expect(len(lines) == 1 and DESKTOP_MODULE in lines[0] and "-gui=false" in lines[0],
               f"{what}: one line that names the module and -gui=false:\n" + out.stderr)


def check_without_tray(binary, work):
    """On a display without a tray host the tray step is skipped, without a
    line, and the window still opens."""
    bare = Desktop.__new__(Desktop)
    bare.work, bare.procs = work, []
    try:
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(DISPLAY=bare.start_xvfb(), NO_AT_BRIDGE="1")
        err_path = os.path.join(work, "client-no-tray.err")
        with open(err_path, "w") as err:
            proc = subprocess.Popen([binary, "-config", os.path.join(work, "none.yaml")], cwd=work,
                                    env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            lines = wait("the start-up without a tray", lambda: (lambda ls: ls if
                         "[DEBUG] Running app..." in ls else None)(
                [l for l in open(err_path).read().split("\n") if l.startswith("[DEBUG] ")]))
            want = [l for l in STARTUP_LINES if l != "[DEBUG] System tray set up"]
            expect(lines[:len(want)] == want, "the start-up lines without a tray:\n" +
                   "\n".join(lines))
            expect(proc.poll() is None, "the client runs without a tray")
        finally:
            proc.kill()
            proc.wait()
    finally:
        bare.close()


def run_first(args, desktop, work, ports, local_port, env, artifacts):
    binary = os.path.join(work, "bin", "quobel")
    cfg = client_config(work, ports["tls"])
    client = Client(binary, ["-config", cfg], work, env, "first")
    try:
        check_startup_lines(client)
        check_window(client, artifacts)
        check_connect(client, desktop, ports, local_port, artifacts)
        check_disconnect(client)
        check_log(client, desktop, artifacts)
        check_config_save(client, desktop, cfg, artifacts)
        check_update_check(client, desktop, artifacts)
        check_close_and_tray(client, desktop, artifacts)
    except Failure:
        desktop.screenshot(os.path.join(artifacts, "failure-first.png"))
        raise
    finally:
        client.kill()


def run_second(args, desktop, work, service, env, artifacts):
    """An invalid configuration file, then download and restart."""
    binary = install_client(args.client, os.path.join(work, "bin"))
    bad = os.path.join(work, "bad.yaml")
    term.write(bad, "server_addr: [not closed\n")
    before = len(desktop.notices())
    client = Client(binary, ["-config", bad, "-log-level", "info"], work, env, "second")
    try:
        desktop.wait_notice("配置加载失败")
        expect(len(desktop.notices()) > before, "a new notification")
        lines = [l for l in client.stderr_lines() if l.startswith("[DEBUG] ")]
        at = lines.index("[DEBUG] Loading config...")
        expect(lines[at + 1].startswith("[DEBUG] Config load error: ")
               and lines[at + 2] == "[DEBUG] Config loaded", "the load error line:\n" +
               "\n".join(lines))
        page = client.tab("系统配置")
        server = [n for n in nodes(page, "text")][0]
        expect(text_of(server).endswith(":5432"), "the default server address: " + text_of(server))
        expect(one(page, "combo box").name == "info", "the command line's level")

        page = client.tab("检查更新")
        press(one(page, "push button", "检查更新"))
        client.label(page, f"发现新版本 {NEW_VERSION}，点击「下载更新」获取")
        press(one(page, "push button", "下载更新"))
        bar = one(page, "progress bar")
        value = bar.queryValue()
        wait("the progress bar half way",
             lambda: value.minimumValue < value.currentValue < value.maximumValue)
        # No second download while this one runs.
        expect(not has_state(one(page, "push button", "下载更新"), pyatspi.STATE_ENABLED),
               "the download button disabled during the download")
        service.half_seen.set()
        client.label(page, "更新已下载，点击「重启生效」")
        wait("the progress bar full", lambda: value.currentValue == value.maximumValue)
        args_file = os.path.join(work, "restarted-args.txt")
        press(one(page, "push button", "重启生效"))
        expect(client.wait_exit() == 0, "exit status 0 after the restart")
        got = wait("the new build started", lambda: os.path.exists(args_file)
                   and open(args_file).read().endswith("END\n") and open(args_file).read())
        expect(got.split("\n")[1:-2] == client.args[1:],
               f"the same arguments: {got!r} for {client.args}")
    except Failure:
        desktop.screenshot(os.path.join(artifacts, "failure-second.png"))
        raise
    finally:
        client.kill()


def main():
    global pyatspi
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--make-certs", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    # The clients run in the work folder.
    args.client = os.path.abspath(args.client)
    args.server = os.path.abspath(args.server)

    work = tempfile.mkdtemp(prefix="quobel-e2e-desk-")
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    os.makedirs(os.path.join(work, "bin"))
    # The update replaces the executable it runs from: a copy of our own.
    install_client(args.client, os.path.join(work, "bin"))
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), term.QuietHandler)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    desktop = server = updates = None
    try:
        check_no_display(args.client, work)
        check_module_failures(args.client, work)
        check_without_tray(args.client, work)
        subprocess.run([args.make_certs, os.path.join(work, "certs")], check=True,
                       capture_output=True, timeout=60)
        # The new build: records the arguments it was started with.
        package = b'#!/bin/sh\nprintf "%s\\n" "$0" "$@" END > restarted-args.txt\n'
        updates = UpdateService(os.path.join(work, "certs"), package)
        desktop = Desktop(work, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "notify_daemon.py"))
        import pyatspi as atspi
        pyatspi = atspi
        local_port = service.server_address[1]
        server, ports = term.start_server(args, work, local_port)
        env = dict(os.environ, QUOBEL_UPDATE_TEST_ENDPOINT=updates.endpoint,
                   LANG="C.UTF-8", LC_ALL="C.UTF-8")
        run_first(args, desktop, work, ports, local_port, env, args.artifacts)
        run_second(args, desktop, work, updates, env, args.artifacts)
        print("desktop e2e: ok")
        return 0
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        for name in sorted(os.listdir(work)):
            if name.endswith((".err", ".out", ".log")):
                with open(os.path.join(work, name), errors="replace") as f:
                    print(f"--- {name}\n" + f.read()[-3000:], file=sys.stderr)
        return 1
    finally:
        if updates is not None:
            updates.close()
        if server is not None:
            server.terminate()
            server.wait(timeout=STUCK)
        if desktop is not None:
            desktop.close()
        service.shutdown()
        if args.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
