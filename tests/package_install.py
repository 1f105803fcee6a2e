#!/usr/bin/env python3
"""The Debian package as debian/rules makes it, from the build folder: dpkg-buildpackage -b runs dh's
install and packaging steps over the existing build (its build steps marked as done), so the package's own
rules are tried without building the program a second time. The .changes is checked with lintian, the
package unpacked into a throwaway root with dpkg -x, and the installed program started there offscreen
until its first update has loaded the update page through its page host. A configure without a preset is
checked to install to the same places.

    package_install.py <build folder> <source folder>
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pageserver import PageServer  # noqa: E402
from programtest import Checks, program_env, stop, wait_for, write_settings  # noqa: E402

check = Checks()
AUTOSTART = "etc/xdg/autostart/com.kelpmoor.Tolvane.desktop"
METAINFO = "usr/share/metainfo/com.kelpmoor.Tolvane.metainfo.xml"
# What dh leaves in debian/ after a build in the source folder; the copy starts without it.
DH_LEFTOVERS = shutil.ignore_patterns("gtolvane", "gtolvane-dbgsym", ".debhelper", "tmp", "files", "*.substvars",
                                      "*.debhelper.log", "debhelper-build-stamp")


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def make_package(build, source, work):
    """dpkg-buildpackage -b over the build folder; its output, and the .changes it made (or None)."""
    tree = os.path.join(work, "gtolvane")
    shutil.copytree(os.path.join(source, "debian"), os.path.join(tree, "debian"), ignore=DH_LEFTOVERS)
    triplet = run("dpkg-architecture", "-qDEB_HOST_GNU_TYPE").stdout.strip()
    os.symlink(os.path.abspath(build), os.path.join(tree, "obj-" + triplet))
    # dh skips the configure, build and test steps of a package named in this stamp.
    with open(os.path.join(tree, "debian", "debhelper-build-stamp"), "w") as stamp:
        stamp.write("gtolvane\n")
    made = run("dpkg-buildpackage", "-us", "-uc", "-b", "-nc", cwd=tree, timeout=600)
    changes = glob.glob(os.path.join(work, "gtolvane_*.changes"))
    return made.stdout + made.stderr, changes[0] if made.returncode == 0 and changes else None


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def check_relations(deb):
    depends = [item.strip() for item in field(deb, "Depends").split(",")]
    recommends = [item.strip() for item in field(deb, "Recommends").split(",")]
    names = {alternative.split()[0] for item in depends for alternative in item.split("|")}
    for library in ("libqt6webenginewidgets6", "libqt6widgets6", "libc6"):
        check("depends on %s (from the libraries it links)" % library, library in names, repr(depends))
    check("depends on a Japanese gothic font, a real package first", any(
        item.startswith("fonts-ipafont-gothic | fonts-japanese-gothic") for item in depends), repr(depends))
    for package in ("qt6-translations-l10n", "qt6-wayland"):
        check("recommends %s and does not depend on it" % package, package in recommends and package not in names,
              "Depends %r, Recommends %r" % (depends, recommends))


def check_lintian(changes):
    args = ["lintian", "--tag-display-limit", "0", "--pedantic"] + (["--allow-root"] if os.geteuid() == 0 else [])
    lint = run(*args, changes, timeout=300)
    problems = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")]
    check("lintian on the .changes reports no error and no warning", lint.returncode in (0, 1) and not problems and
          "gtolvane" not in lint.stderr, "\n".join(problems) + lint.stderr[-2000:])
    # Pedantic tags are not failures; they are shown so that a new one is seen.
    for line in lint.stdout.splitlines():
        print("lintian: " + line)


def check_versions(source, root, version):
    """The changelog's version is the program's, the metainfo's newest release and the manual pages'."""
    metainfo = open(os.path.join(root, METAINFO), encoding="utf-8").read()
    release = re.search(r'<release version="([^"]+)"', metainfo)
    check("the metainfo's newest release is the changelog's version", release and release.group(1) == version,
          repr(release and release.group(1)))
    for page in ("usr/share/man/man1/gTolvane.1.gz", "usr/share/man/ja/man1/gTolvane.1.gz"):
        with gzip.open(os.path.join(root, page), "rt", encoding="utf-8") as f:
            head = f.readline()
        check("%s is of Tolvane %s" % (page, version), ('"Tolvane %s"' % version) in head, head)
    licence = open(os.path.join(source, "LICENSE"), encoding="utf-8").readline().strip()
    copyright_text = open(os.path.join(root, "usr/share/doc/gtolvane/copyright"), encoding="utf-8").read()
    whole = re.search(r"^Files: \*\n(?:\S.*\n)*?License: (\S+)", copyright_text, re.M)
    check("LICENSE, the copyright file and the metainfo name one licence",
          licence == "MIT License" and whole and whole.group(1) == "Expat" and
          "<project_license>MIT</project_license>" in metainfo, "%r %r" % (licence, whole and whole.group(1)))


def japanese_locale(work):
    """A ja_JP.UTF-8 locale: the system's, or one made in work (from the locales package's sources)."""
    if "ja_JP.utf8" in run("locale", "-a").stdout.split():
        return {}
    os.makedirs(os.path.join(work, "locale"), exist_ok=True)
    made = run("localedef", "-i", "ja_JP", "-f", "UTF-8", os.path.join(work, "locale", "ja_JP.UTF-8"), timeout=120)
    if not check("localedef makes a ja_JP.UTF-8 locale (from the locales package)", made.returncode == 0,
                 made.stdout + made.stderr[-500:]):
        return None
    return {"LOCPATH": os.path.join(work, "locale")}


def check_manual_pages(root, work):
    """Both pages format without a warning from troff, the Japanese one in a Japanese locale."""
    pages = {"C.UTF-8": "usr/share/man/man1/gTolvane.1.gz", "ja_JP.UTF-8": "usr/share/man/ja/man1/gTolvane.1.gz"}
    for language, page in pages.items():
        extra = japanese_locale(work) if language.startswith("ja") else {}
        if extra is None:
            continue
        env = dict(os.environ, LANG=language, LC_ALL=language, MANROFFSEQ="", MANWIDTH="80", **extra)
        shown = run("man", "--warnings", "-l", os.path.join(root, page), env=env, timeout=60)
        check("man --warnings -l %s in %s: no warning" % (page, language),
              shown.returncode == 0 and not shown.stderr.strip() and "Tolvane" in shown.stdout,
              "exit %d: %s" % (shown.returncode, shown.stderr[-1500:]))


def check_build_depends(source):
    """A fresh machine's scripts/deps.sh test installs everything debian/control builds with."""
    control = open(os.path.join(source, "debian", "control"), encoding="utf-8").read()
    field_text = re.search(r"^Build-Depends:(.*?)^\S", control, re.M | re.S).group(1)
    wanted = {re.sub(r"-compat$", "", item.split()[0]) for item in field_text.split(",") if item.strip()}
    listed = set(run("sh", os.path.join(source, "scripts", "deps.sh"), "--list", "test").stdout.split())
    check("scripts/deps.sh test installs every Build-Depends", wanted <= listed, repr(sorted(wanted - listed)))


