#!/usr/bin/env python3
"""The built program's window under a real X server and window manager (Xvfb and openbox): compact height
with the manager's frame, the second row of fields whole under a tall title bar, the height taken back
after the user changes it, the fields following the width, and an edit saved when SIGTERM ends it.

    x11_window.py <path to gTolvane>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from programtest import Checks, program_env, read_settings, stop, wait_for, write_settings  # noqa: E402

TWIPS = 15
TALL_TITLES = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><name>Clearlooks</name>
<font place="ActiveWindow"><name>sans</name><size>26</size></font>
<font place="InactiveWindow"><name>sans</name><size>26</size></font></theme></openbox_config>
"""


def x(env, *args):
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=20)
    return result.stdout if result.returncode == 0 else ""


def geometry(env, window):
    info = {}
    for line in x(env, "xwininfo", "-id", window).splitlines():
        key, _, value = line.strip().partition(":")
        info[key] = value.strip()
    extents = x(env, "xprop", "-id", window, "_NET_FRAME_EXTENTS").partition("=")[2]
    left, right, top, bottom = (int(v) for v in extents.split(",")) if extents else (0, 0, 0, 0)
    return int(info.get("Width", -1)), int(info.get("Height", -1)), top + bottom


def run_case(binary, name, rc_xml, work, check, terminate=False):
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    env = program_env(work, DISPLAY=display)
    env.pop("QT_QPA_PLATFORM", None)
    rc = os.path.join(work, name + ".xml")
    with open(rc, "w") as f:
        f.write(rc_xml)
    processes = [xvfb]
    try:
        processes.append(subprocess.Popen(["openbox", "--config-file", rc], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # A window mapped while the manager is still starting may never be managed.
        if not wait_for(lambda: "window id" in x(env, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 20):
            check(name + ": window manager started", False, "openbox did not come up")
            return
        processes.append(subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        window = wait_for(lambda: x(env, "xdotool", "search", "--onlyvisible", "--name",
                                    "^Tolvane クイックアップデート$").split()[:1], 20)
        if not window:
            check(name + ": window shown", False, "no window appeared")
            return
        window = window[0]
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


def main(binary):
    for tool in ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/deps.sh test installs it)" % tool)
            return 1
    work = tempfile.mkdtemp(prefix="tolvane-x11-")
    write_settings(work, URL="https://dyn.example.com/update?token=abc", CheckTitle="更新完了 gjpqy",
                   CheckURL="https://dyn.example.com/check")
    check = Checks()

    try:
        run_case(binary, "default frame", '<openbox_config xmlns="http://openbox.org/3.4/rc"/>\n', work, check,
                 terminate=True)
        run_case(binary, "tall title bar", TALL_TITLES, work, check)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
