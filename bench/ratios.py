#!/usr/bin/env python3
"""Tolvane against a bare QWebEngineView in one process, drawn in software as the page host draws it, each
figure as a ratio of the two taken in the same run; and the window two minutes after a wake against a bare
window showing the same picture.

    ratios.py <folder with gTolvane, tolvane-page-host, floor_webview, floor_widgets, xwatch> [--runs N]
              [--shots FOLDER] [row ...]

rows: tick, animation, scaled, latency, memory (all of them when none is named). Each program has an X
server of its own (Xvfb, no window manager), so that neither waits for the other's drawing; both of a pair
run at the same time and see the same machine. CPU time is perf stat's task-clock over the whole process tree
(every process and thread the program starts, those that end too); frames are the damage events on the
window as the X server records them; the latencies run from the input sent through the server (XTEST) to the
damage after which that part of the window differs. Memory is the tree's distinct resident pages (root), PSS
beside it. --shots keeps a screenshot of each X server at each step, to look at.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from pageserver import PageServer  # noqa: E402
from proctree import Sample, cpu_seconds, tree  # noqa: E402
from programtest import stop, wait_for, write_settings  # noqa: E402
from xsession import TITLE, XSession  # noqa: E402

SCREEN = "1960x1320x24"
CONFIRMED = "更新しました"
# The page's own colour, by which its place in the window is found.
COLOUR = "2e6b8f"
# The page the latencies and animations are taken on, in CSS pixels: a text field (its caret hidden, so
# that only the typed letters change it), a box whose colour a click changes, a box that starts and stops
# the animation (a turning ring and a stripe running along a bar as wide as the page), a list that scrolls.
FIELD = (8, 8, 170, 28)
BOX = (196, 8, 90, 28)
SWITCH = (294, 8, 90, 28)
LIST = (8, 44, 180, 150)
ASIDE = (360, 110)  # nothing there: the click that wakes the resting picture
FIXTURE = """<style>
html, body { margin: 0; height: 100%%; overflow: hidden; background: #%(colour)s; font: 14px sans-serif; }
#k { position: absolute; left: %(field)s; border: 0; padding: 0 6px; box-sizing: border-box;
     caret-color: transparent; outline: none; background: #fff; color: #000; font: 16px sans-serif; }
#c { position: absolute; left: %(box)s; background: #d33; }
#c.on { background: #3d3; }
#a { position: absolute; left: %(switch)s; background: #dd3; }
#s { position: absolute; left: %(list)s; overflow-y: scroll; background: #eee; }
#s div { height: 25px; line-height: 25px; padding-left: 6px; }
#s div:nth-child(odd) { background: #ccd; }
#r { position: absolute; left: 236px; top: 64px; width: 66px; height: 66px; border-radius: 50%%;
     border: 12px solid #fff; border-top-color: #f80; }
#b { position: absolute; left: 0; right: 0; bottom: 3px; height: 6px; background: #1b3f55; overflow: hidden; }
#b i { display: block; width: 30%%; height: 100%%; background: #9cf; }
.run #r { animation: turn 1s linear infinite; }
.run #b i { animation: run 1.5s linear infinite; }
@keyframes turn { to { transform: rotate(360deg); } }
@keyframes run { from { transform: translateX(-100%%); } to { transform: translateX(340%%); } }
</style>
<input id="k" autocomplete="off" spellcheck="false"><div id="c"></div><div id="a"></div>
<div id="s">%(lines)s</div><div id="r"></div><div id="b"><i></i></div>
<script>
k.addEventListener('input', () => { if (k.value.length > 16) k.value = ''; });
c.addEventListener('click', () => c.classList.toggle('on'));
a.addEventListener('click', () => document.body.classList.toggle('run'));
requestAnimationFrame(() => requestAnimationFrame(() => fetch('/ready').catch(() => {})));
</script>""" % dict(colour=COLOUR, lines="".join("<div>%d 行目</div>" % i for i in range(1, 121)),
                    **{name: "%dpx; top: %dpx; width: %dpx; height: %dpx" % place
                       for name, place in (("field", FIELD), ("box", BOX), ("switch", SWITCH), ("list", LIST))})
PLAIN = "<style>body { background: #%s; }</style>" % COLOUR
UPDATE = (CONFIRMED, PLAIN + "<h3>ダイナミックDNS</h3><p>good 203.0.113.5</p>")
WAITING = ("まだです", PLAIN + "<h3>ダイナミックDNS</h3><p>203.0.113.5 の反映を待っています</p>")
SMALL = (401, 209)
LARGE = (1920, 1200)
TICKS = 12
SHOWN_S = 60
AFTER_WAKE_S = 135
SAMPLES = 15


def say(text):
    print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


def centre(place):
    return place[0] + place[2] // 2, place[1] + place[3] // 2


class Watch:
    """xwatch on one X server: one command, one answer."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)

    def __call__(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


class Program:
    """One program on an X server of its own, under perf stat, which counts the CPU time of every process
    and thread below it; without perf, the tree's live processes as /proc shows them."""

    def __init__(self, bench, name, program, args=(), scale=1, settings=None):
        self.name = name
        self.scale = scale
        self.x = XSession(os.path.join(bench.work, name + "-x"), size=SCREEN)
        self.env = self.x.env_for(os.path.join(bench.work, name))
        if os.geteuid() == 0:
            self.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        if scale != 1:
            self.env["QT_SCALE_FACTOR"] = str(scale)
        if settings:
            write_settings(self.env["HOME"], **settings)
        argv = [os.path.join(bench.bin, program)] + [str(a) for a in args]
        self.counts = os.path.join(bench.work, name + ".perf") if bench.perf else None
        if self.counts:
            argv = ["perf", "stat", "-I", "100", "-x", ",", "-e", "task-clock", "-o", self.counts, "--"] + argv
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        if self.counts:
            children = "/proc/%d/task/%d/children" % (self.pid, self.pid)
            self.pid = int(wait_for(lambda: open(children).read().split()[:1], 10, 0.01)[0])
        self.watch = Watch(os.path.join(bench.bin, "xwatch"), self.x.env)
        self.window = None
        self.page = None

    def show(self, title):
        self.window = self.x.wait_window(title, self.pid, 60)
        if not self.window:
            raise RuntimeError("%s: no window" % self.name)
        self.watch("window", self.window)
        self.watch("focus")

    def find_page(self):
        """The page's place in the window, in its pixels: x, y, width, height."""
        found = wait_for(lambda: self.watch("find", COLOUR) not in ("none", "failed") and
                         self.watch("find", COLOUR), 20, 0.2)
        if not found:
            raise RuntimeError("%s: the page is not in the window" % self.name)
        self.page = tuple(int(v) for v in found.split())
        self.watch("area", *self.page)
        return self.page

    def fit(self, width, height):
        """Resizes the window until the page in it is width x height pixels of the screen."""
        for _ in range(5):
            x, y, w, h = self.find_page()
            if (w, h) == (width, height):
                return
            self.watch("size", x + width, y + height)
            time.sleep(1.5)
        raise RuntimeError("%s: the page is %dx%d, not %dx%d" % (self.name, w, h, width, height))

    def at(self, css):
        """A point of the page, in CSS pixels, as a place in the window."""
        return self.page[0] + css[0] * self.scale, self.page[1] + css[1] * self.scale

    def part(self, css):
        """A part of the page, in CSS pixels, as a part of the window: x, y, width, height."""
        return self.at(css) + (css[2] * self.scale, css[3] * self.scale)

    def click(self, css):
        self.watch("click", *self.at(css))

    def processes(self):
        return len(tree(self.pid))

    def mark(self):
        return time.monotonic(), None if self.counts else cpu_seconds(tree(self.pid))

    def cpu(self, begin, end):
        """CPU seconds of the tree between two marks."""
        if not self.counts:
            return end[1] - begin[1]
        wait_for(lambda: self.counted_until() >= end[0] - self.started, 2, 0.05)
        first, last = begin[0] - self.started, end[0] - self.started
        total, previous = 0.0, 0.0
        for at, ms in self.intervals():
            overlap = min(at, last) - max(previous, first)
            if overlap > 0 and at > previous:
                total += ms / 1000.0 * overlap / (at - previous)
            previous = at
        return total

    def intervals(self):
        found = []
        with open(self.counts) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 3 and fields[3].startswith("task-clock"):
                    try:
                        found.append((float(fields[0]), float(fields[1]) if fields[1][:1].isdigit() else 0.0))
                    except ValueError:
                        pass
        return found

    def counted_until(self):
        found = self.intervals()
        return found[-1][0] if found else 0.0

    def stop(self):
        try:
            os.kill(self.pid, 15)
        except OSError:
            pass
        stop(self.process)
        self.watch.close()
        self.x.stop()


class Bench:
    def __init__(self, bin_dir, runs, shots=None):
        self.bin = bin_dir
        self.runs = runs
        self.shots = shots
        self.work = tempfile.mkdtemp(prefix="tolvane-ratios-")
        self.perf = subprocess.run(["perf", "stat", "-e", "task-clock", "true"], capture_output=True).returncode == 0 \
            if shutil.which("perf") else False
        self.results = {}
        self.servers = []
        self.programs = []
        self.lock = threading.Lock()

    def serve(self, pages):
        server = PageServer(pages)
        self.servers.append(server)
        return server

    def tolvane(self, name, pages, check, scale=1):
        program = Program(self, name, "gTolvane", scale=scale,
                          settings=dict(URL=pages.url("/update"), CheckTitle=CONFIRMED, CheckURL=pages.url(check)))
        program.pages = pages
        self.programs.append(program)
        return program

    def view(self, name, pages, path, size, scale=1, *args):
        program = Program(self, name, "floor_webview",
                          ["--like-host", "--size", "%dx%d" % (size[0] // scale, size[1] // scale)] + list(args) +
                          [pages.url(path)], scale=scale)
        program.pages = pages
        self.programs.append(program)
        program.show("^floor webview$")
        return program

    def shoot(self, what, *programs):
        if self.shots:
            for program in programs:
                program.x.screenshot(os.path.join(self.shots, "%s-%s.png" % (program.name, what)))

    def record(self, row, value):
        say("%s: %s" % (row, value if row != "memory" else "Tolvane %s, bare window %s" % (
            memory_text(value[:1]), memory_text(value[1:]))))
        with self.lock:
            self.results.setdefault(row, []).append(value)

    def finish(self, *programs):
        for program in programs:
            program.stop()
            self.programs.remove(program)

    # CPU per check tick: the program checking at its real 30 s ticks, the view loading the same page as often.

    def tick(self, run):
        pages = self.serve({"/update": UPDATE, "/waiting": WAITING})
        floor_pages = self.serve({"/waiting": WAITING})
        tolvane = self.tolvane("tick%d" % run, pages, "/waiting")
        view = self.view("tick%d-view" % run, floor_pages, "/waiting", SMALL, 1, "--load-every", 30)
        try:
            if not wait_for(lambda: pages.count("/update") > 0, 45):
                raise RuntimeError("tick%d: no update" % run)
            updated = time.monotonic()
            tolvane.show(TITLE)
            tolvane.fit(*SMALL)
            self.shoot("checking", tolvane, view)
            time.sleep(max(0.0, updated + 15 - time.monotonic()))
            begin = tolvane.mark(), view.mark()
            checks = pages.count("/waiting"), floor_pages.count("/waiting")
            time.sleep(max(0.0, updated + 15 + TICKS * 30 - time.monotonic()))
            end = tolvane.mark(), view.mark()
            checks = pages.count("/waiting") - checks[0], floor_pages.count("/waiting") - checks[1]
            self.record("tick", (tolvane.cpu(begin[0], end[0]) / max(checks[0], 1),
                                 view.cpu(begin[1], end[1]) / max(checks[1], 1), checks))
        finally:
            self.finish(tolvane, view)

    # The confirmed page at rest, woken by a click; kept for the animations and the latencies.

    def woken(self, name, size, scale=1, memory=False):
        pages = self.serve({"/update": (CONFIRMED, FIXTURE), "/confirmed": (CONFIRMED, FIXTURE)})
        tolvane = self.tolvane(name, pages, "/confirmed", scale)
        if not wait_for(lambda: pages.count("/update") > 0, 45):
            raise RuntimeError("%s: no update" % name)
        tolvane.show(TITLE)
        tolvane.fit(*size)  # before the confirmation, so that it rests at this size
        if not wait_for(lambda: pages.count("/confirmed") > 0, 40) or \
                not wait_for(lambda: tolvane.processes() == 1, 20):
            raise RuntimeError("%s: the confirmed page did not rest" % name)
        time.sleep(2)
        self.shoot("resting", tolvane)
        bare = None
        if memory:
            picture = os.path.join(self.work, name + ".ppm")
            tolvane.watch("grab", *(tolvane.page + (picture,)))
            bare = Program(self, name + "-bare", "floor_widgets",
                           ["--picture", picture, tolvane.page[1], pages.url("/update"), CONFIRMED,
                            pages.url("/confirmed")])
            self.programs.append(bare)
            bare.show(r"\(floor\)$")
            self.shoot("picture", bare)
        self.wake(tolvane)
        woke = time.monotonic()
        self.shoot("woken", tolvane)
        if memory:
            time.sleep(max(0.0, woke + AFTER_WAKE_S - time.monotonic()))
            self.record("memory", (Sample(tolvane.pid), Sample(bare.pid)))
            self.finish(bare)
        return tolvane

    def wake(self, tolvane):
        """A click on the resting picture, and the page loaded again and drawn; nothing if the page is there."""
        if tolvane.processes() > 1:
            return
        ready = tolvane.pages.count("/ready")
        tolvane.click(ASIDE)
        if not wait_for(lambda: tolvane.pages.count("/ready") > ready, 30):
            raise RuntimeError("%s: the click did not wake the page" % tolvane.name)
        time.sleep(1)

    # The animation shown for a minute: CPU and frames seen on each X server.

    def animation(self, row, tolvane, view):
        for program in tolvane, view:
            program.click(SWITCH)
        time.sleep(2)
        self.shoot(row, tolvane, view)
        begin = tolvane.mark(), view.mark()
        frames = {}
        threads = [threading.Thread(target=lambda p=p: frames.__setitem__(p, p.watch("frames", SHOWN_S)))
                   for p in (tolvane, view)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        end = tolvane.mark(), view.mark()
        for program in tolvane, view:
            program.click(SWITCH)
        seconds = end[0][0] - begin[0][0]
        self.record(row, tuple((p.cpu(b, e) / seconds * 100, int(frames[p].split()[0]) / float(SHOWN_S))
                               for p, b, e in ((tolvane, begin[0], end[0]), (view, begin[1], end[1]))))

    def resize(self, size, *programs):
        for program in programs:
            program.fit(*size)
            program.watch("quiet", 500, 5000)

    # Input to a changed frame, the two taken in turns.

    def latency(self, tolvane, view):
        found = {}
        for program in tolvane, view:
            program.watch("focus")
            program.click(FIELD)
            program.watch("quiet", 500, 5000)
        for kind, place, changed in (("key", FIELD, FIELD), ("click", BOX, BOX), ("wheel", LIST, LIST)):
            for i in range(SAMPLES):
                for program in (tolvane, view) if i % 2 == 0 else (view, tolvane):
                    what = kind if kind != "wheel" else ("wheeldown" if i % 2 == 0 else "wheelup")
                    ms = float(program.watch("latency", what, *(program.at(centre(place)) + program.part(changed))))
                    if ms >= 0:
                        found.setdefault((kind, program), []).append(ms)
        self.shoot("latency", tolvane, view)
        for kind in "key", "click", "wheel":
            sides = [found.get((kind, p), []) for p in (tolvane, view)]
            for program, side in zip((tolvane, view), sides):
                if len(side) < SAMPLES:
                    say("%s, %s: %d of %d inputs changed nothing within 3 s" % (program.name, kind,
                                                                               SAMPLES - len(side), SAMPLES))
            if all(sides):
                self.record(kind, tuple(statistics.median(s) for s in sides) + (sum(len(s) for s in sides),))

    def stop(self):
        for program in list(self.programs):
            program.stop()
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def together(jobs):
    """Runs each job on a thread of its own and waits for all; the first failure is raised."""
    failures = []
    results = [None] * len(jobs)

    def run(i, job):
        try:
            results[i] = job()
        except Exception as error:  # reported once all are done
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i, job)) for i, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return results


def spread(values, form, unit=""):
    """min–median–max of the runs, or the one value they all have."""
    values = sorted(values)
    if not values:
        return "—"
    texts = [form % v for v in (values[0], statistics.median(values), values[-1])]
    return (texts[0] if texts[0] == texts[2] else "–".join(texts)) + unit


def memory_text(samples):
    return "%s MB in %s (PSS %s MB)" % (spread([s.distinct or 0 for s in samples], "%.1f"),
                                        spread([s.processes for s in samples], "%d"),
                                        spread([s.pss for s in samples], "%.1f"))


def table(bench):
    """The issue's table: each side's figure over the runs, the ratio of each run, the goal."""
    r = bench.results
    rows = []

    def add(what, tolvane, view, ratios, goal, ok=None):
        if goal is None:
            aim, met = "—", "—"
        else:
            aim = ("≤ %.1f×" if ok is None else "one process, ≤ %.1f×") % goal
            met = "yes" if (statistics.median(ratios) <= goal if ok is None else ok) else "**no**"
        rows.append((what, tolvane, view, spread(ratios, "%.2f"), aim, met))

    ticks = r.get("tick", [])
    if ticks:
        counted = "/".join(str(n) for n in sorted(set(n for v in ticks for n in v[2])))
        add("CPU per check tick (%s ticks)" % counted, spread([v[0] * 1000 for v in ticks], "%.0f", " ms"),
            spread([v[1] * 1000 for v in ticks], "%.0f", " ms"), [v[0] / v[1] for v in ticks], 1.0)
    for key, what, goal in (("small", "CSS animation shown %d s, %dx%d" % ((SHOWN_S,) + SMALL), None),
                            ("large", "same at %dx%d" % LARGE, 1.1),
                            ("scaled", "same at %dx%d, QT_SCALE_FACTOR=2" % LARGE, 1.1)):
        found = r.get(key, [])
        if found:
            sides = ["%s at %s fps" % (spread([v[i][0] for v in found], "%.1f", " %"),
                                       spread([v[i][1] for v in found], "%.0f")) for i in (0, 1)]
            add(what, sides[0], sides[1], [v[0][0] / v[1][0] for v in found], goal)
    for key, what in (("key", "key → changed frame"), ("click", "click → change"), ("wheel", "scroll → change")):
        found = r.get(key, [])
        if found:
            add(what, spread([v[0] for v in found], "%.1f", " ms"), spread([v[1] for v in found], "%.1f", " ms"),
                [v[0] / v[1] for v in found], 1.1)
    found = r.get("memory", [])
    if found:
        ratios = [t.distinct / b.distinct if t.distinct else t.pss / b.pss for t, b in found]
        add("%d s after a click on the resting picture" % AFTER_WAKE_S, memory_text([t for t, _ in found]),
            "bare window, same picture: " + memory_text([b for _, b in found]), ratios, 1.2,
            statistics.median(ratios) <= 1.2 and all(t.processes == 1 for t, _ in found))
    print("| what | Tolvane | in-process view | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))
    print("\nmin–median–max of %d runs; a goal is met when the median ratio meets it. CPU: %s." % (
        bench.runs, "perf stat task-clock over the process tree" if bench.perf else
        "utime+stime of the tree's live processes (perf stat is not available)"))


def main(argv):
    runs = 3
    shots = None
    rows = []
    args = list(argv[1:])
    while args:
        arg = args.pop(0)
        if arg == "--runs":
            runs = int(args.pop(0))
        elif arg == "--shots":
            shots = os.path.abspath(args.pop(0))
            os.makedirs(shots, exist_ok=True)
        else:
            rows.append(arg)
    rows = rows or ["tick", "animation", "scaled", "latency", "memory"]
    unknown = set(rows) - {"tick", "animation", "scaled", "latency", "memory"}
    if unknown:
        sys.exit("unknown rows: %s\n%s" % (" ".join(sorted(unknown)), __doc__))
    bench = Bench(argv[0], runs, shots)
    try:
        jobs = []
        if "tick" in rows:
            jobs += [lambda k=k: bench.tick(k) for k in range(runs)]
        # The woken pages start a little after the checking ones, so that their loads do not come at the
        # same moments as the ticks measured.
        delay = 10 if "tick" in rows else 0
        pages = []
        if {"animation", "latency", "memory"} & set(rows):
            pages = [lambda k=k: (time.sleep(delay), bench.woken("page%d" % k, SMALL, memory="memory" in rows))[1]
                     for k in range(runs)]
        scaled = []
        if "scaled" in rows:
            scaled = [lambda: (time.sleep(delay), bench.woken("scaled", LARGE, scale=2))[1]]
        say("starting: %s, %d runs" % (" ".join(rows), runs))
        found = together(jobs + pages + scaled)[len(jobs):]
        woken, scaled = found[:len(pages)], found[len(pages):]
        for k, tolvane in enumerate(woken):
            if not {"animation", "latency"} & set(rows):
                break
            say("run %d: the animations and the latencies" % (k + 1))
            bench.wake(tolvane)
            view = bench.view("page%d-view" % k, bench.serve({"/page": ("", FIXTURE)}), "/page", SMALL)
            wait_for(lambda: view.pages.count("/ready") > 0, 30)
            time.sleep(1)
            view.find_page()
            if "animation" in rows:
                bench.animation("small", tolvane, view)
                bench.resize(LARGE, tolvane, view)
                bench.animation("large", tolvane, view)
                bench.resize(SMALL, tolvane, view)
            if "latency" in rows:
                bench.latency(tolvane, view)
            bench.finish(view, tolvane)
        for tolvane in scaled:
            for k in range(runs):
                say("run %d: the animation at scale 2" % (k + 1))
                bench.wake(tolvane)
                view = bench.view("scaled%d-view" % k, bench.serve({"/page": ("", FIXTURE)}), "/page", LARGE, 2)
                wait_for(lambda: view.pages.count("/ready") > 0, 30)
                time.sleep(1)
                view.find_page()
                bench.animation("scaled", tolvane, view)
                bench.finish(view)
    finally:
        bench.stop()
    table(bench)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
