#!/usr/bin/env python3
"""Measures Tolvane's footprint against floors run side by side with it, and prints one table.

    measure.py <folder with gTolvane, tolvane-page-host, probe_lookup, floor_widgets, floor_webview, leak_check,
                tick_cost, first_frame>

Each pair (the program and its floor) starts together and is sampled at the same moments, so both see the
same machine. Memory is the process tree's distinct resident pages (from /proc/PID/pagemap; needs root),
which does not depend on what else maps Qt at the time; PSS is shown beside it. Wake-ups are the context
switches of every thread of the tree. The floors: floor_widgets, a bare Qt Widgets window with the program's
title, fields, font and texts; floor_webview, a bare QWebEngineView showing the same page (and reloading it
every 30 s where the program checks every 30 s).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from pageserver import PageServer  # noqa: E402
from proctree import Sample, wakeups  # noqa: E402
from programtest import program_env, stop, wait_for, write_settings  # noqa: E402
from xsession import XSession, x  # noqa: E402

CONFIRMED = "更新しました"
UPDATED = ("更新しました", "<h3>ダイナミックDNS</h3><p>good 203.0.113.5</p>")
NOT_YET = ("まだです", "<h3>ダイナミックDNS</h3><p>203.0.113.5 の反映を待っています</p>")


def files(home):
    """Every file under the program's home, with its size and time, to see what was written."""
    found = {}
    for root, _, names in os.walk(home):
        for name in names:
            path = os.path.join(root, name)
            try:
                st = os.stat(path)
                found[path] = (st.st_size, st.st_mtime_ns)
            except OSError:
                pass
    return found


def written(home, before, after):
    """The files under home whose size or time differ between two looks at it."""
    return sorted(os.path.relpath(p, home) for p in set(before) | set(after) if before.get(p) != after.get(p))


def mib(value):
    return "—" if value is None else "%.1f MB" % value


