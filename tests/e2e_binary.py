#!/usr/bin/env python3
"""The built program, end to end: started offscreen in a private host name, mount and network namespace
whose host name resolves to a chosen address, with its pages served on 127.0.0.1 and a listener in place of
the system log at /dev/log. Checks the update, the confirmation, the store and the log entries byte for
byte, then changes the address and waits for the second update.

    e2e_binary.py <path to gTolvane> [readonly|binary|files]

With a store fault named, the settings folder turns read-only, or the settings file is overwritten with
binary bytes, after the first confirmation; the address then changes, and the next three ticks must make
exactly one update request and one confirmation. With files, the history's name holds a FIFO and the
cookie jar's 2 GB of sparse file from the start: the first update and its confirmation come as ever, each
file is told once in the log, and both are left as they are.
"""
import datetime
import os
import re
import stat
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from namespacetest import skip  # noqa: E402
from pageserver import PageServer  # noqa: E402
from programtest import Checks, program_env, read_settings, stop, wait_for, write_settings  # noqa: E402

HOST = "tolvane-e2e"
FIRST = "203.0.113.5"
SECOND = "203.0.113.77"
CHECK_TITLE = "確認OK"
UPDATED = "Tolvane クイックアップデートを実行しました。 IP="
CONFIRMED = "Tolvane クイックアップデートの確認をしました。"


class Finished(Exception):
    """The case has made all its checks."""


def run(*args):
    subprocess.run(args, check=True)


def outer(binary, fault):
    if os.geteuid() != 0:
        skip("needs root for its namespaces")
    if subprocess.run(["unshare", "--uts", "--mount", "--net", "true"], stderr=subprocess.DEVNULL).returncode:
        skip("Linux namespaces (unshare --uts --mount --net) are not available")
    os.execvp("unshare", ["unshare", "--uts", "--mount", "--net", "--fork",
                          sys.executable, os.path.abspath(__file__), "--inside", binary, fault])


def private_dev(work):
    """A /dev of our own, so that /dev/log can be our listener; the devices the program needs stay."""
    original = os.path.join(work, "dev")
    os.mkdir(original)
    run("mount", "--bind", "/dev", original)
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        path = "/dev/" + node
        open(path, "w").close()
        run("mount", "--bind", os.path.join(original, node), path)
    os.mkdir("/dev/shm")
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm")
    os.mkdir("/dev/pts")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, "/dev/" + name)


