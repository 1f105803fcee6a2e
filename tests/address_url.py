#!/usr/bin/env python3
"""The built program behind a router: in a private host name, mount and network namespace whose own
addresses are 192.168.1.20 and 10.0.0.5, with AddressURL naming an echo server on 127.0.0.1. Checks the log
entries byte for byte through a listener at /dev/log.

    address_url.py <path to gTolvane> good|refusals

good: the echo answers a public address; one update with it, IPAddress stored, and the echo asked once over
three ticks (the interval is ten minutes). refusals: asked at every tick, the echo answers a private
address, garbage, 500 and nothing (stalling) in turn: no update and one error entry; then a public address:
one information entry and the update.
"""
import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from e2e_binary import private_dev  # noqa: E402
from namespacetest import SyslogListener, enter, finish, own_host  # noqa: E402
from pageserver import PageServer  # noqa: E402
from programtest import Checks, program_env, read_settings, stop, wait_for, write_settings  # noqa: E402

HOST = "tolvane-router"
PUBLIC = "203.0.113.7"
CHECK_TITLE = "確認OK"
UPDATED = "Tolvane クイックアップデートを実行しました。 IP="
CONFIRMED = "Tolvane クイックアップデートの確認をしました。"
FAILING = "Tolvane 外部から見たアドレスを確認できません: "
AGAIN = "Tolvane 外部から見たアドレスを再び確認できました。 IP="


class Echo:
    """Answers GET /ip with the next of its answers (the last one stays): (status, body), or None to stall."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.asked = []
        echo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                index = len(echo.asked)
                echo.asked.append((time.monotonic(), dict(self.headers)))
                answer = echo.answers[min(index, len(echo.answers) - 1)]
                if answer is None:
                    time.sleep(45)  # past a tick: without the bound, the next tick would find it still asking
                    return
                status, body = answer
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.url = "http://user:secret@127.0.0.1:%d/ip?key=token" % self.http.server_address[1]


def inside(binary, case):
    work = tempfile.mkdtemp(prefix="tolvane-router-")
    own_host(work, HOST, {"hosts": "127.0.0.1 localhost\n192.168.1.20 %s\n10.0.0.5 %s\n" % (HOST, HOST),
                          "host.conf": "multi on\n", "nsswitch.conf": "hosts: files\n", "resolv.conf": ""})
    private_dev(work)
    messages = SyslogListener().messages

    good = (200, ("Current IP Address: %s\n" % PUBLIC).encode())
    if case == "good":
        echo, extra = Echo([good]), {}
    else:
        echo = Echo([(200, b"192.168.1.20"), (200, b"<html>no address here</html>"), (500, PUBLIC.encode()), None,
                     good])
        extra = {"TOLVANE_ADDRESS_INTERVAL_MS": "1000"}
    pages = PageServer({"/update": "good", "/check": CHECK_TITLE}, headers={"Cache-Control": "no-store"})
    write_settings(work, URL=pages.base + "/update", CheckTitle=CHECK_TITLE, CheckURL=pages.base + "/check",
                   AddressURL=echo.url)
    check = Checks()
    output = open(os.path.join(work, "program.log"), "wb")
    program = subprocess.Popen([binary], env=program_env(work, QT_QPA_PLATFORM="offscreen", **extra),
                               stdout=output, stderr=subprocess.STDOUT)
    requested = lambda: [path for path in pages.requests if path != "/favicon.ico"]
    try:
        if case == "good":
            done = wait_for(lambda: (14, UPDATED + PUBLIC) in messages(), 80)
            check("the update carries the address the echo answered", done, repr(messages()))
            check("the update page requested", wait_for(lambda: "/update" in requested(), 20), repr(requested()))
            check("IPAddress stored", read_settings(work).get("IPAddress") == PUBLIC,
                  repr(read_settings(work).get("IPAddress")))
            ua = echo.asked[0][1].get("User-Agent", "") if echo.asked else ""
            check("asked as Tolvane/<version>, with no cookie", re.match(r"^Tolvane/\d", ua) is not None and
                  "Cookie" not in echo.asked[0][1], repr(echo.asked[:1]))
            # Two more ticks within the ten minutes: the answer stands, the echo is not asked again.
            wait_for(lambda: requested().count("/check") >= 2, 75)
            check("two more ticks came", requested().count("/check") >= 1, repr(requested()))
            check("the echo asked once over those ticks", len(echo.asked) == 1, "%d asks" % len(echo.asked))
            check("one update, then its confirmation, nothing else logged",
                  messages() == [(14, UPDATED + PUBLIC), (14, CONFIRMED)], repr(messages()))
        else:
            four = wait_for(lambda: len(echo.asked) >= 4, 170)
            check("asked at every tick", four, "%d asks" % len(echo.asked))
            # The stalled ask's bound has passed; the next tick, the good answer, is some 20 s away.
            if four:
                time.sleep(max(0.0, echo.asked[3][0] + 11 - time.monotonic()))
            before_good = [m for m in messages()]
            errors = [m for m in before_good if m[0] == 11]
            check("private, garbage, 500 and stalling: one error entry", len(errors) == 1 and
                  errors[0][1] == FAILING + "プライベートアドレスです: 192.168.1.20", repr(before_good))
            check("the entry names no part of the URL", all("127.0.0.1" not in m[1] and "secret" not in m[1]
                                                             for m in before_good), repr(before_good))
            check("no update while refused", "/update" not in requested() and
                  not any(m[1].startswith(UPDATED) for m in before_good), repr(requested()))
            wait_for(lambda: len(echo.asked) >= 5, 40)
            if len(echo.asked) >= 5:
                stall = echo.asked[4][0] - echo.asked[3][0]
                check("a stalled ask ends at its bound: the next tick asks again (%.1f s later)" % stall,
                      25 <= stall <= 35)
            done = wait_for(lambda: (14, UPDATED + PUBLIC) in messages(), 20)
            check("answering again: one information entry, then the update",
                  done and [m for m in messages() if m not in before_good][:2] ==
                  [(14, AGAIN + PUBLIC), (14, UPDATED + PUBLIC)], repr(messages()))
            check("IPAddress stored", read_settings(work).get("IPAddress") == PUBLIC,
                  repr(read_settings(work).get("IPAddress")))
        check("the program is still running", program.poll() is None, "exit %r" % program.poll())
    finally:
        stop(program)
        output.close()
        pages.stop()
    finish(check, os.path.join(work, "program.log"))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[2] in ("good", "refusals"):
        enter(__file__, sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)
