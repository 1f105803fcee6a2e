#!/usr/bin/env python3
"""The Debian package as a user gets it: built with cpack from the build folder, checked with lintian,
unpacked into a throwaway root with dpkg -x, and the installed program started there offscreen until its
first update has loaded the update page through its page host. A configure without a preset is
checked to install to the same places.

    package_install.py <build folder> <source folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from pageserver import PageServer  # noqa: E402
from programtest import Checks, program_env, stop, wait_for, write_settings  # noqa: E402

check = Checks()


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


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
    check("cpack can package it", os.path.exists(os.path.join(build, "CPackConfig.cmake")))


def main(build, source):
    work = tempfile.mkdtemp(prefix="tolvane-package-")
    try:
        out = os.path.join(work, "out")
        made = run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        deb = os.path.join(out, "gtolvane_1.00_%s.deb" % arch)
        if not check("cpack makes gtolvane_1.00_%s.deb" % arch, os.path.exists(deb), made.stdout + made.stderr):
            return 1
        depends = run("dpkg-deb", "-f", deb, "Depends").stdout
        for library in ("libqt6webenginewidgets6", "libqt6widgets6", "libc6"):
            check("depends on %s (from the libraries it links)" % library, library in depends, depends)
        for package in ("fonts-noto-cjk | fonts-ipafont-gothic", "qt6-translations-l10n", "qt6-wayland"):
            check("depends on %s" % package, package in depends, depends)
        lint = run("lintian", "--tag-display-limit", "0", deb)
        problems = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")]
        check("lintian reports no error and no warning", lint.returncode in (0, 1) and not problems and
              "gtolvane" not in lint.stderr, "\n".join(problems) + lint.stderr[-2000:])
        conffiles = run("dpkg-deb", "-I", deb, "conffiles").stdout.split()
        check("everything under /etc is a conffile", conffiles == ["/etc/xdg/autostart/com.kelpmoor.Tolvane.desktop"],
              repr(conffiles))

        root = os.path.join(work, "root")
        check("dpkg -x unpacks it", run("dpkg", "-x", deb, root).returncode == 0)
        installed = ["usr/bin/gTolvane", "usr/share/applications/com.kelpmoor.Tolvane.desktop",
                     "usr/share/metainfo/com.kelpmoor.Tolvane.metainfo.xml",
                     "etc/xdg/autostart/com.kelpmoor.Tolvane.desktop",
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
        version = run(os.path.join(root, "usr/bin/gTolvane"), "--version", env=env, timeout=20)
        check("--version answers without a display", version.returncode == 0 and version.stdout == "Tolvane 1.00\n",
              "exit %d: %r %r" % (version.returncode, version.stdout, version.stderr[-500:]))
        refused = run(os.path.join(root, "usr/bin/gTolvane"), "--no-such-option", env=env, timeout=20)
        check("an unknown option is refused with exit code 2", refused.returncode == 2 and
              len(refused.stderr.splitlines()) == 1, "exit %d: %r" % (refused.returncode, refused.stderr[-500:]))

        for entry in ("usr/share/applications/com.kelpmoor.Tolvane.desktop",
                      "etc/xdg/autostart/com.kelpmoor.Tolvane.desktop"):
            result = run("desktop-file-validate", os.path.join(root, entry))
            check("desktop-file-validate " + entry, result.returncode == 0 and not result.stdout.strip(),
                  result.stdout + result.stderr)
        result = run("appstreamcli", "validate", "--no-net",
                     os.path.join(root, "usr/share/metainfo/com.kelpmoor.Tolvane.metainfo.xml"))
        check("appstreamcli validate --no-net", result.returncode == 0, result.stdout + result.stderr)
        autostart_entry = os.path.join(root, "etc/xdg/autostart/com.kelpmoor.Tolvane.desktop")
        autostart = open(autostart_entry).read().splitlines() if os.path.exists(autostart_entry) else []
        check("the start-at-login entry is off until the user turns it on",
              "Hidden=true" in autostart and "X-GNOME-Autostart-enabled=false" in autostart, repr(autostart))

        started_program(root, work)
        plain_configure(source, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
