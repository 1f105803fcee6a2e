#!/usr/bin/env python3
"""Japanese typed through a real input method: the built program under Xvfb and openbox, with fcitx5 and
mozc on a session bus of the test's own and Qt's fcitx input context (QT_IM_MODULE=fcitx). The input
method is switched to mozc (in hiragana) with fcitx5-remote; romaji, Space and Return go through XTEST:
"nihon" into the expected-title field while the first tick is awaited, then "nihongowohanasu" into a field
of the update page once the window shows it. Each time: the preedit is drawn where the text then lands, the
input method's window opens at the caret, and the committed text arrives (the stored expected title 確認日本;
the field's value 日本語を話す as the page reports it back to the server); in the page, the conversion's two
segments are marked apart. At scale 1 and at QT_SCALE_FACTOR=2, side by side.

Where the input method cannot run here (its packages missing, fcitx5 not coming up) the test is skipped,
and under CI, which installs them, it fails.

    TOLVANE_SCREENSHOTS=<folder> keeps the screenshots the checks were made on.

    input_method.py <path to gTolvane>
"""
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from namespacetest import in_ci, skip  # noqa: E402
from pageserver import PageServer  # noqa: E402
from programtest import Checks, read_settings, stop, wait_for, write_settings  # noqa: E402
from x11_window import client_pixels, keep_screenshot  # noqa: E402
from xsession import OPENBOX_DEFAULT, XSession, window_info, x  # noqa: E402

TYPED = "日本"
SENTENCE = "日本語を話す"  # in two segments
TITLE = "確認"
# The page: a field at a known place on a coloured ground, which says what it is told back to the server.
GROUND = (0x3c, 0x78, 0xd8)
FIELD = (40, 40, 300, 36)  # left, top, width, height in the page's pixels, border included
PAGE_BODY = """<body style="margin: 0; background: #3c78d8">
<input id="f" style="position: absolute; left: 40px; top: 40px; width: 300px; height: 36px; box-sizing: border-box;
 border: 2px solid #000; padding: 0 4px; font-size: 20px; background: #fff; outline: none">
<script>
function tell(what, text) { fetch('/' + what + '?' + encodeURIComponent(text)); }
const field = document.getElementById('f');
field.addEventListener('focus', () => tell('focus', ''));
field.addEventListener('compositionupdate', (event) => tell('composing', event.data));
field.addEventListener('compositionend', () => tell('value', field.value));
field.addEventListener('input', (event) => { if (!event.isComposing) tell('value', field.value); });
</script>
</body>"""
# mozc's server refuses to run as root: as root, the input method runs as this user.
IM_USER = "nobody"
PROFILE = """[Groups/0]
Name=Default
Default Layout=us
DefaultIM=mozc

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=mozc
Layout=

[GroupOrder]
0=Default
"""
# One state for the whole window, and no popup naming the input method when it is switched.
FCITX_CONFIG = "[Behavior]\nShareInputState=All\nShowInputMethodInformation=False\n"
FCITX_ADDONS = "xcb,dbus,dbusfrontend,keyboard,classicui,mozc"
BUS_CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def missing_parts():
    """What the input method needs and this machine lacks."""
    missing = [tool for tool in ("Xvfb", "openbox", "xdotool", "import", "dbus-daemon", "fcitx5", "fcitx5-remote",
                                 "setpriv") if shutil.which(tool) is None]
    if not os.path.exists("/usr/share/fcitx5/addon/mozc.conf") or not os.path.exists("/usr/lib/mozc/mozc_server"):
        missing.append("fcitx5-mozc")
    if not glob.glob("/usr/lib/*/qt6/plugins/platforminputcontexts/libfcitx5platforminputcontextplugin.so"):
        missing.append("fcitx5-frontend-qt6")
    return missing


