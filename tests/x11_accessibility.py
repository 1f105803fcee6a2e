#!/usr/bin/env python3
"""The built program as a screen reader meets it, from outside the program: under Xvfb with openbox, a
session bus of its own and the desktop's accessibility bus (at-spi2-core), its tree walked with pyatspi. The
main window is a frame. Once the first tick shows the update page, the page's heading, link, field and button
are reached under the window with their names; Tab into the page moves the screen reader's focus to its link,
then its field; the field's text set through the editable text interface and the button pressed through the
action interface reach the page, and the link pressed is followed. At the next tick the check page confirms
and the page rests: its tree is still read, and its link pressed wakes the page and is followed. About 70
seconds, most of it waiting for the two ticks.

    TOLVANE_SCREENSHOTS=<folder> keeps the screenshots the checks were made on.

    x11_accessibility.py <path to gTolvane>
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pageserver import PageServer  # noqa: E402
from programtest import Checks, stop, wait_for, write_settings  # noqa: E402
from proctree import tree  # noqa: E402
from x11_window import keep_screenshot  # noqa: E402
from xsession import OPENBOX_DEFAULT, XSession, x  # noqa: E402

UPDATE_BODY = ("<h1>更新の結果</h1><p>アドレスを登録しました。</p><a href='/next'>次へ進む</a> "
               "<input aria-label='名前の欄' value='初め' "
               "oninput=\"fetch('/typed?v=' + encodeURIComponent(this.value))\"> "
               "<button onclick=\"fetch('/pressed')\">送る</button>")
CHECK_BODY = "<h1>確認のページ</h1><a href='/again'>もう一度</a>"
TYPED = "テスト入力"


def system_python():
    """pyatspi comes with Debian's own Python; another one first on the PATH runs this script again there."""
    if importlib.util.find_spec("pyatspi") is not None:
        return
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system] + sys.argv)
    print("FAIL: pyatspi is not installed (scripts/deps.sh test installs python3-pyatspi)")
    sys.exit(1)


def nodes(node, depth=0, found=None):
    """Every node below node (itself first) with its depth, role and name, as a screen reader walks them. A
    node that goes while it is walked (the page changed) is left out, as a screen reader meets it."""
    from gi.repository import GLib
    found = [] if found is None else found
    try:
        found.append((depth, node, node.getRoleName(), node.name))
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                nodes(child, depth + 1, found)
    except GLib.GError:
        pass
    return found


def find(root, role, name):
    return next((node for _, node, r, n in nodes(root) if r == role and n == name), None)


def outline(root):
    return "\n".join("  " * depth + "%s '%s'" % (role, name) for depth, _, role, name in nodes(root))


def do_action(node, name):
    """Runs the node's action of that name through AT-SPI; False when it has none."""
    actions = node.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i) == name:
            return actions.doAction(i)
    return False


class Focus:
    """The nodes the screen reader was told took the focus, in order: role and name."""

    def __init__(self, pyatspi):
        self.seen = []
        self.pyatspi = pyatspi
        pyatspi.Registry.registerEventListener(self.on_event, "object:state-changed:focused")

    def on_event(self, event):
        if event.detail1 == 1:
            self.seen.append((event.source.getRoleName(), event.source.name))

    def pump(self):
        from gi.repository import GLib
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return self.seen


