#!/usr/bin/env python3
"""The page in the built program's window as a desktop user meets it, under a real X server and window
manager (Xvfb and openbox), driven through XTEST, with xclip as another program that holds the clipboard and
the primary selection. Once the check page confirms and rests as a still picture: a click on a field drawn in
the picture, typing at once, puts the keys into that field of the page and nowhere else, whether one of the
window's fields had the keyboard or another program; the page pastes the clipboard another program took while
the page had the focus, a selection in the page becomes the primary selection, a middle click pastes the
primary selection; and a resize while the page rests brings it back at its new size, resting again in one
process, with no white beside it. About 75 seconds, most of it waiting for the first two ticks.

    TOLVANE_SCREENSHOTS=<folder> keeps the screenshots the checks were made on.

    x11_page.py <path to gTolvane>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pageserver import PageServer  # noqa: E402
from programtest import Checks, read_settings, stop, wait_for, write_settings  # noqa: E402
from proctree import tree  # noqa: E402
from xsession import OPENBOX_DEFAULT, XSession, window_info, x  # noqa: E402

from x11_window import client_pixels, keep_screenshot  # noqa: E402

TITLE = "更新ページ"
GREEN = (0x20, 0xb0, 0x40)
PAGE_TOP = 540 // 15  # the browser's place in the window, below the two rows of fields
IDLE_REST_MS = 4000
# Each field tells the test's server what it holds as it changes.
FIELD = ("<input id='%s' value='%s' style='position: absolute; left: 0; top: %dpx; width: 300px; height: 30px' "
         "oninput=\"fetch('/report?' + this.id + '=' + encodeURIComponent(this.value))\">")
FIELDS = {"t": 0, "m": 50, "s": 100}  # the field typed into, the one pasted into by a middle click, the selected one
SELECTED = "ページで選んだ文字"
BODY = "<style>body { margin: 0; background: #20b040 }</style>" + "".join(
    FIELD % (name, SELECTED if name == "s" else "", top) for name, top in FIELDS.items())


def reported(server, field):
    """What the page's field told the server it holds, in order."""
    values = []
    for path in server.requests:
        if path.startswith("/report?"):
            values += [v for k, v in urllib.parse.parse_qsl(path[8:], keep_blank_values=True) if k == field]
    return values


def holds(server, field, value):
    """The field reported value last."""
    return reported(server, field)[-1:] == [value]


class Page:
    """Where the page's fields are on the screen, and the program's processes."""

    def __init__(self, session, window, program):
        self.session, self.window, self.program = session, window, program

    def origin(self):
        info, _ = window_info(self.session.env, self.window)
        return int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])

    def click(self, field, button="1"):
        """A click into the page's field, through the X server."""
        left, top = self.origin()
        x(self.session.env, "xdotool", "mousemove", str(left + 100), str(top + PAGE_TOP + FIELDS[field] + 15),
          "click", button)

    def resting(self, seconds=20):
        """The page rests: the program is one process again."""
        return wait_for(lambda: len(tree(self.program.pid)) == 1, seconds, 0.1)


