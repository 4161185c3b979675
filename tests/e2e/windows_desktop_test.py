#!/usr/bin/python3
"""The Windows desktop mode end to end: quobel.exe (its default mode) under
wine64 with an X display of its own (Xvfb) and a tray host (trayer, into which
wine docks its tray icons over XEmbed), against the project's tunnel server
running natively, on loopback with ephemeral ports.

The screen of a wine program cannot be read through the accessibility tree,
so the test drives it with the mouse (xdotool) and reads its state from its
own output, the tunnel server and the bytes a visitor gets: the start-up lines,
the window and the tray icon on the screen, "启动连接" connecting the client
(a TCP visitor carried byte-exact), the close button hiding the window with a
balloon of the client's one tray icon, a double click on the icon showing it
again, and "退出" from the tray menu ending the process with status 0 and
"用户退出程序". Screenshots go to --artifacts.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_test as desk  # noqa: E402  (display, tray host, screenshots)
import windows_client_test as win  # noqa: E402  (tunnel server, local service)

STUCK = 60.0  # wine starts slowly; a healthy run never waits this long
TITLE = desk.TITLE
# Chinese faces Windows programs ask for, which wine's own fonts do not have;
# its font links for the menu and tooltip faces name them.
CJK_FACES = ["SimSun", "NSimSun", "SimHei", "Microsoft YaHei", "Microsoft YaHei UI",
             "PMingLiU", "MingLiU"]
CJK_SUBSTITUTE = "WenQuanYi Micro Hei"  # fonts-wqy-microhei

expect = desk.expect
Failure = desk.Failure


def wait(what, probe):
    return desk.wait(what, probe, timeout=STUCK)


class WineDesktop(desk.Desktop):
    """Xvfb and trayer; wine needs no session bus."""

    def start(self, notify_daemon):
        os.environ["DISPLAY"] = self.start_xvfb()
        self.start_tray_host(timeout=STUCK)

    def tray_window(self):
        """The tray host's panel: trayer also keeps a small hidden window."""
        from Xlib import display
        ids = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True,
                             text=True).stdout.split()
        d = display.Display()
        try:
            def area(i):
                g = d.create_resource_object("window", int(i)).get_geometry()
                return g.width * g.height
            return max(ids, key=area) if ids else None
        finally:
            d.close()

    def docked_icons(self):
        """The XEmbed clients inside the tray host: the icons it shows."""
        from Xlib import display
        d = display.Display()
        try:
            xembed = d.intern_atom("_XEMBED_INFO")
            found = []

            def walk(w, depth):
                if w.get_full_property(xembed, 0) is not None:
                    found.append(w.id)
                if depth < 4:
                    for c in w.query_tree().children:
                        walk(c, depth + 1)
            walk(d.create_resource_object("window", int(self.tray_window())), 0)
            return found
        finally:
            d.close()

    def popups(self):
        """The shown override-redirect windows (menus, tooltips) with their
        geometry, as (id, x, y, width, height)."""
        from Xlib import X, display
        d = display.Display()
        try:
            out = []
            for w in d.screen().root.query_tree().children:
                a = w.get_attributes()
                if a.map_state == X.IsViewable and a.override_redirect:
                    g = w.get_geometry()
                    out.append((w.id, g.x, g.y, g.width, g.height))
            return out
        finally:
            d.close()

    def window_geometry(self, title):
        from Xlib import display
        d = display.Display()
        try:
            w = self.titled_window(d, title)
            g = w.get_geometry()
            pos = w.translate_coords(d.screen().root, 0, 0)
            return -pos.x, -pos.y, g.width, g.height
        finally:
            d.close()

    def click(self, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)],
                       check=True, timeout=STUCK)


