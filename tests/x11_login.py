#!/usr/bin/env python3
"""The server's login dialog of the built program under a real X server and window manager (Xvfb and
openbox), while the user types into an xterm through XTEST. The update and check pages ask for a login, so
each tick brings a dialog: the first while the xterm holds the keyboard (every word arrives there, the xterm
stays active, before and after the dialog closes itself), the second while the program is minimised (no
dialog, the window asks for attention; restored, the dialog appears and takes the keyboard), the third
with its title whole under a larger title font than openbox's own, clicked by the user, answered and sent,
with the activation not given to the program afterwards.

    x11_login.py <path to gTolvane> [runs]
"""
import base64
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from programtest import Checks, stop, wait_for, write_settings  # noqa: E402
from xsession import XSession, frame, x  # noqa: E402

DIALOG = "^認証が必要です$"
# A desktop's title font, larger than openbox's own: the dialog's title is whole in it.
TITLE_FONT = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><name>Clearlooks</name>
<font place="ActiveWindow"><name>sans</name><size>12</size><weight>bold</weight></font>
<font place="InactiveWindow"><name>sans</name><size>12</size><weight>bold</weight></font></theme></openbox_config>
"""
ACCOUNT = "dyn-user:s3cret"
PAGE = "<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head><body>%s</body></html>"
BOUND_MS = 12000


class LoginServer:
    """/update always asks for a login; /check asks for one and, given ACCOUNT, answers the expected title."""

    def __init__(self):
        self.requests = []  # (path, Authorization header)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                sent = self.headers.get("Authorization")
                server.requests.append((self.path, sent))
                good = "Basic " + base64.b64encode(ACCOUNT.encode()).decode()
                if self.path == "/check" and sent == good:
                    status, body = 200, PAGE % ("確認OK", "確認OK")
                else:
                    status, body = 401, PAGE % ("401", "login")
                data = body.encode()
                self.send_response(status)
                if status == 401:
                    self.send_header("WWW-Authenticate", 'Basic realm="dyndns"')
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.http.server_address[1]

    def count(self, path):
        return sum(1 for p, _ in self.requests if p == path)

    def stop(self):
        self.http.shutdown()
        self.http.server_close()


class Typist:
    """Types numbered words, one a line, into the active window, and samples the active window meanwhile."""

    def __init__(self, env, prefix):
        self.env, self.prefix, self.words, self.active = env, prefix, [], []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            word = "%s%03d" % (self.prefix, len(self.words))
            self.words.append(word)
            x(self.env, "xdotool", "type", "--delay", "15", word + "\n")
            self.active.append(x(self.env, "xdotool", "getactivewindow").strip())

    def finish(self):
        self.running = False
        self.thread.join(30)
        return self.words


def wm_hints_urgent(env, window):
    return "urgency hint bit is set" in x(env, "xprop", "-id", window, "WM_HINTS")


def demands_attention(env, window):
    return "_NET_WM_STATE_DEMANDS_ATTENTION" in x(env, "xprop", "-id", window, "_NET_WM_STATE")


def title_clearance(env, window):
    """How far the title's letters stand from what the title bar draws beside them (the icon on the left, the
    buttons on the right), in pixels: (left, right, the letters' width). A title the manager had to cut with
    "…" fills the bar's room up to its padding."""
    fx, fy, fw, _ = frame(env, window)
    info = x(env, "xwininfo", "-id", window)
    inner_top = int(info.split("Absolute upper-left Y:")[1].split()[0])
    height = inner_top - fy
    raw = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (fw, height, fx, fy), "-depth", "8",
                          "rgb:-"], env=env, capture_output=True, timeout=30).stdout
    if height < 6 or len(raw) < fw * height * 3:
        return 0, 0, 0
    ink = [False] * fw
    for row in range(height // 4, height * 3 // 4):  # the letters' band, clear of the frame's edges
        line = [tuple(raw[3 * (row * fw + col):3 * (row * fw + col) + 3]) for col in range(fw)]
        ground = max(set(line), key=line.count)  # the bar's colour runs along the row
        for col in range(3, fw - 3):
            if sum(abs(a - b) for a, b in zip(line[col], ground)) > 90:
                ink[col] = True
    # Runs of inked columns, a gap of less than 5 pixels joining the letters of one word.
    runs, start, last = [], None, None
    for col, inked in enumerate(ink):
        if inked:
            if start is None or col - last >= 5:
                if start is not None:
                    runs.append((start, last))
                start = col
            last = col
    if start is not None:
        runs.append((start, last))
    if len(runs) < 3:
        return 0, 0, 0
    # The title is the widest run between the icon and the buttons.
    at = max(range(1, len(runs) - 1), key=lambda i: runs[i][1] - runs[i][0])
    return runs[at][0] - runs[at - 1][1], runs[at + 1][0] - runs[at][1], runs[at][1] - runs[at][0]


def typed_lines(path):
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return []


def run(binary, check, run_number, shots):
    name = "run %d" % run_number
    work = tempfile.mkdtemp(prefix="tolvane-login-")
    server = LoginServer()
    write_settings(work, URL=server.base + "/update", CheckTitle="確認OK", CheckURL=server.base + "/check")
    session = XSession(work, "1024x768x24", TITLE_FONT, "openbox")
    env, processes = session.env, []
    typed = os.path.join(work, "typed.txt")
    try:
        if not check(name + ": window manager started", session.ready):
            return
        program = subprocess.Popen([binary], env=session.env_for(work, TOLVANE_LOAD_TIMEOUT_MS=str(BOUND_MS)),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        processes.append(program)
        tolvane = session.wait_window(pid=program.pid)
        if not check(name + ": window shown", bool(tolvane)):
            return
        x(env, "xdotool", "windowmove", tolvane, "500", "0")
        terminal = subprocess.Popen(["xterm", "-geometry", "70x12+0+420", "-e", "sh", "-c", "cat > '%s'" % typed],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(terminal)
        xterm = session.wait_window(title=".", pid=terminal.pid)
        if not check(name + ": xterm shown", bool(xterm)):
            return
        x(env, "xdotool", "windowactivate", "--sync", xterm)
        active = lambda: x(env, "xdotool", "getactivewindow").strip()
        if not check(name + ": the xterm holds the keyboard", wait_for(lambda: active() == xterm, 5)):
            return

        # 1. The first tick's update page asks while the user types into the xterm.
        typist = Typist(env, "a")
        dialog = session.wait_window(DIALOG, program.pid, 45)
        check(name + ": the update page's login dialog appears", bool(dialog))
        if dialog:
            time.sleep(1.5)  # typing goes on with the dialog on the screen
            if shots is not None:
                session.screenshot(os.path.join(shots, "login-beside-xterm-%d.png" % run_number))
            gone = wait_for(lambda: not session.windows(DIALOG, program.pid), BOUND_MS / 1000 + 10)
            check(name + ": the dialog closes itself within its bound", gone)
        time.sleep(1)
        words = typist.finish()
        time.sleep(0.5)
        got = typed_lines(typed)
        missing = [w for w in words if w not in got]
        check(name + ": every word typed arrives in the xterm (%d words)" % len(words), not missing,
              "missing %r" % missing[:10])
        others = sorted(set(a for a in typist.active if a != xterm))
        check(name + ": the xterm stays the active window throughout", not others, "also active: %r" % others)
        check(name + ": the update request went out without credentials",
              any(p == "/update" and a is None for p, a in server.requests), "%r" % server.requests)

        # 2. Minimised, the program asks for attention at the next tick and shows no dialog.
        x(env, "xdotool", "windowminimize", tolvane)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in x(env, "xprop", "-id", tolvane, "_NET_WM_STATE"), 5)
        checks_before = server.count("/check")
        typist = Typist(env, "b")
        asked = wait_for(lambda: server.count("/check") > checks_before, 45)
        check(name + ": the check page asked for a login while minimised", asked)
        urgent = wait_for(lambda: wm_hints_urgent(env, tolvane) and demands_attention(env, tolvane), 10)
        check(name + ": the minimised window asks for attention (urgency hint, demands attention)", urgent,
              x(env, "xprop", "-id", tolvane, "WM_HINTS", "_NET_WM_STATE"))
        time.sleep(1)
        check(name + ": no dialog mapped while minimised", not session.windows(DIALOG))
        words = typist.finish()
        time.sleep(0.5)
        got = typed_lines(typed)
        check(name + ": the words typed meanwhile arrive in the xterm", all(w in got for w in words))
        x(env, "xdotool", "windowactivate", tolvane)
        dialog = session.wait_window(DIALOG, program.pid, 5)
        check(name + ": restored, the window shows the dialog", bool(dialog))
        if dialog:
            check(name + ": restored, the dialog takes the keyboard", wait_for(lambda: active() == dialog, 5),
                  "active %s" % active())
            check(name + ": the urgency hint is cleared", not wm_hints_urgent(env, tolvane))
            in_view = lambda: "IsViewable" in x(env, "xwininfo", "-id", tolvane) and \
                "_NET_WM_STATE_HIDDEN" not in x(env, "xprop", "-id", tolvane, "_NET_WM_STATE")
            check(name + ": the window is in view beside its dialog", wait_for(in_view, 5),
                  x(env, "xprop", "-id", tolvane, "_NET_WM_STATE", "WM_STATE"))
            if shots is not None:
                session.screenshot(os.path.join(shots, "login-after-restore-%d.png" % run_number))
            x(env, "xdotool", "key", "Escape")
            check(name + ": Escape declines it", wait_for(lambda: not session.windows(DIALOG, program.pid), 5))

        # 3. Clicked by the user, answered and sent; the activation does not go to the program afterwards.
        x(env, "xdotool", "windowactivate", "--sync", xterm)
        wait_for(lambda: active() == xterm, 5)
        dialog = session.wait_window(DIALOG, program.pid, 45)
        check(name + ": the next check's dialog appears", bool(dialog))
        if dialog:
            time.sleep(0.5)
            check(name + ": it holds back while the xterm is active", active() == xterm, "active %s" % active())
            left, right, width = title_clearance(env, dialog)
            check(name + ": the dialog's title is whole in the title bar (%d pixels wide, %d and %d clear)"
                  % (width, left, right), width >= 60 and min(left, right) >= 10)
            if shots is not None:
                session.screenshot(os.path.join(shots, "login-title-%d.png" % run_number), dialog)
            fx, fy, fw, fh = frame(env, dialog)
            info = x(env, "xwininfo", "-id", dialog)
            ix = int(info.split("Absolute upper-left X:")[1].split()[0])
            iy = int(info.split("Absolute upper-left Y:")[1].split()[0])
            # The user name field is in the upper middle of the dialog's client area.
            x(env, "xdotool", "mousemove", str(ix + (fw * 2) // 3), str(iy + 45), "click", "1")
            check(name + ": clicked, the dialog takes the keyboard", wait_for(lambda: active() == dialog, 5),
                  "active %s" % active())
            user, password = ACCOUNT.split(":")
            before = server.count("/check")
            x(env, "xdotool", "type", "--delay", "20", user)
            x(env, "xdotool", "key", "Tab")
            x(env, "xdotool", "type", "--delay", "20", password)
            x(env, "xdotool", "key", "Return")
            good = "Basic " + base64.b64encode(ACCOUNT.encode()).decode()
            sent = wait_for(lambda: any(p == "/check" and a == good for p, a in server.requests[before:]), 10)
            check(name + ": the typed account is sent", sent, "%r" % server.requests[before:])
            check(name + ": the dialog closes", wait_for(lambda: not session.windows(DIALOG, program.pid), 5))
            time.sleep(1)
            check(name + ": the activation is not given to the program", active() != tolvane,
                  "active %s (program %s)" % (active(), tolvane))
        check(name + ": the program is still running", program.poll() is None)
    finally:
        stop(*reversed(processes))
        session.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main(binary, runs):
    for tool in ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "xterm", "import"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/deps.sh test installs it)" % tool)
            return 1
    check = Checks()
    shots = os.environ.get("TOLVANE_SCREENSHOTS")
    for number in range(1, runs + 1):
        run(binary, check, number, shots)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 1))