def typing_cases(session, page, server, work, check):
    """A click on the picture's field and the keys typed at once: they reach that field of the page."""
    env = session.env
    other = subprocess.Popen(["xlogo", "-geometry", "120x80+650+20"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for case, typed in (("a field of the window's has the keyboard, its text selected", "abc"),
                            ("another program has the keyboard", "xyz")):
            if not check(case + ": the page rests", page.resting()):
                return
            if typed == "abc":
                # Shift+Tab from the check URL into the expected title selects its text, which a key would replace.
                x(env, "xdotool", "windowactivate", "--sync", page.window)
                left, top = page.origin()
                x(env, "xdotool", "mousemove", str(left + 300), str(top + 24), "click", "1")
                x(env, "xdotool", "key", "shift+Tab")
            else:
                holder = wait_for(lambda: x(env, "xdotool", "search", "--onlyvisible", "--class", "xlogo").split()[:1],
                                  10)
                if not check(case + ": the other program is shown", bool(holder)):
                    return
                x(env, "xdotool", "windowactivate", "--sync", holder[0])
            time.sleep(0.3)
            page.click("t")
            x(env, "xdotool", "type", "--delay", "30", typed)
            arrived = wait_for(lambda: holds(server, "t", typed), 20)
            png = os.path.join(work, "typed-%s.png" % typed)
            session.screenshot(png)
            keep_screenshot(png)
            check(case + ": the keys reach the page's field under the click", arrived,
                  "reports %r" % reported(server, "t"))
    finally:
        stop(other)


def clipboard_cases(session, page, server, check):
    """The clipboard and the primary selection as another program and the page set them, while the page lives."""
    env = session.env
    owners = []

    def own(selection, text):
        """xclip holds the selection with the text, as a program that copied it does."""
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", selection], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        owners.append(owner)
        return wait_for(lambda: x(env, "xclip", "-o", "-selection", selection) == text, 5, 0.05)

    try:
        # Copied elsewhere while the page has the focus, pasted into the page.
        page.click("t")
        x(env, "xdotool", "key", "ctrl+a")
        copied = own("clipboard", "外で写した文字")
        x(env, "xdotool", "key", "ctrl+v")
        check("copied in another program while the page has the focus, Ctrl+V pastes it", copied and wait_for(
            lambda: holds(server, "t", "外で写した文字"), 10), "reports %r" % reported(server, "t"))
        # Selected in the page: the primary selection.
        page.click("s")
        x(env, "xdotool", "key", "ctrl+a")
        primary = lambda: x(env, "xclip", "-o", "-selection", "primary")
        check("text selected in the page is the primary selection", wait_for(lambda: primary() == SELECTED, 5, 0.1),
              "primary %r" % primary())
        # Selected elsewhere, pasted by a middle click into a field of the page.
        selected = own("primary", "外で選んだ文字")
        page.click("m", button="2")
        check("a middle click pastes another program's primary selection at its place", selected and wait_for(
            lambda: holds(server, "m", "外で選んだ文字"), 10), "reports %r" % reported(server, "m"))
    finally:
        stop(*owners)


def resize_case(session, page, server, work, check):
    """Resized while resting, the page comes back at its new size and rests again: green to the right edge."""
    name = "resized while resting"
    if not check(name + ": the page rests", page.resting()):
        return
    checks = server.count("/check")
    info, _ = window_info(session.env, page.window)
    width, height = int(info["Width"]), int(info["Height"])
    x(session.env, "xdotool", "windowsize", page.window, str(width + 120), str(height))
    reloaded = wait_for(lambda: server.count("/check") == checks + 1, 15)
    check(name + ": the check page is loaded again once", reloaded, "requests %r" % server.requests[-5:])
    check(name + ": and rests again, one process", reloaded and page.resting())
    png = os.path.join(work, "resized.png")
    pixel = client_pixels(session, page.window, png)
    keep_screenshot(png)
    inner = int(window_info(session.env, page.window)[0].get("Width", "0"))
    rows = range(PAGE_TOP + 160, PAGE_TOP + 200, 4)
    columns = [inner - 4, inner - 60, width + 60]
    green = [pixel(px, py) for px in columns for py in rows]
    check(name + ": the page fills the wider window (width %d, was %d)" % (inner, width),
          inner == width + 120 and all(max(abs(a - b) for a, b in zip(p, GREEN)) < 16 for p in green),
          "pixels %r" % green[:6])


def main(binary):
    for tool in ("Xvfb", "openbox", "xdotool", "xwininfo", "xclip", "xlogo", "import"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/deps.sh test installs it)" % tool)
            return 1
    check = Checks()
    server = PageServer({"/update": ("更新しました", BODY), "/check": (TITLE, BODY)})
    work = tempfile.mkdtemp(prefix="tolvane-page-")
    stored = dict(URL=server.base + "/update", CheckTitle=TITLE, CheckURL=server.base + "/check")
    write_settings(work, **stored)
    session = XSession(work, "1024x768x24", OPENBOX_DEFAULT, "page")
    processes = []
    try:
        if not check("window manager started", session.ready):
            return check.summary()
        program = subprocess.Popen([binary], env=session.env_for(work, TOLVANE_IDLE_REST_MS=str(IDLE_REST_MS)),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(program)
        window = session.wait_window(pid=program.pid)
        if not check("window shown", bool(window)):
            return check.summary()
        x(session.env, "xdotool", "windowmove", window, "20", "200")
        page = Page(session, window, program)
        if not check("the update, then the check page", wait_for(lambda: server.count("/check") >= 1, 80),
                     "requests %r" % server.requests):
            return check.summary()
        typing_cases(session, page, server, work, check)
        clipboard_cases(session, page, server, check)
        resize_case(session, page, server, work, check)
        stop(program)
        values = read_settings(work)
        check("the window's fields kept their texts", all(values.get(k) == v for k, v in stored.items()),
              repr(values))
    finally:
        stop(*reversed(processes))
        session.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