class InputMethod:
    """A session bus that lets every user in, and fcitx5 with mozc on it for the display, with a home of its
    own under work. ready says whether fcitx5 answers; env is what a client of it needs."""

    def __init__(self, work, display, name):
        self.processes = []
        self.log = os.path.join(work, "fcitx5-%s.log" % name)
        folder = os.path.join(work, "im")
        home = os.path.join(folder, "home")
        for sub in ("config/fcitx5/conf", "data", "cache", "runtime"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        with open(os.path.join(home, "config/fcitx5/profile"), "w") as f:
            f.write(PROFILE)
        with open(os.path.join(home, "config/fcitx5/config"), "w") as f:
            f.write(FCITX_CONFIG)
        with open(os.path.join(home, "config/fcitx5/conf/mozc.conf"), "w") as f:
            f.write("InitialMode=Hiragana\n")
        demote = []
        if os.geteuid() == 0:
            user = pwd.getpwnam(IM_USER)
            os.chmod(work, 0o711)
            for root, dirs, files in os.walk(folder):
                for entry in [root] + [os.path.join(root, e) for e in dirs + files]:
                    os.chown(entry, user.pw_uid, user.pw_gid)
            os.chmod(os.path.join(home, "runtime"), 0o700)
            demote = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
        bus_config = os.path.join(work, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(BUS_CONFIG % os.path.join(work, "im", "bus"))
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + bus_config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        self.env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip())
        im_env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "DISPLAY": display, "HOME": home,
                  "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
                  "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
                  "DBUS_SESSION_BUS_ADDRESS": self.env["DBUS_SESSION_BUS_ADDRESS"]}
        with open(self.log, "w") as log:
            # A group of its own, so that mozc's server, which fcitx5 starts, ends with it.
            self.fcitx = subprocess.Popen(demote + ["fcitx5", "--disable=all", "--enable=" + FCITX_ADDONS],
                                          env=im_env, stdout=log, stderr=log, start_new_session=True)
        self.ready = wait_for(lambda: self.remote().isdigit(), 20)

    def remote(self, *args):
        """fcitx5-remote's answer, or "" when fcitx5 does not answer."""
        try:
            result = subprocess.run(["fcitx5-remote"] + list(args), env=self.env, capture_output=True, text=True,
                                    timeout=10)
        except subprocess.TimeoutExpired:
            return ""
        return result.stdout.strip() if result.returncode == 0 else ""

    def switch_to_mozc(self):
        """mozc for the focused window, as its own control switches it; whether fcitx5 then names it."""
        return wait_for(lambda: self.remote("-s", "mozc") == "" and self.remote("-n") == "mozc", 10, 0.3)

    def panel(self):
        """The input method's own window (its candidates, at the caret) as x, y, width, height, or None."""
        for window in x(self.env, "xdotool", "search", "--onlyvisible", "--class", "^fcitx$").split():
            info, _ = window_info(self.env, window)
            box = tuple(int(info.get(k, 0)) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                                       "Height"))
            if box[2] > 1 and box[3] > 1:
                return box
        return None

    def said(self):
        with open(self.log, errors="replace") as f:
            return f.read()[-2000:]

    def stop(self):
        if self.fcitx.poll() is None:
            try:
                os.killpg(self.fcitx.pid, 15)
                self.fcitx.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.fcitx.pid, 9)
                self.fcitx.wait()
        try:
            os.killpg(self.fcitx.pid, 9)  # mozc's server, if it outlived fcitx5
        except ProcessLookupError:
            pass
        stop(*self.processes)


def changed(before, after, box, outside=()):
    """The bounding box (left, top, right, bottom; window pixels) of the pixels that differ between two
    screenshots within box (x, y, width, height), leaving out the rectangles outside (None among them
    stands for none); None when no pixel differs."""
    bx, by, bw, bh = box
    outside = [r for r in outside if r is not None]
    found = None
    for py in range(by, by + bh):
        for px in range(bx, bx + bw):
            if any(r[0] <= px < r[0] + r[2] and r[1] <= py < r[1] + r[3] for r in outside):
                continue
            if max(abs(a - b) for a, b in zip(before(px, py), after(px, py))) > 48:
                found = (px, py, px, py) if found is None else (min(found[0], px), min(found[1], py),
                                                                 max(found[2], px), max(found[3], py))
    return found


def wide(box, width):
    """Whether the box (left, top, right, bottom) is at least that wide and a third of that high."""
    return box is not None and box[2] - box[0] >= width and box[3] - box[1] >= width // 3


def underlines(pixel, box, shortest):
    """The most runs of dark pixels, each at least shortest long, found in one row within box (x, y,
    width, height), as (left, length): a preedit's underlines."""
    bx, by, bw, bh = box
    found = []
    for py in range(by, by + bh):
        runs, start = [], None
        for px in range(bx, bx + bw + 1):
            dark = px < bx + bw and max(pixel(px, py)) < 110
            if dark and start is None:
                start = px
            elif not dark and start is not None:
                if px - start >= shortest:
                    runs.append((start, px - start))
                start = None
        if len(runs) > len(found):
            found = runs
    return found