def inside(binary, fault):
    work = tempfile.mkdtemp(prefix="tolvane-e2e-")
    run("mount", "--make-rprivate", "/")
    run("hostname", HOST)
    files = {"hosts": "127.0.0.1 localhost\n%s %s\n" % (FIRST, HOST), "host.conf": "multi on\n",
             "nsswitch.conf": "hosts: files\n", "resolv.conf": ""}
    for name, text in files.items():
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        run("mount", "--bind", os.path.join(work, name), "/etc/" + name)
    run("ip", "link", "set", "lo", "up")
    private_dev(work)

    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    entries = []

    def listen():
        while True:
            entries.append(log.recv(65536))

    threading.Thread(target=listen, daemon=True).start()

    server = PageServer({"/update": "good", "/check": CHECK_TITLE}, headers={"Cache-Control": "no-store"})
    base = server.base

    write_settings(work, URL=base + "/update", CheckTitle=CHECK_TITLE, CheckURL=base + "/check")
    env = program_env(work, QT_QPA_PLATFORM="offscreen")
    history = os.path.join(work, ".local", "state", "Kelpmoor", "Tolvane", "history.log")
    jar = os.path.join(env["XDG_DATA_HOME"], "Kelpmoor", "Tolvane", "cookies")
    if fault == "files":
        for path in (history, jar):
            os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(history, 0o600)
        with open(jar, "wb") as f:
            f.truncate(2 << 30)
    check = Checks()

    def messages():
        found = []
        for entry in entries:
            m = re.match(rb"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d Tolvane\[\d+\]: (.*)$", entry, re.S)
            found.append((int(m.group(1)), m.group(2)) if m else (None, entry))
        return found

    started = datetime.datetime.now().replace(microsecond=0)
    output = open(os.path.join(work, "program.log"), "wb")
    program = subprocess.Popen([binary], env=env, stdout=output, stderr=subprocess.STDOUT)
    try:
        expected = [(14, (UPDATED + FIRST).encode()), (14, CONFIRMED.encode())]
        pages = lambda: [path for path in server.requests if path != "/favicon.ico"]
        information = lambda: [m for m in messages() if m[0] == 14]
        done = wait_for(lambda: len(information()) >= 2 and pages()[:2] == ["/update", "/check"], 80)
        check("update then check page requested within 80 s", done, "requests %r" % pages())
        check("both entries in the log, byte for byte", information()[:2] == expected, repr(messages()))
        if fault == "files":
            told = lambda text: [m for m in messages() if m[0] == 11 and m[1].startswith(text.encode())]
            check("the history told once", len(told("履歴を読めません: " + history)) == 1, repr(messages()))
            check("the cookie jar told once", len(told("クッキーファイルを読めません: " + jar)) == 1, repr(messages()))
            check("nothing else was logged", len(messages()) == 4, repr(messages()))
            check("the FIFO left as it is", stat.S_ISFIFO(os.lstat(history).st_mode))
            check("the sparse jar left as it is", os.lstat(jar).st_size == 2 << 30, repr(os.lstat(jar)))
            check("the program is still running", program.poll() is None, "exit %r" % program.poll())
            raise Finished()
        values = read_settings(work)
        check("IPAddress stored", values.get("IPAddress") == FIRST, repr(values.get("IPAddress")))
        try:
            up_time = datetime.datetime.strptime(values.get("UpTime", ""), "%Y/%m/%d %H:%M:%S")
            recent = started <= up_time <= datetime.datetime.now()
        except ValueError:
            recent = False
        check("UpTime is the time of the update", recent, repr(values.get("UpTime")))

        config = os.path.dirname(os.path.join(work, "config", "Kelpmoor", "Tolvane.conf"))
        # The confirmation's entry is written before its time is saved: a fault made in between would be
        # undone by that save, which replaces the file.
        check("the confirmation's time saved", wait_for(lambda: "Confirmed" in read_settings(work), 20),
              repr(read_settings(work)))
        if fault == "readonly":
            run("mount", "--bind", config, config)
            run("mount", "-o", "remount,bind,ro", config)
        elif fault == "binary":
            with open(os.path.join(config, "Tolvane.conf"), "wb") as f:
                f.write(bytes(range(256)) * 4)
        with open(os.path.join(work, "hosts"), "r+") as f:  # in place: the bind mount keeps the inode
            f.truncate(0)
            f.write("127.0.0.1 localhost\n%s %s\n" % (SECOND, HOST))
        second = (14, (UPDATED + SECOND).encode())
        if fault:
            # The store refuses the update's values: one request, one confirmation, one error, over three ticks.
            time.sleep(95)
            check("one update request after the fault", pages().count("/update") == 2, repr(pages()))
            check("and confirmed", messages().count((14, CONFIRMED.encode())) == 2, repr(messages()))
            errors = [m for m in messages() if m[0] == 11 and m[1].startswith(b"tmrCheck_Timer_Error(")]
            # The tick ends at the refused save, before its information entry, as any failed step does.
            check("the refused save reported once", len(errors) == 1 and second not in messages(), repr(messages()))
            check("the program is still running", program.poll() is None, "exit %r" % program.poll())
        done = fault or wait_for(lambda: second in messages(), 40)
        if not fault:
            check("a changed address makes the next tick update", done, repr(messages()))
            # The entry is written as the page starts to load, so its request may come a little later:
            # after a confirmation the engine first has to start a renderer again.
            check("the second update requested the update page",
                  wait_for(lambda: pages().count("/update") == 2, 20), repr(pages()))
            check("nothing else was logged", [m for m in messages() if m not in expected + [second]] == [],
                  repr(messages()))
            check("the program is still running", program.poll() is None, "exit %r" % program.poll())
    except Finished:
        pass
    finally:
        stop(program)
        output.close()
        server.stop()
    if check.failed:
        with open(os.path.join(work, "program.log"), "rb") as f:
            sys.stdout.write(f.read().decode(errors="replace")[-4000:])
    sys.exit(check.summary())


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
    elif len(sys.argv) in (2, 3) and (sys.argv[2:] or [""])[0] in ("", "readonly", "binary", "files"):
        outer(sys.argv[1], (sys.argv[2:] or [""])[0])
    else:
        sys.exit(__doc__)
