"""What the tests that start the built program share: checks that count, bounded waits, the program's
folders in a throwaway home, and stopping what was started."""
import os
import subprocess
import time


class Checks:
    """Prints each check as PASS or FAIL and closes with the 'N passed, N failed' line."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def __call__(self, name, ok, detail=""):
        print(("PASS: " if ok else "FAIL: ") + name + ("" if ok or not detail else ": " + detail))
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok

    def summary(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0


def wait_for(condition, seconds, step=0.2):
    """The condition's first true value within the time, else its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def program_env(work, **extra):
    """The environment for the program with its configuration, data, cache and runtime folders in work."""
    env = dict(os.environ, LANG="C.UTF-8", HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    env.update(extra)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def settings_file(work):
    return os.path.join(work, "config", "Kelpmoor", "Tolvane.conf")


def write_settings(work, **values):
    os.makedirs(os.path.dirname(settings_file(work)), exist_ok=True)
    with open(settings_file(work), "w", encoding="utf-8") as f:
        f.write("[Tolvane]\n" + "".join("%s=%s\n" % item for item in values.items()))


def read_settings(work):
    values = {}
    with open(settings_file(work), encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value[1:-1] if len(value) > 1 and value[0] == value[-1] == '"' else value
    return values


def stop(*processes):
    for process in processes:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
