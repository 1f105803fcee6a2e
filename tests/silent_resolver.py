#!/usr/bin/env python3
"""The built program on an X server in a private host name, mount and network namespace whose resolver
reads every question and never answers, and whose host name is in no hosts file: while a tick's lookup
waits on that resolver, the window answers the window manager's ping within 100 ms.

    silent_resolver.py <path to gTolvane>
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from namespacetest import enter, own_host  # noqa: E402
from programtest import Checks, stop, wait_for, write_settings  # noqa: E402
from xping import Pinger  # noqa: E402
from xsession import XSession  # noqa: E402

HOST = "tolvane-silent"


def inside(binary):
    work = tempfile.mkdtemp(prefix="tolvane-resolver-")
    own_host(work, HOST, {"hosts": "127.0.0.1 localhost\n", "host.conf": "multi on\n",
                          "nsswitch.conf": "hosts: files dns\n", "resolv.conf": "nameserver 127.0.0.1\n"})

    # The resolver: every question read and dropped, with the time it came.
    resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    resolver.bind(("127.0.0.1", 53))
    questions = []

    def drop():
        while True:
            resolver.recvfrom(512)
            questions.append(time.monotonic())

    threading.Thread(target=drop, daemon=True).start()

    write_settings(work, URL="http://127.0.0.1:9/update", CheckTitle="OK", CheckURL="http://127.0.0.1:9/check")
    check = Checks()
    with XSession(work) as session:
        program = subprocess.Popen([binary], env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pinger = None
        try:
            window = session.wait_window(pid=program.pid)
            if not check("window shown", window is not None):
                return check.summary()
            window = int(window)
            pinger = Pinger(session.display)
            check("the window answers a ping before the first tick", pinger.ping(window) is not None)
            # The first tick comes 30 s after the start; its lookup asks the resolver.
            asked = wait_for(lambda: questions, 45, 0.05)
            check("the tick's lookup asked the resolver", bool(asked))
            if asked:
                first = questions[0]
                times = []
                # Some 4 s of pings while the resolver stays silent; the lookup waits 5 s for each question.
                while time.monotonic() - first < 4.0:
                    times.append(pinger.ping(window, 2.0))
                    time.sleep(0.05)
                answered = [t for t in times if t is not None]
                slowest = max(answered) if answered else None
                check("every ping during the lookup answered", len(answered) == len(times) and times,
                      "%d of %d" % (len(answered), len(times)))
                check("within 100 ms (slowest %.1f ms over %d pings)" % (slowest or -1, len(times)),
                      slowest is not None and slowest < 100)
            check("the program is still running", program.poll() is None, "exit %r" % program.poll())
        finally:
            if pinger:
                pinger.close()
            stop(program)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2]))
    elif len(sys.argv) == 2:
        enter(__file__, sys.argv[1])
    else:
        sys.exit(__doc__)