def main(binary):
    system_python()
    for tool in ("Xvfb", "openbox", "xdotool", "dbus-daemon", "dbus-send", "import"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/deps.sh test installs it)" % tool)
            return 1
    check = Checks()
    work = tempfile.mkdtemp(prefix="tolvane-a11y-")
    pages = PageServer({"/update": ("更新ページ", UPDATE_BODY), "/check": ("確認OK", CHECK_BODY),
                        "/next": "次のページ", "/again": "もう一度のページ", "/typed": "-", "/pressed": "-"})
    session = XSession(work, "1024x768x24", OPENBOX_DEFAULT)
    processes = []
    try:
        if not check("window manager started", session.ready):
            return check.summary()
        # The session's bus, and on it the accessibility bus turned on, as the desktop's setting does.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=session.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        processes.append(bus)
        address = bus.stdout.readline().decode().strip()
        env = dict(session.env, DBUS_SESSION_BUS_ADDRESS=address)
        enabled = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                  "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                  "string:IsEnabled", "variant:boolean:true"], env=env, capture_output=True,
                                 timeout=20)
        if not check("accessibility bus started", enabled.returncode == 0, enabled.stderr.decode()):
            return check.summary()
        os.environ.update(DISPLAY=session.display, DBUS_SESSION_BUS_ADDRESS=address)
        import pyatspi  # noqa: E402 (it reaches the bus as it is imported)
        focus = Focus(pyatspi)

        write_settings(work, URL=pages.url("/update"), CheckTitle="確認OK", CheckURL=pages.url("/check"))
        with open(os.path.join(work, "program.log"), "w") as log:
            program = subprocess.Popen([binary], env=env, stdout=log, stderr=log)
        processes.append(program)
        window = session.wait_window(pid=program.pid)
        check("window shown", bool(window))

        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == program.pid:
                    return app
            return None

        app = wait_for(application, 20, 0.5)
        if not check("the program is on the accessibility bus", app is not None):
            return check.summary()
        frames = [app.getChildAtIndex(i) for i in range(app.childCount)]
        check("the main window is a frame", [(f.getRoleName(), f.name) for f in frames] ==
              [("frame", "Tolvane クイックアップデート")], repr([(f.getRoleName(), f.name) for f in frames]))
        main_window = frames[0]

        # The first tick shows the update page; its nodes come under the window.
        heading = wait_for(lambda: find(main_window, "heading", "更新の結果"), 60, 0.5)
        shot = os.path.join(work, "update-page.png")
        session.screenshot(shot, window)
        keep_screenshot(shot)
        if not check("the page's heading is reached under the window", heading is not None, outline(main_window)):
            return check.summary()
        document = find(main_window, "document web", "更新ページ")
        check("the page is a document named by its title", document is not None, outline(main_window))
        link = find(main_window, "link", "次へ進む")
        field = find(main_window, "text", "名前の欄")
        button = find(main_window, "push button", "送る")
        check("its text, link, field and button are reached with their names",
              None not in (link, field, button, find(main_window, "label", "アドレスを登録しました。")),
              outline(main_window))
        extents = heading.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        outer = main_window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        check("the heading is where the window shows it (%d,%d %dx%d)" % (extents.x, extents.y, extents.width,
                                                                        extents.height),
              extents.width > 0 and outer.x <= extents.x and extents.x + extents.width <= outer.x + outer.width
              and outer.y < extents.y < outer.y + outer.height)

        # Tab from the first field goes into the page: the screen reader follows the focus to its link, then
        # its field.
        x(session.env, "xdotool", "windowactivate", "--sync", window)
        x(session.env, "xdotool", "key", "--window", window, "Tab")
        check("the focus goes to the page's link",
              wait_for(lambda: ("link", "次へ進む") in focus.pump(), 10, 0.1), repr(focus.seen))
        x(session.env, "xdotool", "key", "--window", window, "Tab")
        check("then to its field", wait_for(lambda: focus.pump()[-1:] == [("text", "名前の欄")], 10, 0.1),
              repr(focus.seen))
        check("the field says it has the focus", field.getState().contains(pyatspi.STATE_FOCUSED))

        # Typed through the editable text interface, the text reaches the page and its tree.
        field.queryEditableText().setTextContents(TYPED)
        typed = "/typed?v=" + urllib.parse.quote(TYPED)
        check("text set through AT-SPI reaches the page's field", wait_for(lambda: pages.count(typed), 10, 0.1),
              repr(pages.requests[-5:]))
        check("and the field's text reads it",
              wait_for(lambda: field.queryText().getText(0, -1) == TYPED, 10, 0.1))
        check("the button pressed through AT-SPI reaches the page",
              do_action(button, "Press") and wait_for(lambda: pages.count("/pressed"), 10, 0.1))
        check("the link pressed through AT-SPI is followed",
              do_action(link, "Press") and wait_for(lambda: pages.count("/next"), 10, 0.1))
        check("the page read is the link's", bool(wait_for(lambda: find(main_window, "document web", "次のページ"),
                                                             10, 0.2)), outline(main_window))

        # The next tick's check confirms, and the page rests: one process, its tree still read.
        picture = wait_for(lambda: find(main_window, "filler", "確認OK"), 60, 0.5)
        check("the confirmed page rests", picture is not None, outline(main_window))
        host_gone = wait_for(lambda: tree(program.pid) == [program.pid], 10, 0.2)
        check("its host has ended", host_gone, repr(tree(program.pid)))
        shot = os.path.join(work, "resting-page.png")
        session.screenshot(shot, window)
        keep_screenshot(shot)
        again = find(picture, "link", "もう一度") if picture is not None else None
        check("the resting page's heading and link are read", again is not None and
              find(picture, "heading", "確認のページ") is not None, outline(main_window))
        if again is not None:
            check("its link pressed through AT-SPI wakes the page and is followed",
                  do_action(again, "Press") and wait_for(lambda: pages.count("/again"), 30, 0.2),
                  repr(pages.requests[-5:]))
        check("the program ran on", program.poll() is None)
    finally:
        # What the bus started (the accessibility bus, its registry, the settings service) goes with it.
        started = tree(processes[0].pid)[1:] if processes else []
        stop(*reversed(processes))
        for pid in started:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        session.stop()
        pages.stop()
        log = os.path.join(work, "program.log")
        if check.failed and os.path.exists(log):
            with open(log, errors="replace") as f:
                sys.stdout.write(f.read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
