#!/usr/bin/env python3
"""Takes the README's screenshots: the window under Xvfb and openbox, compact at start and tall after its
first update.

    scripts/screenshots.py [build dir]   (default build/dev; needs xvfb, openbox, xdotool, x11-utils,
                                          imagemagick)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from pageserver import PageServer  # noqa: E402
from programtest import stop, write_settings  # noqa: E402
from xsession import OPENBOX_DEFAULT, XSession  # noqa: E402

PAGE = ("更新しました", "<div style='font-family: sans-serif'><h3>ダイナミックDNS</h3><p>good 203.0.113.5</p></div>")


def main(build):
    work = tempfile.mkdtemp(prefix="tolvane-shots-")
    try:
        with PageServer({"/update.html": PAGE}) as pages, XSession(work, "640x400x24", OPENBOX_DEFAULT) as session:
            if not session.ready:
                sys.exit("openbox did not come up")
            write_settings(work, URL=pages.url("/update.html"), CheckTitle="更新しました",
                           CheckURL=pages.url("/update.html"))
            program = subprocess.Popen([os.path.join(build, "bin", "gTolvane")], env=session.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                window = session.wait_window()
                if not window:
                    sys.exit("the window did not appear")
                time.sleep(4)
                session.screenshot(os.path.join(ROOT, "docs", "tolvane-compact.png"), window)
                time.sleep(34)  # the first tick comes 30 seconds after the start
                session.screenshot(os.path.join(ROOT, "docs", "tolvane-tall.png"), window)
            finally:
                stop(program)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("docs/tolvane-compact.png docs/tolvane-tall.png")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "dev"))
