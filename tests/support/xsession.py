"""One X session for the tests, the benchmark and the screenshot script: Xvfb on a free display, with
openbox if asked, and the X tools' output."""
import os
import subprocess

from programtest import program_env, stop, wait_for

OPENBOX_DEFAULT = '<openbox_config xmlns="http://openbox.org/3.4/rc"/>\n'
TITLE = "^Tolvane クイックアップデート$"


def x(env, *args):
    """An X tool's standard output, or "" when it failed."""
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=20)
    return result.stdout if result.returncode == 0 else ""


def window_info(env, window):
    """xwininfo's fields for the window, and the manager's frame extents: left, right, top, bottom."""
    info = {}
    for line in x(env, "xwininfo", "-id", window).splitlines():
        key, _, value = line.strip().partition(":")
        info[key] = value.strip()
    extents = x(env, "xprop", "-id", window, "_NET_FRAME_EXTENTS").partition("=")[2]
    return info, tuple(int(v) for v in extents.split(",")) if extents else (0, 0, 0, 0)


def frame(env, window):
    """Outer position and size of the window with the manager's frame: x, y, width, height."""
    info, (left, right, top, bottom) = window_info(env, window)
    return (int(info.get("Absolute upper-left X", 0)) - left, int(info.get("Absolute upper-left Y", 0)) - top,
            int(info.get("Width", 0)) + left + right, int(info.get("Height", 0)) + top + bottom)


class XSession:
    """Xvfb, and openbox with the given rc.xml text when manager is not None. env is the program's
    environment for work with DISPLAY set; ready says whether the manager came up."""

    def __init__(self, work, size="800x600x24", manager=None, name="openbox"):
        self.processes = [subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"],
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)]
        self.display = ":" + self.processes[0].stdout.readline().decode().strip()
        self.env = self.env_for(work)
        self.ready = True
        if manager is not None:
            rc = os.path.join(work, name + ".xml")
            with open(rc, "w") as f:
                f.write(manager)
            # A window mapped while the manager is still starting may never be managed. Under load the
            # manager has once failed to come up at all: it is given a second start, and what it said is kept.
            for attempt in range(2):
                with open(os.path.join(work, "%s-%d.log" % (name, attempt)), "w") as log:
                    manager_process = subprocess.Popen(["openbox", "--config-file", rc], env=self.env,
                                                       stdout=subprocess.DEVNULL, stderr=log)
                self.processes.append(manager_process)
                self.ready = bool(wait_for(lambda: "window id" in x(self.env, "xprop", "-root",
                                                                    "_NET_SUPPORTING_WM_CHECK"), 30))
                if self.ready:
                    break
                stop(manager_process)
                self.processes.remove(manager_process)

    def env_for(self, work, **extra):
        """The program's environment for work on this display."""
        env = program_env(work, DISPLAY=self.display, **extra)
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def windows(self, title=TITLE, pid=None):
        args = ["xdotool", "search", "--all", "--onlyvisible"] + (["--pid", str(pid)] if pid else [])
        return x(self.env, *(args + ["--name", title])).split()

    def wait_window(self, title=TITLE, pid=None, seconds=20):
        """The first visible window with that title (of that process), or None."""
        found = wait_for(lambda: self.windows(title, pid)[:1], seconds, 0.05)
        return found[0] if found else None

    def screenshot(self, path, window=None):
        """The screen, or the window with its frame, as a PNG."""
        args = ["import", "-window", "root"]
        if window:
            fx, fy, fw, fh = frame(self.env, window)
            args += ["-crop", "%dx%d+%d+%d" % (fw, fh, fx, fy)]
        subprocess.run(args + [path], env=self.env, check=True, timeout=30)

    def stop(self):
        stop(*reversed(self.processes))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