class Bench:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.work = tempfile.mkdtemp(prefix="tolvane-bench-")
        # The floors have a server of their own, so that each server's log is one program's.
        self.pages = PageServer({"/update": UPDATED, "/confirmed": UPDATED, "/waiting": NOT_YET})
        self.floor_pages = PageServer({"/confirmed": UPDATED, "/waiting": NOT_YET})
        self.address = subprocess.run([os.path.join(bin_dir, "probe_lookup")], capture_output=True,
                                      text=True).stdout.strip().strip("[]")
        self.rows = []
        self.root = os.geteuid() == 0

    # The programs.

    def env(self, name, x_session=None):
        work = os.path.join(self.work, name)
        env = x_session.env_for(work) if x_session else program_env(work, QT_QPA_PLATFORM="offscreen")
        if self.root:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        return env

    def texts(self, check):
        return dict(URL=self.pages.url("/update"), CheckTitle=CONFIRMED, CheckURL=self.pages.url(check))

    def tolvane(self, name, x_session=None, registered=True, check="/confirmed"):
        """The real program; registered, IPAddress already holds this machine's address, so it stays
        compact; otherwise its first tick, 30 s after the start, updates and then checks the check page."""
        env = self.env(name, x_session)
        values = self.texts(check)
        if registered:
            values["IPAddress"] = self.address
        write_settings(env["HOME"], **values)
        return self.start("gTolvane", env)

    def floor_widgets(self, name, x_session=None):
        t = self.texts("/confirmed")
        return self.start("floor_widgets", self.env(name, x_session), t["URL"], t["CheckTitle"], t["CheckURL"])

    def floor_webview(self, name, x_session, path, *args):
        return self.start("floor_webview", self.env(name, x_session), self.floor_pages.url(path), *args)

    def start(self, program, env, *args):
        return subprocess.Popen([os.path.join(self.bin, program)] + list(args), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The table.

    def row(self, figure, how, value, floor, goal, ok):
        self.rows.append((figure, how, value, floor, goal, ok))

    def memory_row(self, figure, how, tolvane, floor, limit):
        """Distinct resident pages against the floor's, with PSS beside; by PSS where pages cannot be read."""
        measure = "distinct" if tolvane.distinct is not None else "pss"
        ratio = getattr(tolvane, measure) / getattr(floor, measure)
        self.row(figure, how + "; %d processes, %d threads" % (tolvane.processes, tolvane.threads),
                 "%s (PSS %.1f MB)" % (mib(tolvane.distinct), tolvane.pss),
                 "%s (PSS %.1f MB); %d processes, %d threads" % (mib(floor.distinct), floor.pss, floor.processes,
                                                                floor.threads),
                 "≤ %.1f× (%.2f×%s)" % (limit, ratio, "" if measure == "distinct" else " by PSS, not root"),
                 ratio <= limit)

    def wakeup_row(self, figure, how, per_minute, floor_per_minute=None):
        self.row(figure, how, "%.0f /min" % per_minute,
                 "—" if floor_per_minute is None else "%.0f /min" % floor_per_minute, "≤ 3 /min", per_minute <= 3)

    def table(self):
        print("| figure | how measured | Tolvane | floor | goal | met |")
        print("|---|---|---|---|---|---|")
        for figure, how, value, floor, goal, ok in self.rows:
            met = "—" if ok is None else "yes" if ok else "**no**"
            print("| %s | %s | %s | %s | %s | %s |" % (figure, how, value, floor, goal, met))

    # The rows.

    def startup(self, session):
        def shown(start, title):
            times = []
            for _ in range(5):
                began = time.monotonic()
                process = start()
                session.wait_window(title, process.pid, 30)
                times.append(time.monotonic() - began)
                stop(process)
            return statistics.median(times) * 1000

        tolvane = shown(lambda: self.tolvane("start", session), "^Tolvane クイックアップデート$")
        floor = shown(lambda: self.floor_widgets("start-floor", session), r"\(floor\)$")
        ratio = tolvane / floor
        self.row("time from start to the window shown", "median of 5 starts each, under Xvfb, one after the "
                 "other", "%.0f ms" % tolvane, "%.0f ms" % floor, "≤ 1.3× (%.2f×)" % ratio, ratio <= 1.3)

    def compact(self, session):
        """Idle and compact, offscreen and under X (one copy focused, one not), 130 s with four ticks."""
        programs = {"offscreen": self.tolvane("idle"), "X, focused": self.tolvane("idle-x", session),
                    "X, not focused": self.tolvane("idle-x2", session)}
        floors = {"offscreen-floor": self.floor_widgets("idle-floor"),
                  "X-floor": self.floor_widgets("idle-floor-x", session)}
        try:
            focused = session.wait_window(pid=programs["X, focused"].pid)
            if focused:
                x(session.env, "xdotool", "windowfocus", "--sync", focused)
            time.sleep(10 - 1)
            memory = {k: Sample(p.pid) for k, p in list(programs.items()) + list(floors.items())}
            time.sleep(15 - 10)
            before = {k: Sample(p.pid, memory=False) for k, p in list(programs.items()) + list(floors.items())}
            time.sleep(120)
            after = {k: Sample(p.pid, memory=False) for k, p in list(programs.items()) + list(floors.items())}
        finally:
            stop(*programs.values(), *floors.values())
        how = "sampled 10 s after the start, side by side with the floor"
        self.memory_row("memory, idle and compact, offscreen", how, memory["offscreen"], memory["offscreen-floor"],
                        1.3)
        self.memory_row("memory, idle and compact, under X", how, memory["X, focused"], memory["X-floor"], 1.3)
        used = {k: after[k].cpu - before[k].cpu for k in after}
        ratio = used["offscreen"] / used["offscreen-floor"] if used.get("offscreen-floor") else 0
        self.row("CPU, idle and compact, offscreen", "120 s with 4 ticks, from 15 s after the start, side by side",
                 "%.2f s" % used["offscreen"], "%.2f s" % used["offscreen-floor"],
                 "< 0.2 s, ≤ 1.5× the floor or ≤ 0.02 s",
                 used["offscreen"] < 0.2 and (used["offscreen"] <= 1.5 * used["offscreen-floor"] or
                                              used["offscreen"] <= 0.02))
        for name, floor in (("offscreen", "offscreen-floor"), ("X, focused", "X-floor"), ("X, not focused", None)):
            how = "context switches of all threads over 120 s with 4 ticks, from 15 s after the start" + \
                  ("; the window given the keyboard focus at the start" if name == "X, focused" else "")
            self.wakeup_row("wake-ups, idle and compact, " + name, how,
                            wakeups(before[name], after[name]) / 2.0,
                            wakeups(before[floor], after[floor]) / 2.0 if floor else None)

    def checking(self, session):
        """Tall and checking at the real 30 s ticks, against a bare view reloading the same page every 30 s."""
        tolvane = self.tolvane("checking", session, registered=False, check="/waiting")
        floor = self.floor_webview("checking-floor", session, "/waiting", "30")
        try:
            wait_for(lambda: self.pages.count("/update") > 0, 45)
            time.sleep(15)  # half way between the update and the first check
            before = Sample(tolvane.pid, memory=False), Sample(floor.pid, memory=False)
            homes = os.path.join(self.work, "checking"), os.path.join(self.work, "checking-floor")
            disk = files(homes[0]), files(homes[1])
            checks = self.pages.count("/waiting"), self.floor_pages.count("/waiting")
            time.sleep(120)
            disk = written(homes[0], disk[0], files(homes[0])), written(homes[1], disk[1], files(homes[1]))
            after = Sample(tolvane.pid), Sample(floor.pid)
            checks = self.pages.count("/waiting") - checks[0], self.floor_pages.count("/waiting") - checks[1]
            icons = self.pages.count("/favicon.ico"), self.floor_pages.count("/favicon.ico")
        finally:
            stop(tolvane, floor)
        how = "under Xvfb, the real binary's 30 s ticks; 120 s from 15 s after the update, side by side"
        self.memory_row("memory, tall, checking (after %d check loads)" % checks[0], how + ", sampled at its end",
                        after[0], after[1], 1.1)
        n = max(checks[0], 1), max(checks[1], 1)
        cpu = (after[0].cpu - before[0].cpu) / n[0], (after[1].cpu - before[1].cpu) / n[1]
        switches = wakeups(before[0], after[0]) / n[0], wakeups(before[1], after[1]) / n[1]
        self.row("CPU per check tick", how + "; %d checks, %d floor reloads" % checks, "%.0f ms" % (cpu[0] * 1000),
                 "%.0f ms" % (cpu[1] * 1000), "≤ 0.7× (%.2f×)" % (cpu[0] / cpu[1]), cpu[0] <= 0.7 * cpu[1])
        self.row("context switches per check tick", how, "%.0f" % switches[0], "%.0f" % switches[1],
                 "≤ 0.7× (%.2f×)" % (switches[0] / switches[1]), switches[0] <= 0.7 * switches[1])
        self.row("requests other than the page's own", "each server's log over the whole run (the update, "
                 "4 checks; the floor's 5 loads): /favicon.ico", "%d" % icons[0], "%d" % icons[1], "none", icons[0] == 0)
        self.row("files written over the 4 check ticks", "sizes and times of every file in the home folder (settings, "
                 "profile, cache), before and after", "%d %s" % (len(disk[0]), disk[0] or ""),
                 "%d %s" % (len(disk[1]), disk[1] or ""), "none", not disk[0])

    def confirmed(self, session):
        """Tall after the confirmation, against a bare view showing the same page; offscreen too."""
        tolvane = self.tolvane("confirmed", session, registered=False)
        offscreen = self.tolvane("confirmed-offscreen", registered=False)
        floor = self.floor_webview("confirmed-floor", session, "/confirmed")
        try:
            window = session.wait_window(pid=tolvane.pid)
            if window:
                x(session.env, "xdotool", "windowfocus", "--sync", window)
            # The update at the first tick (30 s), the confirmation at the second (60 s).
            wait_for(lambda: self.pages.count("/confirmed") >= 2, 75)
            time.sleep(15)
            before = Sample(tolvane.pid), Sample(floor.pid), Sample(offscreen.pid)
            # The engine tidies up for half a minute once the page rests (the closed page's history, idle
            # workers); the idle figure is taken after that.
            time.sleep(30)
            settled = Sample(tolvane.pid, memory=False), Sample(floor.pid, memory=False), \
                Sample(offscreen.pid, memory=False)
            time.sleep(120)
            after = Sample(tolvane.pid, memory=False), Sample(floor.pid, memory=False), \
                Sample(offscreen.pid, memory=False)
        finally:
            stop(tolvane, offscreen, floor)
        how = "under Xvfb, 15 s after the confirming check, side by side"
        self.memory_row("memory, tall, confirmed", how, before[0], before[1], 0.6)
        self.row("  the same offscreen", "15 s after the confirming check; %d processes, %d threads" % (
            before[2].processes, before[2].threads), "%s (PSS %.1f MB)" % (mib(before[2].distinct), before[2].pss),
            "—", "(for information)", None)
        self.row("wake-ups, the first 30 s after the confirmation", "context switches of all threads from 15 s to "
                 "45 s after the confirming check, X and offscreen", "%.0f /min, %.0f /min" % (
                     2 * wakeups(before[0], settled[0]), 2 * wakeups(before[2], settled[2])),
                 "%.0f /min" % (2 * wakeups(before[1], settled[1])), "(for information)", None)
        how = "context switches of all threads over 120 s with 4 ticks, from 45 s after the confirmation"
        self.wakeup_row("wake-ups, tall, confirmed, X, focused", how, wakeups(settled[0], after[0]) / 2.0,
                        wakeups(settled[1], after[1]) / 2.0)
        self.wakeup_row("wake-ups, tall, confirmed, offscreen", how, wakeups(settled[2], after[2]) / 2.0)

    def resting(self, session):
        """At rest after the confirmation: the window alone, against the bare window, under X."""
        tolvane = self.tolvane("resting", session, registered=False)
        floor = self.floor_widgets("resting-floor", session)
        try:
            wait_for(lambda: self.pages.count("/confirmed") >= 2, 75)
            time.sleep(15)
            before = Sample(tolvane.pid), Sample(floor.pid)
            time.sleep(120)
            after = Sample(tolvane.pid, memory=False), Sample(floor.pid, memory=False)
        finally:
            stop(tolvane, floor)
        self.memory_row("memory, resting after the confirmation", "under Xvfb, 15 s after the confirming check, "
                        "against the bare window (which shows no picture)", before[0], before[1], 1.2)
        self.row("processes, resting", "the program's process tree 15 s after the confirming check",
                 "%d" % before[0].processes, "%d" % before[1].processes, "1", before[0].processes == 1)
        self.wakeup_row("wake-ups, resting", "context switches of all threads over 120 s with 4 ticks, from 15 s "
                        "after the confirmation", wakeups(before[0], after[0]) / 2.0, wakeups(before[1], after[1]) / 2.0)

    def first_frame(self):
        out = subprocess.run([os.path.join(self.bin, "first_frame")], env=self.env("first-frame"),
                             capture_output=True, text=True).stdout.split()
        warm, started = float(out[0]), float(out[1])
        self.row("first frame after a navigation", "from Navigate2 to the new page's colour painted in the window, "
                 "offscreen, median of 8 with the page host running (started: %.0f ms)" % started,
                 "%.0f ms" % warm, "—", "≤ 500 ms", warm <= 500)

    def leak(self):
        out = subprocess.run([os.path.join(self.bin, "leak_check"), "200"], env=self.env("leak"),
                             capture_output=True, text=True).stdout.split()
        first, last, loads = float(out[0]), float(out[1]), int(out[2])
        ratio = last / first
        self.row("memory after 200 check loads", "the real window and engine offscreen, one load after another "
                 "(%d completed), PSS after the last against after the first" % loads, "%.1f MB" % last,
                 "%.1f MB" % first, "≤ 1.1× (%.2f×)" % ratio, ratio <= 1.1)

    def tick(self):
        out = subprocess.run([os.path.join(self.bin, "tick_cost")], capture_output=True, text=True).stdout.split()
        median, slowest = float(out[0]), float(out[1])
        self.row("one tick, address unchanged", "the real monitor and settings file, resolver left out; median of "
                 "1000 (slowest %.0f µs)" % slowest, "%.1f µs" % median, "—", "< 50 µs", median < 50)


def main(bin_dir):
    bench = Bench(bin_dir)
    try:
        with XSession(os.path.join(bench.work, "x")) as session:
            bench.startup(session)
            bench.compact(session)
            bench.checking(session)
            bench.confirmed(session)
            bench.resting(session)
        bench.first_frame()
        bench.leak()
        bench.tick()
    finally:
        bench.pages.stop()
        bench.floor_pages.stop()
        shutil.rmtree(bench.work, ignore_errors=True)
    bench.table()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