class WinePrefix:
    """A wine prefix of the test's own with a wine server that lives for the
    test, so that wine's desktop process (which hosts the tray) draws on this
    display; the Chinese faces map to a font that has them."""

    def __init__(self, wine_run, prefix, display):
        self.wine_run = wine_run
        self.env = dict(os.environ, QUOBEL_WINEPREFIX=prefix, QUOBEL_WINE_DISPLAY=display)
        self.run("--persist")
        for face in CJK_FACES:
            self.run("reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes",
                     "/v", face, "/t", "REG_SZ", "/d", CJK_SUBSTITUTE, "/f")

    def run(self, *args):
        subprocess.run([self.wine_run, *args], env=self.env, check=True, timeout=STUCK * 2,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, program, args, cwd, extra_env):
        return subprocess.Popen([self.wine_run, program, *args], cwd=cwd,
                                env=dict(self.env, **extra_env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def stop(self):
        subprocess.run([self.wine_run, "--stop"], env=self.env, timeout=STUCK,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_config(work, tls_port):
    client_dir = os.path.join(work, "client")
    os.makedirs(client_dir)
    with open(os.path.join(client_dir, "quobel.conf"), "w") as f:
        f.write(f"""\
server_addr: localhost:{tls_port}
auth_token: {win.TOKEN}
update_endpoint: ""
log_to: stdout
log_level: info
tls_cert_file: ../certs/client.pem
tls_key_file: ../certs/client.key
tls_ca_file: ../certs/ca.pem
""")
    return client_dir


def check_started(err, desktop, artifacts):
    err.wait("the event loop", r"^\[DEBUG\] Running app\.\.\.$", timeout=STUCK)
    expect("[DEBUG] System tray set up" in err.lines, "the tray was set up: " + repr(err.lines))
    wait("the main window on the screen", lambda: desktop.mapped(TITLE))
    wait("the tray icon docked in the tray host", desktop.docked_icons)
    desktop.screenshot(os.path.join(artifacts, "window.png"))


def check_connect(desktop, events, ports, service, artifacts):
    # "启动连接" sits left of the centre of the dashboard's bottom row.
    x, y, w, h = desktop.window_geometry(TITLE)
    desktop.click(x + w // 2 - 46, y + h - 22)
    events.wait("the client registered", r"control connection .* registered for account",
                timeout=STUCK)
    win.check_tcp_visitor(ports["tunnels"][0][0], service)
    desktop.screenshot(os.path.join(artifacts, "connected.png"))


def check_close_to_tray(desktop, artifacts):
    """The close button hides the window and says so in a balloon of the
    client's own tray icon; a double click on the icon brings it back."""
    before = {p[0] for p in desktop.popups()}
    for _ in range(3):
        # wine drops a close request that comes before the window is ready
        # for one; a request to a hidden window does nothing more.
        desktop.close_window(TITLE)
        try:
            desk.wait("the window hidden", lambda: not desktop.mapped(TITLE), timeout=10)
            break
        except Failure:
            continue
    expect(not desktop.mapped(TITLE), "the close button hid the window")
    wait("the notification balloon", lambda: [p for p in desktop.popups() if p[0] not in before])
    expect(len(desktop.docked_icons()) == 1,
           f"one tray icon while the balloon shows, found {len(desktop.docked_icons())}")
    desktop.screenshot(os.path.join(artifacts, "closed-to-tray.png"))
    desktop.click_tray(1, repeat=2)
    wait("the window shown again by a double click on the tray icon",
         lambda: desktop.mapped(TITLE))


def check_quit_from_tray(desktop, client, out, err, artifacts):
    before = {p[0] for p in desktop.popups()}
    x, y = desktop.tray_icon_point()
    desktop.click(x, y, button=3)
    # The menu, not the icon's tooltip: the tallest new pop-up.
    menu = wait("the tray menu", lambda: sorted(
        (p for p in desktop.popups() if p[0] not in before and p[4] > 40), key=lambda p: -p[4]))[0]
    desktop.screenshot(os.path.join(artifacts, "tray-menu.png"))
    _, mx, my, mw, mh = menu
    desktop.click(mx + mw // 2, my + mh - 12)  # "退出", the last item
    try:
        status = client.wait(timeout=STUCK)
    except subprocess.TimeoutExpired:
        raise Failure("the client did not end after 退出")
    out.wait("the quit reason on standard output", r"^用户退出程序$", timeout=STUCK)
    err.wait("the end of the event loop", r"^\[DEBUG\] App exited$", timeout=STUCK)
    expect(status == 0, f"exit status 0 after 退出, got {status}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True, help="quobel.exe")
    p.add_argument("--server", required=True, help="the native quobel-tunnel-server")
    p.add_argument("--make-certs", required=True)
    p.add_argument("--wine-run", required=True)
    p.add_argument("--prefix", required=True, help="the wine prefix of this test")
    p.add_argument("--artifacts", required=True)
    args = p.parse_args()
    for name in ("client", "server", "make_certs", "wine_run", "prefix", "artifacts"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.artifacts, exist_ok=True)

    service = win.ByteService()
    page = win.start_page_service()
    with tempfile.TemporaryDirectory(prefix="quobel-win-desktop-") as work:
        subprocess.run(["bash", args.make_certs, os.path.join(work, "certs")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server, ports, events = win.start_server(args, work, service.port, page.server_address[1])
        desktop = prefix = client = out = err = None
        try:
            desktop = WineDesktop(work, None)
            prefix = WinePrefix(args.wine_run, args.prefix, os.environ["DISPLAY"])
            client = prefix.start(args.client, ["-config", "quobel.conf"],
                                  write_config(work, ports["tls"]),
                                  {"QUOBEL_UPDATE_TEST_ENDPOINT": win.UPDATE_ENDPOINT})
            out, err = win.Lines(client.stdout), win.Lines(client.stderr)
            check_started(err, desktop, args.artifacts)
            check_connect(desktop, events, ports, service, args.artifacts)
            check_close_to_tray(desktop, args.artifacts)
            check_quit_from_tray(desktop, client, out, err, args.artifacts)
            print("windows desktop e2e: window and tray icon shown, connected (TCP visitor "
                  "byte-exact), closed to the tray and shown again, quit from the tray menu; "
                  "screenshots in " + args.artifacts)
            return 0
        except Failure as e:
            print("windows desktop e2e: FAILED:", e, file=sys.stderr)
            if desktop:
                desktop.screenshot(os.path.join(args.artifacts, "failure.png"))
            for name, lines in (("client stdout", out), ("client stderr", err)):
                if lines:
                    print(f"--- {name}\n" + "\n".join(lines.lines[-40:]), file=sys.stderr)
            print("--- server\n" + "\n".join(events.lines[-20:]), file=sys.stderr)
            return 1
        finally:
            if client and client.poll() is None:
                client.kill()
                client.wait()
            if prefix:
                prefix.stop()
            if desktop:
                desktop.close()
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
