#!/usr/bin/env python3
"""The built program's window under a real X server and window manager (Xvfb and openbox), driven with the
pointer and keyboard through XTEST: compact height with the manager's frame, the second row of fields whole
under a tall title bar, the height kept through drags of the lower edge and corner while the width follows,
maximise and restore, an edit saved when SIGTERM ends it, and the first update coming while another program
holds the keyboard and while the window is minimised. Then the compact window at scale 2 (its last pixels are
the fields' border), a height change with no window manager taken back, a first start's hints and the update
after typing the three fields, a forced update from the field's menu shown at once, and the program with no
display to reach, with and without a runtime folder (offscreen, one line, exit 0).

    TOLVANE_SCREENSHOTS=<folder> keeps the screenshots the checks were made on.

    x11_window.py <path to gTolvane>
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from namespacetest import in_ci  # noqa: E402
from pageserver import PageServer  # noqa: E402
from programtest import Checks, program_env, read_settings, stop, wait_for, write_settings  # noqa: E402
from xsession import OPENBOX_DEFAULT, TITLE, XSession, frame, window_info, x  # noqa: E402

TWIPS = 15
TALL_TITLES = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><name>Clearlooks</name>
<font place="ActiveWindow"><name>sans</name><size>26</size></font>
<font place="InactiveWindow"><name>sans</name><size>26</size></font></theme></openbox_config>
"""


def geometry(env, window):
    """Inner width and height, and the frame's height."""
    info, (left, right, top, bottom) = window_info(env, window)
    return int(info.get("Width", -1)), int(info.get("Height", -1)), top + bottom


def software_gl(pid):
    """Mesa's libraries mapped by the process, and its rasteriser threads."""
    found = []
    try:
        with open("/proc/%d/maps" % pid) as f:
            found += [line.split()[-1] for line in f if "_dri.so" in line or "libGLX_mesa" in line]
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            if name.startswith("llvmpipe"):
                found.append(name)
    except OSError:
        pass
    return found