class Case:
    """One program on its own display with its own input method, typed into as a user does."""

    def __init__(self, binary, name, check, skipped, scale):
        self.name, self.check, self.skipped, self.scale = name, check, skipped, scale
        self.work = tempfile.mkdtemp(prefix="tolvane-im-")
        self.shots = 0
        body = PAGE_BODY.replace("\n", " ")
        self.server = PageServer({"/update": ("更新しました", body), "/check": ("まだです", body)})
        write_settings(self.work, URL=self.server.url("/update"), CheckTitle=TITLE, CheckURL=self.server.url("/check"))
        self.session = XSession(self.work, "1280x1024x24", OPENBOX_DEFAULT, "openbox-" + name)
        self.im = None
        self.program = None
        self.binary = binary

    def ok(self, what, ok, detail=""):
        return self.check("%s: %s" % (self.name, what), ok, detail)

    def grab(self, what):
        """A screenshot, kept for a person to look at, and a reader of the window's pixels."""
        self.shots += 1
        png = os.path.join(self.work, "%s-%d-%s.png" % (self.name, self.shots, what))
        pixel = client_pixels(self.session, self.window, png)
        keep_screenshot(png)
        return pixel

    def origin(self):
        info, _ = window_info(self.session.env, self.window)
        return int(info.get("Absolute upper-left X", 0)), int(info.get("Absolute upper-left Y", 0))

    def panel_in_window(self):
        found = self.im.panel()
        if found is None:
            return None
        left, top = self.origin()
        return found[0] - left, found[1] - top, found[2], found[3]

    def requests(self, what):
        return [urllib.parse.unquote(p.partition("?")[2]) for p in list(self.server.requests)
                if p.startswith("/" + what + "?")]

    def run(self):
        try:
            if not self.ok("window manager started", self.session.ready):
                return
            self.im = InputMethod(self.work, self.session.display, self.name)
            if not self.im.ready:
                self.unavailable("fcitx5 did not answer within 20 s: " + self.im.said())
                return
            env = self.session.env_for(self.work, QT_IM_MODULE="fcitx",
                                       DBUS_SESSION_BUS_ADDRESS=self.im.env["DBUS_SESSION_BUS_ADDRESS"],
                                       **({"QT_SCALE_FACTOR": str(self.scale)} if self.scale != 1 else {}))
            self.errors = open(os.path.join(self.work, "stderr"), "w+b")
            self.program = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL, stderr=self.errors)
            self.started = time.monotonic()
            self.window = self.session.wait_window(pid=self.program.pid)
            if not self.ok("window shown", bool(self.window)):
                return
            x(self.session.env, "xdotool", "windowactivate", "--sync", self.window)
            if not wait_for(lambda: x(self.session.env, "xdotool", "getactivewindow").strip() == self.window, 5):
                self.ok("window active", False)
                return
            # From the update URL to the expected title, and past its text.
            x(self.session.env, "xdotool", "key", "--clearmodifiers", "Tab", "End")
            if not self.im.switch_to_mozc():
                self.unavailable("fcitx5 did not switch to mozc: " + self.im.said())
                return
            self.window_field()
            self.page_field()
        finally:
            self.finish()

    def unavailable(self, reason):
        if in_ci():
            self.ok("the input method runs", False, reason)
        else:
            self.skipped.append("%s: %s" % (self.name, reason))

    def compose(self, field, romaji, text, committed=None, segments=False):
        """Types the romaji into the focused field, whose box (window pixels) is given, converts it with
        Space and commits it with Return; committed(), where given, says whether the text has arrived. Checks
        the preedit against the committed text as drawn, and with segments, the conversion's marks."""
        s = self.scale
        time.sleep(0.6)  # the caret's blink and the field's focus drawn
        before = self.grab("before")
        x(self.session.env, "xdotool", "type", "--delay", "60", romaji)
        panel = wait_for(self.panel_in_window, 5, 0.1)
        composing = self.grab("composing")
        # Letters drawn, not the caret's blink alone: three of the preedit, two of the committed text.
        drawn = changed(before, composing, field, [panel])
        self.ok("the preedit is drawn in the field", wide(drawn, 24 * s), "changed %r in %r" % (drawn, field))
        self.ok("the input method's window opens", panel is not None)
        x(self.session.env, "xdotool", "key", "space")
        if segments:
            # Each segment of the conversion underlined on its own, with a gap between them.
            time.sleep(0.5)
            inside = (field[0] + 3 * s, field[1] + 3 * s, field[2] - 6 * s, field[3] - 6 * s)  # not the border
            marks = underlines(self.grab("converted"), inside, 30 * s)
            self.ok("the conversion's two segments marked apart", len(marks) == 2, "underlines %r" % marks)
        time.sleep(0.3)
        x(self.session.env, "xdotool", "key", "Return")
        if committed is not None:
            self.ok("%s committed" % text, wait_for(committed, 5, 0.1))
        wait_for(lambda: self.panel_in_window() is None, 3, 0.1)
        time.sleep(0.3)
        after = self.grab("committed")
        landed = changed(before, after, field)
        self.ok("the committed text drawn in the field", wide(landed, 16 * s), "changed %r in %r" % (landed, field))
        if not wide(drawn, 24 * s) or not wide(landed, 16 * s):
            return
        # The preedit begins at the caret, where the committed text then begins (its first letter a little
        # inside the preedit's background).
        self.ok("the preedit drawn where the text lands (preedit from x %d, text from x %d)" % (drawn[0], landed[0]),
                0 <= landed[0] - drawn[0] <= 5 * s, "preedit %r, text %r" % (drawn, landed))
        if panel is not None:
            # The window opens below the caret, which stands after the preedit.
            self.ok("the input method's window at the caret (at %d,%d; preedit %r)" % (panel[0], panel[1], drawn),
                    drawn[0] <= panel[0] <= drawn[2] + 6 * s and drawn[3] - 2 * s <= panel[1] <= drawn[3] + 10 * s)

    def window_field(self):
        """The expected-title field, while the first tick is awaited; Tab leaves it, which stores it."""
        s = self.scale
        # The compact window's second row, first field (inner pixels at scale 1: 3, 19, 99, 13).
        field = (1 * s, 17 * s, 103 * s, 17 * s)
        self.compose(field, "nihon", TYPED)
        x(self.session.env, "xdotool", "key", "Tab")
        stored = wait_for(lambda: read_settings(self.work).get("CheckTitle") == TITLE + TYPED, 5, 0.1)
        self.ok("the field's text stored as %s" % (TITLE + TYPED), stored,
                "CheckTitle=%r" % read_settings(self.work).get("CheckTitle"))

    def page_field(self):
        """The update page's field, once the first update has brought the page into the window."""
        s = self.scale
        updated = wait_for(lambda: self.server.count("/update") >= 1, max(5, 45 - (time.monotonic() - self.started)))
        if not self.ok("the update page asked for", updated, "requests %r" % self.server.requests):
            return

        def page_origin():
            """Where the page begins in the window: its ground's top left corner, None while it is not drawn."""
            pixel = self.grab("page")
            ground = lambda px, py: all(abs(a - b) <= 6 for a, b in zip(pixel(px, py), GROUND))
            height = int(window_info(self.session.env, self.window)[0].get("Height", 0))
            top = next((py for py in range(height) if ground(20 * s, py)), None)
            if top is None:
                return None
            left = 20 * s
            while left > 0 and ground(left - 1, top):
                left -= 1
            return left, top
        origin = wait_for(page_origin, 15, 0.3)
        if not self.ok("the page shown in the window", origin is not None):
            return
        left, top = origin
        field = (left + FIELD[0] * s, top + FIELD[1] * s, FIELD[2] * s, FIELD[3] * s)
        wx, wy = self.origin()
        x(self.session.env, "xdotool", "mousemove", str(wx + field[0] + 20 * s), str(wy + field[1] + field[3] // 2),
          "click", "1")
        if not self.ok("the page's field has the focus", wait_for(lambda: self.requests("focus"), 5, 0.1),
                       "requests %r" % self.server.requests):
            return
        self.compose(field, "nihongowohanasu", SENTENCE, lambda: SENTENCE in self.requests("value"), segments=True)
        composing = self.requests("composing")
        self.ok("the page saw the composition in hiragana (%r)" % composing[:3],
                any(text.startswith("にほ") for text in composing))
        self.ok("the page's field holds %s alone" % SENTENCE, self.requests("value")[-1:] == [SENTENCE],
                "requests %r" % self.server.requests)

    def finish(self):
        if self.program is not None:
            stop(self.program)
            self.errors.seek(0)
            said = [line for line in self.errors.read().decode(errors="replace").splitlines() if line.strip()]
            self.ok("nothing on standard error", not said, "%r" % said[:5])
        if self.im is not None:
            self.im.stop()
        self.session.stop()
        self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def main(binary):
    missing = missing_parts()
    if missing:
        skip("the input method's parts are missing: %s (scripts/deps.sh test installs them)" % ", ".join(missing))
    check = Checks()
    skipped = []
    cases = [Case(binary, "scale 1", check, skipped, 1), Case(binary, "QT_SCALE_FACTOR=2", check, skipped, 2)]
    threads = [threading.Thread(target=case.run) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if skipped and not check.failed:
        skip("the input method does not run here: " + "; ".join(skipped))
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
