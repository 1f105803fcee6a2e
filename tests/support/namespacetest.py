"""What the scripts that run the built program in a private host name, mount and network namespace share:
entering the namespace (or skipping where there is none, failing where CI runs), the host name and /etc files of their own, and a
listener in place of the system log."""
import os
import re
import socket
import subprocess
import sys
import threading


def in_ci():
    """Whether CI runs the tests (CI set), where every test must run."""
    return os.environ.get("CI", "") not in ("", "false", "0")


def skip(reason):
    """Skips the test (exit 77) and says why; where CI runs, fails instead, so that it cannot vanish unseen."""
    if in_ci():
        print("FAIL: %s (CI is set, and this test must run there)" % reason)
        sys.exit(1)
    print("SKIP: " + reason)
    sys.exit(77)


def run(*args):
    subprocess.run(args, check=True)


def enter(script, *args):
    """Runs the script again inside new namespaces, as "script --inside args..."; skips where it cannot."""
    if os.geteuid() != 0:
        skip("needs root for its namespaces")
    if subprocess.run(["unshare", "--uts", "--mount", "--net", "true"], stderr=subprocess.DEVNULL).returncode:
        skip("Linux namespaces (unshare --uts --mount --net) are not available")
    os.execvp("unshare", ["unshare", "--uts", "--mount", "--net", "--fork", sys.executable,
                          os.path.abspath(script), "--inside"] + list(args))


def own_host(work, host, files):
    """The host name, /etc files written in work and bound over the system's, and loopback up."""
    run("mount", "--make-rprivate", "/")
    run("hostname", host)
    for name, text in files.items():
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        run("mount", "--bind", os.path.join(work, name), "/etc/" + name)
    run("ip", "link", "set", "lo", "up")


class SyslogListener:
    """Receives what the program writes to /dev/log (which must be ours: see e2e_binary.private_dev)."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("/dev/log")
        self.entries = []
        threading.Thread(target=self._listen, daemon=True).start()

    def _listen(self):
        while True:
            self.entries.append(self.socket.recv(65536))

    def messages(self):
        """(priority, text) for each entry of the program's, in order."""
        found = []
        for entry in list(self.entries):
            m = re.match(rb"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d Tolvane\[\d+\]: (.*)$", entry, re.S)
            found.append((int(m.group(1)), m.group(2).decode(errors="replace")) if m else (None, entry))
        return found


def finish(check, log_path):
    """Ends the script with the checks' summary, and the program's own output when a check failed."""
    if check.failed:
        with open(log_path, "rb") as f:
            sys.stdout.write(f.read().decode(errors="replace")[-4000:])
    sys.exit(check.summary())