def drag(env, start, end, window):
    """A pointer drag as a user makes it: press, move in steps, hold still, release. Gives the window's
    geometry while the button was still down."""
    x(env, "xdotool", "mousemove", str(start[0]), str(start[1]))
    x(env, "xdotool", "mousedown", "1")
    for i in range(1, 6):
        x(env, "xdotool", "mousemove", str(start[0] + (end[0] - start[0]) * i // 5),
          str(start[1] + (end[1] - start[1]) * i // 5))
        time.sleep(0.1)
    time.sleep(0.5)
    during = geometry(env, window)
    x(env, "xdotool", "mouseup", "1")
    return during


def read_ppm(path):
    """Width, height and the RGB bytes of a binary PPM file, as ImageMagick's import writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit PPM: %r" % fields)
    return int(fields[1]), int(fields[2]), data[at + 1:]


def client_pixels(session, window, png):
    """The screen as the user sees it, kept as a PNG to look at, and a reader of the window's inner area:
    pixel(x, y) with (0, 0) at its top left corner, in the screen's pixels."""
    session.screenshot(png)
    ppm = png[:-4] + ".ppm"
    subprocess.run(["import", "-window", "root", "-depth", "8", ppm], env=session.env, check=True, timeout=30)
    width, _, rgb = read_ppm(ppm)
    info, _ = window_info(session.env, window)
    left, top = int(info.get("Absolute upper-left X", 0)), int(info.get("Absolute upper-left Y", 0))

    def pixel(px, py):
        at = 3 * ((top + py) * width + left + px)
        return tuple(rgb[at:at + 3])
    return pixel


def keep_screenshot(path):
    """Copies a screenshot to TOLVANE_SCREENSHOTS, when set, for a person to look at."""
    folder = os.environ.get("TOLVANE_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        shutil.copy(path, folder)


def scaled_case(binary, work, check, name, scale_env):
    """At scale 2 the compact window ends with the second row of fields: its last rows of pixels are the
    fields' lower border, with no band of the window's background below them."""
    session = XSession(work, "1024x768x24", OPENBOX_DEFAULT, name.replace(" ", "-"))
    processes = []
    try:
        if not check(name + ": window manager started", session.ready):
            return
        program = subprocess.Popen([binary], env=session.env_for(work, **scale_env), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        processes.append(program)
        window = session.wait_window(pid=program.pid)
        if not check(name + ": window shown", bool(window)):
            return
        # The two rows are 2 x 34 pixels of the screen; openbox's frame (25 of them) is more than the 900
        # twips leave for it.
        compact = lambda g: g[2] >= 24 and g[1] == 2 * 510 // TWIPS
        g = wait_for(lambda: (lambda g: g if compact(g) else None)(geometry(session.env, window)), 10, 0.1) \
            or geometry(session.env, window)
        check(name + ": the window ends with the second row (width %d, height %d, frame %d)" % g, compact(g),
              "inner height should be 68")
        png = os.path.join(work, name.replace(" ", "-").replace("=", "-") + ".png")
        dark = lambda p: max(p) < 0xb8 and max(p) - min(p) < 16  # the fields' grey border
        # Wait until the fields are drawn, then look at the lowest rows across the second row's fields.
        pixel = wait_for(lambda: (lambda px: px if dark(px(10, g[1] - 1)) else None)(
            client_pixels(session, window, png)), 10, 0.3) or client_pixels(session, window, png)
        keep_screenshot(png)
        columns = [x for x in range(4, g[0] - 4) if not 200 <= x <= 216]  # the two fields' shared border
        bottom = sum(1 for x in columns if dark(pixel(x, g[1] - 1)))
        check(name + ": the last row of pixels is the fields' border (%d of %d dark)" % (bottom, len(columns)),
              bottom >= len(columns) * 9 // 10, "first pixels %r" % [pixel(x, g[1] - 1) for x in columns[:3]])
        inside = sum(1 for x in columns if min(pixel(x, g[1] - 5)) > 0xf0)
        check(name + ": above it the fields' white (%d of %d)" % (inside, len(columns)),
              inside >= len(columns) * 8 // 10)
    finally:
        stop(*reversed(processes))
        session.stop()


def no_manager_case(binary, work, check):
    """Without a window manager nobody reads the size hints: a configure request for another height is
    carried out by the X server, and the window takes its compact height back; the width stays as asked."""
    name = "no window manager"
    session = XSession(work, "1024x768x24", None, name)
    processes = []
    try:
        program = subprocess.Popen([binary], env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(program)
        window = session.wait_window(pid=program.pid)
        if not check(name + ": window shown", bool(window)):
            return
        compact = lambda g: g[1] == 900 // TWIPS  # no frame: the 900 twips are all inside
        g = wait_for(lambda: (lambda g: g if compact(g) else None)(geometry(session.env, window)), 10, 0.1) \
            or geometry(session.env, window)
        check(name + ": compact height (width %d, height %d, frame %d)" % g, compact(g))
        x(session.env, "xdotool", "windowsize", window, "500", "200")
        g = wait_for(lambda: (lambda g: g if g[0] == 500 and compact(g) else None)(geometry(session.env, window)),
                     10, 0.1) or geometry(session.env, window)
        check(name + ": 500x200 asked, the height taken back (width %d, height %d, frame %d)" % g,
              g[0] == 500 and compact(g))
        stable = all(compact(geometry(session.env, window)) for _ in range(5))
        check(name + ": and kept", stable)
    finally:
        stop(*reversed(processes))
        session.stop()


def first_start_case(binary, check):
    """A first start with nothing stored: the empty fields show what goes where; after the user types the
    three texts the update comes one tick later, with no restart."""
    name = "first start"
    server = PageServer({"/update": "Updated", "/check": "Confirmed OK"})
    home = tempfile.mkdtemp(prefix="tolvane-x11-")
    session = XSession(home, "800x600x24", OPENBOX_DEFAULT, name.replace(" ", "-"))
    processes = []
    try:
        if not check(name + ": window manager started", session.ready):
            return
        errors = open(os.path.join(home, "stderr"), "w+b")
        program = subprocess.Popen([binary], env=session.env, stdout=subprocess.DEVNULL, stderr=errors)
        processes.append(program)
        window = session.wait_window(pid=program.pid)
        if not check(name + ": window shown", bool(window)):
            return
        compact = lambda g: g[2] > 0 and g[1] == max(900 // TWIPS - g[2], 510 // TWIPS)
        g = wait_for(lambda: (lambda g: g if compact(g) else None)(geometry(session.env, window)), 10, 0.1) \
            or geometry(session.env, window)
        # The hints' grey letters in each field, against the white of an empty one (the caret is one line).
        fields = {"txtURL": (3, 2, g[0] - 6, 13), "txtCheckTitle": (3, 19, 99, 13),
                  "txtCheckURL": (107, 19, g[0] - 110, 13)}

        def inked(pixel):
            counts = {}
            for field, (fx, fy, fw, fh) in fields.items():
                counts[field] = sum(1 for px in range(fx, fx + fw) for py in range(fy, fy + fh)
                                    if min(pixel(px, py)) < 0xe0)
            return counts

        png = os.path.join(home, "first-start.png")
        counts = wait_for(lambda: (lambda c: c if min(c.values()) >= 40 else None)(
            inked(client_pixels(session, window, png))), 10, 0.3) or inked(client_pixels(session, window, png))
        keep_screenshot(png)
        check(name + ": each empty field shows its hint (dark pixels %r)" % counts, min(counts.values()) >= 40)

        x(session.env, "xdotool", "windowactivate", "--sync", window)
        typed = {"URL": server.url("/update"), "CheckTitle": "Confirmed OK", "CheckURL": server.url("/check")}
        for key in ("URL", "CheckTitle", "CheckURL"):
            x(session.env, "xdotool", "type", "--delay", "15", typed[key])
            if key != "CheckURL":
                x(session.env, "xdotool", "key", "Tab")
        filled = time.monotonic()
        updated = wait_for(lambda: server.count("/update") >= 1, 45)
        waited = time.monotonic() - filled
        check(name + ": the update requested without a restart (%.0f s after typing)" % waited, updated,
              "requests %r" % server.requests)
        check(name + ": at the tick, one interval after the last field got its text", not updated or waited >= 25)
        check(name + ": then the check page", wait_for(lambda: server.count("/check") >= 1, 40),
              "requests %r" % server.requests)
        stop(program)
        values = read_settings(home)
        check(name + ": the typed texts stored", all(values.get(k) == v for k, v in typed.items()), repr(values))
        # Through the engine's start, the update and the check, neither Qt nor the engine said anything.
        errors.seek(0)
        said = errors.read().decode(errors="replace").splitlines()
        check(name + ": nothing on standard error", not said, "%r" % said[:5])
    finally:
        stop(*reversed(processes))
        session.stop()
        server.stop()
        shutil.rmtree(home, ignore_errors=True)


def menu_key_case(binary, check):
    """The menu key and Shift+F10, pressed through XTEST in the expected-title field, open its menu, whose
    letter N then chooses the forced update: the marker is stored and nothing reaches the field."""
    name = "field menu from the keyboard"
    home = tempfile.mkdtemp(prefix="tolvane-x11-")
    session = XSession(home, "800x600x24", OPENBOX_DEFAULT, "menu")
    try:
        if not check(name + ": window manager started", session.ready):
            return
        for keys in (["Menu"], ["shift+F10"]):
            write_settings(home, URL="https://dyn.example.com/u", CheckTitle="OK", CheckURL="https://dyn.example.com/c",
                           IPAddress="203.0.113.5")
            program = subprocess.Popen([binary], env=session.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                window = session.wait_window(pid=program.pid)
                if not check(name + ": window shown", bool(window)):
                    return
                x(session.env, "xdotool", "windowactivate", "--sync", window)
                x(session.env, "xdotool", "key", "--clearmodifiers", "Tab")  # from txtURL to txtCheckTitle
                x(session.env, "xdotool", "key", "--clearmodifiers", *keys)
                # The menu is up once the program shows a window besides its own.
                shown = wait_for(lambda: len(session.windows(".*", program.pid)) > 1, 5, 0.05)
                x(session.env, "xdotool", "key", "--clearmodifiers", "n")
                marked = wait_for(lambda: read_settings(home).get("IPAddress") == "W", 5)
                check(name + ": %s opens the menu, N chooses the update" % keys[0], shown and marked,
                      "menu %s, IPAddress=%r" % (shown, read_settings(home).get("IPAddress")))
                # At once, the update field says the next tick will update: its note's pale yellow, in the
                # first row of fields.
                png = os.path.join(home, "forced-%s.png" % keys[0].replace("+", "-"))
                note = lambda px: sum(1 for nx in range(0, 400, 2) for ny in range(2, 16, 2)
                                      if all(abs(a - b) < 12 for a, b in zip(px(nx, ny), (0xff, 0xf1, 0xb8))))
                seen = wait_for(lambda: note(client_pixels(session, window, png)) >= 100, 5, 0.2)
                keep_screenshot(png)
                check(name + ": %s: the forced update is shown in the update field at once" % keys[0], seen,
                      "%d pixels of the note" % note(client_pixels(session, window, png)))
            finally:
                stop(program)
            check(name + ": %s typed nothing into the field" % keys[0], read_settings(home).get("CheckTitle") == "OK",
                  "CheckTitle=%r" % read_settings(home).get("CheckTitle"))
    finally:
        session.stop()
        shutil.rmtree(home, ignore_errors=True)


class Headless:
    """The program where no display answers, started at once so that its first tick comes while the other
    cases run: DISPLAY and WAYLAND_DISPLAY unset, or naming servers that are not there; unset names more
    variables to leave out."""

    def __init__(self, binary, name, command=(), unset=(), **display):
        self.name = name
        self.server = PageServer({"/update": "Updated", "/check": "Confirmed OK"})
        self.home = tempfile.mkdtemp(prefix="tolvane-headless-")
        write_settings(self.home, URL=self.server.url("/update"), CheckTitle="Confirmed OK",
                       CheckURL=self.server.url("/check"))
        env = program_env(self.home, **display)
        for variable in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM") + tuple(unset):
            if variable not in display:
                env.pop(variable, None)
        self.errors = open(os.path.join(self.home, "stderr"), "w+b")
        self.program = subprocess.Popen(list(command) + [binary], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.errors)

    def finish(self, check):
        name = self.name
        try:
            running = wait_for(lambda: self.server.count("/check") >= 1 or self.program.poll() is not None, 75)
            check(name + ": running and working, update and check pages asked for",
                  self.program.poll() is None and self.server.count("/update") >= 1 and running,
                  "exit %r, requests %r" % (self.program.poll(), self.server.requests))
            self.program.terminate()
            try:
                code = self.program.wait(10)
            except subprocess.TimeoutExpired:
                code = "still running after 10 s"
            check(name + ": SIGTERM ends it cleanly", code == 0, "exit %r" % code)
            self.errors.seek(0)
            lines = self.errors.read().decode(errors="replace").splitlines()
            check(name + ": one line on standard error, saying it runs offscreen",
                  len(lines) == 1 and "offscreen" in lines[0], "%r" % lines[:5])
        finally:
            stop(self.program)
            self.server.stop()
            shutil.rmtree(self.home, ignore_errors=True)


class Compositor:
    """weston's headless backend on a socket of the test's own, with no X server beside it."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tolvane-weston-")
        os.chmod(self.folder, 0o700)
        self.socket = os.path.join(self.folder, "wayland-test")
        self.process = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-test"],
                                        env=dict(os.environ, XDG_RUNTIME_DIR=self.folder),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ready = wait_for(lambda: os.path.exists(self.socket), 10)

    def stop(self):
        stop(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


def without_wayland_platform(work):
    """A command prefix that runs the program where Qt's Wayland platform is not installed (a mount namespace
    shows Qt's platform folder with only its X and offscreen platforms), or None where that cannot be made."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return None
    folders = [f for f in glob.glob("/usr/lib/*/qt6/plugins/platforms") if glob.glob(f + "/libqwayland*.so")]
    if not folders:
        return None
    shown = os.path.join(work, "platforms")
    os.makedirs(shown, exist_ok=True)
    for plugin in ("libqxcb.so", "libqoffscreen.so"):
        shutil.copy(os.path.join(folders[0], plugin), shown)
    return ("unshare", "--mount", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", shown,
            folders[0])


def run_case(binary, name, rc_xml, work, check, terminate=False, drags=False):
    session = XSession(work, manager=rc_xml, name=name)
    env, processes, ready = session.env, [], session.ready
    try:
        if not ready:
            check(name + ": window manager started", False, "openbox did not come up")
            return
        processes.append(subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        window = session.wait_window()
        if not window:
            check(name + ": window shown", False, "no window appeared")
            return
        # The frame arrives after the window is mapped; the layout follows it.
        compact = lambda g: g[2] > 0 and g[1] == max(900 // TWIPS - g[2], 510 // TWIPS)
        g = wait_for(lambda: (lambda g: g if compact(g) else None)(geometry(env, window)), 10, 0.1) \
            or geometry(env, window)
        check(name + ": compact height with the frame (width %d, height %d, frame %d)" % g, compact(g),
              "outer height should be max(60, frame + 34) pixels")
        x(env, "xdotool", "windowsize", window, "520", "300")
        g = wait_for(lambda: (lambda g: g if g[0] == 520 and compact(g) else None)(geometry(env, window)), 10) \
            or geometry(env, window)
        check(name + ": height taken back, width followed (width %d, height %d, frame %d)" % g,
              g[0] == 520 and compact(g), "")
        if drags:
            # The lower edge and the lower right corner, dragged with the pointer under the manager.
            for what, dx, dy in (("lower edge", 0, 90), ("lower right corner", 70, 90), ("lower edge up", 0, -20)):
                fx, fy, fw, fh = frame(env, window)
                before = geometry(env, window)
                start = (fx + (fw - 1 if dx else fw // 2), fy + fh - 1)
                during = drag(env, start, (start[0] + dx, start[1] + dy), window)
                check(name + ": %s being dragged, height held (width %d, height %d, frame %d)" % ((what,) + during),
                      compact(during))
                g = wait_for(lambda: (lambda g: g if compact(g) and g[0] == before[0] + dx else None)(
                    geometry(env, window)), 5) or geometry(env, window)
                check(name + ": %s dragged, height kept (width %d, height %d, frame %d)" % ((what,) + g),
                      compact(g) and g[0] == before[0] + dx, "width before %d" % before[0])
            # Maximise and restore by double clicks on the title bar.
            before = geometry(env, window)
            fx, fy, fw, fh = frame(env, window)
            for _ in range(2):
                fx, fy, fw, fh = frame(env, window)
                x(env, "xdotool", "mousemove", str(fx + fw // 3), str(fy + 5))
                x(env, "xdotool", "click", "--repeat", "2", "--delay", "80", "1")
                time.sleep(1)
            g = wait_for(lambda: (lambda g: g if g[0] == before[0] and compact(g) else None)(geometry(env, window)),
                         5) or geometry(env, window)
            check(name + ": maximised and restored, back to its width (width %d, height %d, frame %d)" % g,
                  g[0] == before[0] and compact(g), "width before %d" % before[0])
        if terminate:
            # An edit still in its field when the session ends (SIGTERM) is saved, and the program ends at once.
            before = read_settings(work).get("URL")
            x(env, "xdotool", "windowactivate", "--sync", window)
            x(env, "xdotool", "key", "--clearmodifiers", "End")
            x(env, "xdotool", "type", "--delay", "20", "+edited")
            program = processes[-1]
            program.terminate()
            try:
                code = program.wait(5)
            except subprocess.TimeoutExpired:
                code = "still running after 5 s"
            check(name + ": SIGTERM ends the program at once", code == 0, "exit %r" % code)
            check(name + ": the edit in the focused field is saved", read_settings(work).get("URL") == before + "+edited",
                  "URL=%r" % read_settings(work).get("URL"))
    finally:
        stop(*reversed(processes))
        session.stop()


def first_update_case(binary, check):
    """Two copies of the program, each with its own settings, wait for their first update (30 s after the
    start): one minimised, one in the background while another program holds the keyboard and the user types
    into it. Each keeps its native window, place and state, and takes neither activation nor keystrokes."""
    name = "first update"
    server = PageServer({"/update": "更新しました", "/check": "更新しました"})
    base = server.base
    homes = [tempfile.mkdtemp(prefix="tolvane-x11-") for _ in range(2)]
    for home in homes:
        write_settings(home, URL=base + "/update", CheckTitle="更新しました", CheckURL=base + "/check")
    session = XSession(homes[0], "1024x768x24", OPENBOX_DEFAULT, name)
    env, processes, ready = session.env, [], session.ready
    try:
        if not check(name + ": window manager started", ready):
            return
        windows = []
        for home in homes:
            program = subprocess.Popen([binary], env=session.env_for(home),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(program)
            found = session.wait_window(pid=program.pid)
            if not check(name + ": window shown", bool(found)):
                return
            windows.append(found)
        minimised, background = windows
        x(env, "xdotool", "windowmove", background, "560", "420")
        time.sleep(0.5)
        x(env, "xdotool", "windowminimize", minimised)
        other = subprocess.Popen(["xlogo", "-geometry", "200x120+20+20"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        processes.append(other)
        holder = wait_for(lambda: x(env, "xdotool", "search", "--onlyvisible", "--class", "xlogo").split()[:1], 10)
        if not check(name + ": another program shown", bool(holder)):
            return
        x(env, "xdotool", "windowactivate", "--sync", holder[0])
        active = lambda: x(env, "xdotool", "getactivewindow").strip()
        check(name + ": the other program holds the keyboard", wait_for(lambda: active() == holder[0], 5))
        place = frame(env, background)[:2]

        # The user types into the other program while the updates come.
        typing = subprocess.Popen(["sh", "-c", "for i in $(seq 45); do xdotool type --delay 30 secret; sleep 1; done"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(typing)
        check(name + ": both updates requested", wait_for(lambda: server.requests.count("/update") >= 2, 50),
              "requests %r" % server.requests)
        # The windows grow after the request.
        grown = lambda g: g[1] + g[2] >= 4200 // TWIPS - 1
        g = wait_for(lambda: (lambda g: g if grown(g) else None)(geometry(env, background)), 10) \
            or geometry(env, background)
        check(name + ": the background window grown (width %d, height %d, frame %d)" % g, grown(g))
        state = x(env, "xprop", "-id", minimised, "_NET_WM_STATE")
        check(name + ": the minimised window is still minimised", "_NET_WM_STATE_HIDDEN" in state, state.strip())
        # The page is drawn in software: no OpenGL driver, and so no rasteriser thread for every core.
        for program in processes[0:2]:
            gl = sorted(set(software_gl(program.pid)))
            check(name + ": the browser loaded no OpenGL driver", not gl, "%r" % gl[:5])
        check(name + ": the minimised window kept its compact height", geometry(env, minimised)[1] < 100)
        check(name + ": the same native windows", all(
            w in x(env, "xdotool", "search", "--name", TITLE).split() for w in windows))
        check(name + ": the background window stays where it was", frame(env, background)[:2] == place,
              "%r, was %r" % (frame(env, background)[:2], place))
        check(name + ": the other program keeps the keyboard", active() == holder[0], "active %s" % active())
        typing.terminate()
        typing.wait()
        # Brought back by the user, the minimised window has grown meanwhile.
        x(env, "xdotool", "windowactivate", "--sync", minimised)
        g = wait_for(lambda: (lambda g: g if g[1] + g[2] >= 4200 // TWIPS - 1 else None)(geometry(env, minimised)),
                     5) or geometry(env, minimised)
        check(name + ": the minimised window, restored, is tall (width %d, height %d, frame %d)" % g,
              g[1] + g[2] >= 4200 // TWIPS - 1)
        stop(*processes[0:2])  # the two programs, which save an edited field as they end
        for home in homes:
            typed = [k for k, v in read_settings(home).items() if "secret" in v]
            check(name + ": nothing typed reached the program's fields", not typed, "%r" % typed)
    finally:
        stop(*reversed(processes))
        session.stop()
        server.stop()
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)


def free_display():
    """A display number that no X server on this machine has taken."""
    return next(n for n in range(90, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % n)
                and not os.path.exists("/tmp/.X%d-lock" % n))


def main(binary):
    for tool in ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "xlogo"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/deps.sh test installs it)" % tool)
            return 1
    work = tempfile.mkdtemp(prefix="tolvane-x11-")
    write_settings(work, URL="https://dyn.example.com/update?token=abc", CheckTitle="更新完了 gjpqy",
                   CheckURL="https://dyn.example.com/check")
    check = Checks()

    # Started outside a login session (cron, a system service) there is no runtime folder either.
    headless = [Headless(binary, "no display"),
                Headless(binary, "no display, no runtime folder", unset=["XDG_RUNTIME_DIR"]),
                Headless(binary, "no display answers", DISPLAY=":" + str(free_display()),
                         WAYLAND_DISPLAY="wayland-absent")]
    # A compositor that answers, but Qt's Wayland platform (a recommendation of the package) not installed
    # and no X server: Qt would abort there.
    compositor = Compositor()
    hidden = without_wayland_platform(work)
    if compositor.ready and hidden:
        headless.append(Headless(binary, "a compositor without Qt's Wayland platform", command=hidden,
                                 WAYLAND_DISPLAY=compositor.socket))
    elif in_ci():
        check("a compositor without Qt's Wayland platform: case set up", False,
              "weston %s, mount namespace %s" % (compositor.ready, bool(hidden)))
    else:
        print("note: the case of a compositor without Qt's Wayland platform needs root and weston; left out")
    try:
        run_case(binary, "default frame", OPENBOX_DEFAULT, work, check,
                 terminate=True, drags=True)
        first_update_case(binary, check)
        run_case(binary, "tall title bar", TALL_TITLES, work, check)
        scaled_case(binary, work, check, "QT_SCALE_FACTOR=2", {"QT_SCALE_FACTOR": "2"})
        scaled_case(binary, work, check, "QT_SCREEN_SCALE_FACTORS=2", {"QT_SCREEN_SCALE_FACTORS": "2"})
        no_manager_case(binary, work, check)
        first_start_case(binary, check)
        menu_key_case(binary, check)
    finally:
        for case in headless:
            case.finish(check)
        compositor.stop()
        shutil.rmtree(work, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
