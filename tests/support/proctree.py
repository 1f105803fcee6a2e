"""A program's process tree as /proc shows it: its processes and threads, memory, CPU time and context
switches. Distinct resident pages need root (the page frame numbers in /proc/PID/pagemap)."""
import os
import struct

PAGE = os.sysconf("SC_PAGE_SIZE")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def tree(pid):
    """The process and its descendants, alive now."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _read("/proc/%s/stat" % entry)
            try:
                children.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except (IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def threads(pids):
    return sum(len(os.listdir("/proc/%d/task" % p)) for p in pids if os.path.isdir("/proc/%d/task" % p))


def pss_mib(pids):
    return sum(int(line.split()[1]) for p in pids for line in _read("/proc/%d/smaps_rollup" % p).splitlines()
               if line.startswith("Pss:")) / 1024.0


def distinct_mib(pids):
    """The resident pages mapped by any of the processes, each counted once however many map it, in MiB;
    None without the right to read page frame numbers."""
    frames = set()
    for p in pids:
        ranges = []
        start = None
        for line in _read("/proc/%d/smaps" % p).splitlines():
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                begin, end = (int(v, 16) for v in head[0].split("-"))
                start = (begin, end)
            elif head and head[0] == "Rss:" and start and int(head[1]) > 0:
                ranges.append(start)
        try:
            with open("/proc/%d/pagemap" % p, "rb") as pagemap:
                for begin, end in ranges:
                    pagemap.seek(begin // PAGE * 8)
                    data = pagemap.read((end - begin) // PAGE * 8)
                    for entry in struct.unpack("%dQ" % (len(data) // 8), data):
                        if entry >> 63:
                            frames.add(entry & ((1 << 55) - 1))
        except OSError:
            continue
    if frames == {0} or not frames:
        return None
    return len(frames) * PAGE / (1024.0 * 1024.0)


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            fields = _read("/proc/%d/stat" % p).rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


def switches(pids):
    """Each live thread's context switches, voluntary and not, by thread id: each is a wake-up."""
    found = {}
    for p in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            found[int(t)] = sum(int(line.split()[1]) for line in _read("/proc/%d/task/%s/status" % (p, t)).splitlines()
                                if "ctxt_switches:" in line)
    return found


def wakeups(before, after):
    """The wake-ups between two samples of the same tree: of threads alive at the second, those since the
    first (all of them for threads begun since). Threads ended in between are not counted."""
    return sum(count - before.switches.get(tid, 0) for tid, count in after.switches.items())


class Sample:
    """The tree's figures at one moment."""

    def __init__(self, pid, memory=True):
        self.pids = tree(pid)
        self.processes = len(self.pids)
        self.threads = threads(self.pids)
        self.cpu = cpu_seconds(self.pids)
        self.switches = switches(self.pids)
        self.pss = pss_mib(self.pids) if memory else None
        self.distinct = distinct_mib(self.pids) if memory else None