def started_program(root, work):
    """Starts the installed program offscreen and waits for its first update to reach the page server."""
    server = PageServer({"/update": "good", "/check": "good"})
    base = server.base
    write_settings(work, URL=base + "/update", CheckTitle="good", CheckURL=base + "/check")
    env = program_env(work, QT_QPA_PLATFORM="offscreen")
    log = open(os.path.join(work, "program.log"), "w+")
    program = subprocess.Popen([os.path.join(root, "usr", "bin", "gTolvane")], env=env, stdout=log, stderr=log)
    try:
        # The first tick comes 30 seconds after the start.
        wait_for(lambda: "/update" in server.requests or program.poll() is not None, 60)
        check("the installed program keeps running", program.poll() is None, "exit %r" % program.poll())
        log.seek(0)
        check("its first update loads the page through the installed page host", "/update" in server.requests,
              log.read()[-2000:])
    finally:
        stop(program)
        server.stop()


def outside_a_session(root, work):
    """Started from cron or a text console: no display and no XDG_RUNTIME_DIR. The program says so in one
    line on standard error, Qt adds nothing to it, and SIGTERM ends it cleanly."""
    home = os.path.join(work, "outside")
    os.makedirs(home)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "TMPDIR": home}  # where Qt puts the runtime folder it falls back to
    errors = open(os.path.join(home, "stderr"), "w+")
    program = subprocess.Popen([os.path.join(root, "usr", "bin", "gTolvane")], env=env, stdout=subprocess.DEVNULL,
                               stderr=errors)
    try:
        # The line comes before the window is made; a Qt note would follow while the application starts.
        wait_for(lambda: os.path.getsize(errors.name) > 0 or program.poll() is not None, 20)
        wait_for(lambda: program.poll() is not None, 3)
        running = program.poll() is None
    finally:
        stop(program)
    errors.seek(0)
    lines = errors.read().splitlines()
    check("without a display or XDG_RUNTIME_DIR: one line on standard error, and SIGTERM ends it with 0",
          running and program.returncode == 0 and len(lines) == 1 and "offscreen" in lines[0],
          "running %r, exit %r: %r" % (running, program.returncode, lines))


