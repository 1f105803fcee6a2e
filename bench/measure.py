#!/usr/bin/env python3
"""Measures Tolvane's footprint against floors measured in the same run, and prints one table.

    measure.py <folder with gTolvane, probe_lookup, floor_widgets, floor_webview, leak_check, tick_cost>
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from programtest import program_env, stop, write_settings  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def pss_mib(pid):
    kib = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                kib += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return kib / 1024.0


def cpu_seconds(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>更新しました</title></head>"
                "<body><h3>ダイナミックDNS</h3><p>good 203.0.113.5</p></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Bench:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.work = tempfile.mkdtemp(prefix="tolvane-bench-")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.page = "http://127.0.0.1:%d/update.html" % self.server.server_address[1]
        self.address = subprocess.run([os.path.join(bin_dir, "probe_lookup")], capture_output=True,
                                      text=True).stdout.strip().strip("[]")
        self.rows = []

    def env(self, name, display=None):
        env = program_env(os.path.join(self.work, name))
        if display:
            env["DISPLAY"] = display
            env.pop("QT_QPA_PLATFORM", None)
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        return env

    def configure(self, env, registered):
        """The three texts; with registered, IPAddress already holds this machine's address."""
        values = dict(URL=self.page, CheckTitle="更新しました", CheckURL=self.page)
        if registered:
            values["IPAddress"] = self.address
        write_settings(env["HOME"], **values)

    def start(self, program, env, *args):
        return subprocess.Popen([os.path.join(self.bin, program)] + list(args), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pss_after(self, seconds, program, env, *args):
        process = self.start(program, env, *args)
        time.sleep(seconds)
        value = pss_mib(process.pid)
        stop(process)
        return value

    def row(self, figure, value, floor, goal, ok, unit="MB"):
        self.rows.append((figure, value, floor, goal, ok, unit))

    def ratio_row(self, figure, value, floor, limit, unit="MB"):
        ratio = value / floor if floor else float("inf")
        self.row(figure, "%.1f %s" % (value, unit), "%.1f %s" % (floor, unit),
                 "≤ %.1f× (%.2f×)" % (limit, ratio), ratio <= limit)

    def idle(self):
        env = self.env("idle")
        self.configure(env, registered=True)
        tolvane = self.pss_after(8, "gTolvane", env)
        floor = self.pss_after(8, "floor_widgets", self.env("floor"))
        self.ratio_row("PSS idle, compact, offscreen", tolvane, floor, 1.3)

    def idle_x(self):
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = ":" + xvfb.stdout.readline().decode().strip()
        try:
            env = self.env("idle-x", display)
            self.configure(env, registered=True)
            tolvane = self.pss_after(8, "gTolvane", env)
            floor = self.pss_after(8, "floor_widgets", self.env("floor-x", display))
            shared = self.pss_after(8, "floor_widgets", self.env("floor-x-gl", display), "--share-gl")
            self.ratio_row("PSS idle, compact, under X", tolvane, floor, 1.3)
            self.row("  the floor window with OpenGL sharing set at start, as Qt WebEngine asks", "%.1f MB" % shared,
                     "%.1f MB" % floor, "(for information)", None)
            self.startup(display)
        finally:
            stop(xvfb)

    def startup(self, display):
        def shown(program, title, env, *args):
            times = []
            for _ in range(5):
                began = time.monotonic()
                process = self.start(program, env, *args)
                while time.monotonic() - began < 30:
                    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                                           env=env, capture_output=True).stdout.strip()
                    if found:
                        break
                    time.sleep(0.005)
                times.append(time.monotonic() - began)
                stop(process)
            return statistics.median(times) * 1000

        env = self.env("start-x", display)
        self.configure(env, registered=True)
        tolvane = shown("gTolvane", "^Tolvane クイックアップデート$", env)
        floor = shown("floor_widgets", "^floor widgets$", self.env("start-floor", display))
        self.ratio_row("time from start to the window shown (median of 5)", tolvane, floor, 1.3, unit="ms")

    def browser(self):
        env = self.env("browser")
        self.configure(env, registered=False)  # the first tick, 30 s after the start, makes the update
        tolvane = self.pss_after(42, "gTolvane", env)
        floor = self.pss_after(12, "floor_webview", self.env("webview"), self.page)
        self.ratio_row("PSS after the first update, page shown (process tree)", tolvane, floor, 1.1)

    def leak(self):
        out = subprocess.run([os.path.join(self.bin, "leak_check"), "200"], env=self.env("leak"),
                             capture_output=True, text=True).stdout.split()
        first, last, loads = float(out[0]), float(out[1]), int(out[2])
        self.ratio_row("PSS after 200 check-page loads (%d completed), against after the first" % loads, last, first,
                       1.1)

    def cpu(self):
        env = self.env("cpu")
        self.configure(env, registered=True)
        tolvane = self.start("gTolvane", env)
        floor = self.start("floor_widgets", self.env("cpu-floor"))
        time.sleep(10)
        before = cpu_seconds(tolvane.pid), cpu_seconds(floor.pid)
        time.sleep(120)
        used = cpu_seconds(tolvane.pid) - before[0], cpu_seconds(floor.pid) - before[1]
        stop(tolvane, floor)
        ratio = used[0] / used[1] if used[1] else (0 if used[0] == 0 else float("inf"))
        self.row("CPU over 120 s idle, compact (4 ticks)", "%.2f s" % used[0], "%.2f s" % used[1],
                 "≤ 1.5× and < 0.2 s (%.2f×)" % ratio, used[0] < 0.2 and (used[0] <= 1.5 * used[1] or used[0] <= 0.02))

    def tick(self):
        out = subprocess.run([os.path.join(self.bin, "tick_cost")], capture_output=True, text=True).stdout.split()
        median, slowest = float(out[0]), float(out[1])
        self.row("one tick, address unchanged, resolver excluded (median of 1000; slowest %.0f µs)" % slowest,
                 "%.1f µs" % median, "—", "< 50 µs", median < 50)

    def table(self):
        print("| figure | Tolvane | floor | goal | met |")
        print("|---|---|---|---|---|")
        for figure, value, floor, goal, ok, _ in self.rows:
            met = "—" if ok is None else "yes" if ok else "**no**"
            print("| %s | %s | %s | %s | %s |" % (figure, value, floor, goal, met))


def main(bin_dir):
    bench = Bench(bin_dir)
    try:
        bench.idle()
        bench.idle_x()
        bench.browser()
        bench.leak()
        bench.tick()
        bench.cpu()
    finally:
        bench.server.shutdown()
        shutil.rmtree(bench.work, ignore_errors=True)
    bench.table()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