def plain_configure(source, work):
    """Configured without a preset or a prefix, a build installs to the package's places."""
    build = os.path.join(work, "plain")
    configured = run("cmake", "-S", source, "-B", build, timeout=240)
    if not check("cmake -S . -B <folder> configures", configured.returncode == 0, configured.stderr[-2000:]):
        return
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    check("its install prefix is /usr", "CMAKE_INSTALL_PREFIX:PATH=/usr\n" in cache)
    script = open(os.path.join(build, "cmake_install.cmake")).read()
    check("it installs the start-at-login entry under /etc, nothing under /usr/local",
          '"/etc/xdg/autostart"' in script and "/usr/local" not in script)


def main(build, source):
    work = tempfile.mkdtemp(prefix="tolvane-package-")
    try:
        output, changes = make_package(build, source, work)
        version = run("dpkg-parsechangelog", "-l", os.path.join(source, "debian", "changelog"),
                      "-S", "Version").stdout.strip()
        arch = run("dpkg", "--print-architecture").stdout.strip()
        deb = os.path.join(work, "gtolvane_%s_%s.deb" % (version, arch))
        made = [os.path.join(work, "gtolvane_%s_%s.%s" % (version, arch, kind)) for kind in ("buildinfo", "changes")]
        if not check("dpkg-buildpackage -b makes gtolvane_%s_%s.deb, .buildinfo and .changes" % (version, arch),
                     changes and all(os.path.exists(path) for path in [deb] + made), output[-3000:]):
            return check.summary()
        check_relations(deb)
        check_lintian(changes)
        conffiles = run("dpkg-deb", "-I", deb, "conffiles").stdout.split()
        check("everything under /etc is a conffile", conffiles == ["/" + AUTOSTART], repr(conffiles))
        check_build_depends(source)

        root = os.path.join(work, "root")
        check("dpkg -x unpacks it", run("dpkg", "-x", deb, root).returncode == 0)
        installed = ["usr/bin/gTolvane", "usr/share/applications/com.kelpmoor.Tolvane.desktop", METAINFO, AUTOSTART,
                     "usr/share/icons/hicolor/scalable/apps/com.kelpmoor.Tolvane.svg"]
        installed += ["usr/share/icons/hicolor/%dx%d/apps/com.kelpmoor.Tolvane.png" % (s, s) for s in (16, 32, 48)]
        host = os.path.join(root, "usr/libexec/gtolvane/tolvane-page-host")
        check("the page host is installed as a private helper", os.access(host, os.X_OK))
        engines = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files if "webengine" in f.lower()]
        check("no web-engine library of ours is installed", not engines, repr(engines))
        linked = run("ldd", os.path.join(root, "usr/bin/gTolvane")).stdout
        check("the window links no web engine", "libQt6WebEngine" not in linked and "libQt6Widgets" in linked, linked)
        linked = run("ldd", host).stdout
        check("the page host links the web engine", "libQt6WebEngineWidgets" in linked, linked)
        installed += ["usr/share/doc/gtolvane/copyright", "usr/share/doc/gtolvane/changelog.gz",
                      "usr/share/man/man1/gTolvane.1.gz", "usr/share/man/ja/man1/gTolvane.1.gz"]
        missing = [path for path in installed if not os.path.exists(os.path.join(root, path))]
        if not check("installs the program, entries, metainfo, icons, documents and manual pages", not missing,
                     "missing %r" % missing):
            return check.summary()
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        shown = run(os.path.join(root, "usr/bin/gTolvane"), "--version", env=env, timeout=20)
        check("--version answers without a display, with the changelog's version",
              shown.returncode == 0 and shown.stdout == "Tolvane %s\n" % version,
              "exit %d: %r %r" % (shown.returncode, shown.stdout, shown.stderr[-500:]))
        refused = run(os.path.join(root, "usr/bin/gTolvane"), "--no-such-option", env=env, timeout=20)
        check("an unknown option is refused with exit code 2", refused.returncode == 2 and
              len(refused.stderr.splitlines()) == 1, "exit %d: %r" % (refused.returncode, refused.stderr[-500:]))
        check_versions(source, root, version)
        check_manual_pages(root, work)

        for entry in ("usr/share/applications/com.kelpmoor.Tolvane.desktop", AUTOSTART):
            result = run("desktop-file-validate", os.path.join(root, entry))
            check("desktop-file-validate " + entry, result.returncode == 0 and not result.stdout.strip(),
                  result.stdout + result.stderr)
        result = run("appstreamcli", "validate", "--no-net", os.path.join(root, METAINFO))
        check("appstreamcli validate --no-net", result.returncode == 0, result.stdout + result.stderr)
        autostart = open(os.path.join(root, AUTOSTART)).read().splitlines()
        check("the start-at-login entry is off until the user turns it on",
              "Hidden=true" in autostart and "X-GNOME-Autostart-enabled=false" in autostart, repr(autostart))
        # A user's copy of it outlives the package; the session then leaves it alone.
        check("the start-at-login entry names its program in TryExec", "TryExec=gTolvane" in autostart,
              repr(autostart))

        outside_a_session(root, work)
        started_program(root, work)
        plain_configure(source, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
