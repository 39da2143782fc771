#!/usr/bin/python3
"""The program as a desktop gets it: installed with `cmake --install` into a
temporary prefix, and packaged as a Debian package.

  desktop_install_test.py CMAKE BUILD SOURCE VERSION TESTS_PROGRAM GROUP

Groups (one ctest entry each):
  Files        the installed tree, its icons, desktop entry and metadata,
               and what desktop-file-validate and appstreamcli say of them
  Window       the window test (first frame, bridge, clean quit) run against
               the installed program, with the source tree and the build
               folder hidden from it (all but the test fakes)
  WindowClass  the installed program's window: its WM_CLASS is the desktop
               entry's StartupWMClass and its icon is the application's
  Package      the Debian package: its fields, its files, stripped
               binaries, and lintian
"""
import configparser
import gzip
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

CMAKE, BUILD, SOURCE, VERSION, TESTS_PROGRAM = sys.argv[1:6]
BUILD = Path(BUILD).resolve()
SOURCE = Path(SOURCE).resolve()
APP_ID = "com.corvex.workspace"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
BRAND_BLUE = 0xFF2563EB  # the mark's ground, as ARGB


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def install(prefix):
    done = run([CMAKE, "--install", str(BUILD), "--prefix", str(prefix)])
    if done.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")


def png_size(path):
    head = Path(path).read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def hidden_run_script(folder, program):
    """A program that starts `program` (same process, by exec) in a mount
    namespace where the source tree and the build folder are empty but for
    the test fakes (tests/fakes, which the window test puts on the login
    shell's PATH): whatever the installed program needs must come from its
    prefix."""
    keep = folder / "kept-fakes"
    keep.mkdir(exist_ok=True)
    fakes = SOURCE / "tests" / "fakes"
    q = lambda p: shlex.quote(str(p))
    steps = [f"mount --bind {q(fakes)} {q(keep)}", f"mount -t tmpfs -o mode=755 hidden {q(SOURCE)}"]
    if not BUILD.is_relative_to(SOURCE):
        steps.append(f"mount -t tmpfs -o mode=000 hidden {q(BUILD)}")
    steps += [f"mkdir -p {q(fakes)}", f"mount --move {q(keep)} {q(fakes)}", f"exec {q(program)} \"$@\""]
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    script = folder / "corvex-workspace-hidden"
    script.write_text(
        "#!/bin/sh\n"
        f"exec unshare {' '.join(user)} --mount --propagation private -- /bin/sh -ec {shlex.quote(chr(10).join(steps))} "
        "corvex-workspace \"$@\"\n")
    script.chmod(0o755)
    return script


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="corvex-install-"))
        cls.prefix = cls.work / "prefix"
        install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)


class Files(Installed):
    def test_the_prefix_holds_the_program_its_module_and_its_desktop_files(self):
        p = self.prefix
        self.assertTrue(os.access(p / "bin" / "corvex-workspace", os.X_OK))
        self.assertTrue((p / "lib" / "corvex-workspace" / "web-process" / "libcorvex-page-bytes.so").is_file())
        for size in ICON_SIZES:
            icon = p / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png"
            self.assertTrue(icon.is_file(), icon)
            self.assertEqual(png_size(icon), (size, size), icon)
        svg = p / "share" / "icons" / "hicolor" / "scalable" / "apps" / f"{APP_ID}.svg"
        self.assertEqual(ET.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")
        doc = p / "share" / "doc" / "corvex-workspace"
        self.assertTrue((doc / "copyright").read_text().startswith("Format: "))
        self.assertTrue(gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
                        .startswith(f"corvex-workspace ({VERSION}) "))
        # Nothing else: a stray install rule (a test tool, a header) shows here.
        kept = {str(f.relative_to(p)) for f in p.rglob("*") if f.is_file()}
        unexpected = [f for f in kept if not re.match(
            r"(bin/corvex-workspace|lib/corvex-workspace/web-process/libcorvex-page-bytes\.so|"
            r"share/(applications|metainfo|icons/hicolor/[^/]+/apps|doc/corvex-workspace)/[^/]+|"
            r"share/man/man1/corvex-workspace\.1\.gz)$", f)]
        self.assertEqual(unexpected, [])

    def test_the_desktop_entry_starts_the_program_with_its_icon_and_validates(self):
        path = self.prefix / "share" / "applications" / f"{APP_ID}.desktop"
        entry = desktop_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Corvex Code")
        self.assertEqual(entry["Exec"], "corvex-workspace")
        self.assertTrue((self.prefix / "bin" / entry["Exec"]).is_file())
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertIn("Development", entry["Categories"].split(";"))
        self.assertEqual(entry["StartupWMClass"], APP_ID)
        checked = run(["desktop-file-validate", str(path)])
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))

    def test_the_metadata_names_the_entry_release_and_licence_and_validates(self):
        path = self.prefix / "share" / "metainfo" / f"{APP_ID}.metainfo.xml"
        root = ET.parse(path).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("name"), "Corvex Code")
        self.assertTrue(root.findtext("summary"))
        self.assertTrue(root.find("description/p").text.strip())
        self.assertEqual(root.findtext("project_license"), "LicenseRef-proprietary")
        launchable = root.find("launchable")
        self.assertEqual(launchable.get("type"), "desktop-id")
        self.assertTrue((self.prefix / "share" / "applications" / launchable.text).is_file())
        self.assertEqual([r.get("version") for r in root.findall("releases/release")], [VERSION])
        checked = run(["appstreamcli", "validate", "--no-net", "--no-color", str(path)])
        said = checked.stdout + checked.stderr
        self.assertEqual(checked.returncode, 0, said)
        self.assertEqual(re.findall(r"^[EW]: .*$", said, re.M), [], said)


class Window(Installed):
    def test_the_installed_program_passes_the_window_test_without_the_source_or_build_folder(self):
        program = hidden_run_script(self.work, self.prefix / "bin" / "corvex-workspace")
        env = dict(os.environ, CORVEX_TEST_APP_BINARY=str(program))
        done = run([TESTS_PROGRAM, "--gtest_filter=WindowEndToEnd.TheWindowComesUpTalksThroughTheBridgeAndQuitsCleanly"],
                   timeout=240, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("[  PASSED  ] 1 test", done.stdout, done.stdout)


def group_members(pgid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            found.append(int(entry))
    return found


def wait_for(what, look, limit):
    deadline = time.monotonic() + limit
    while True:
        value = look()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not so within {limit} s")
        time.sleep(0.1)


class WindowClass(Installed):
    def setUp(self):
        self.started = []  # (process, its group)
        self.run_root = self.work / "run"
        for d in ("home", "data", "config", "cache", "runtime"):
            (self.run_root / d).mkdir(parents=True, mode=0o700)
        plain = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        xvfb = self.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], plain)
        self.display = ":" + xvfb.stdout.readline().strip()
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], plain)
        self.bus = bus.stdout.readline().strip()

    def tearDown(self):
        for process, group in reversed(self.started):
            for pid in group_members(group):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait(timeout=10)
            if process.stdout:
                process.stdout.close()

    def start(self, args, env, stderr=subprocess.DEVNULL):
        process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=stderr,
                                   text=True, start_new_session=True)
        self.started.append((process, process.pid))
        return process

    def x(self, *args):
        done = run(list(args), timeout=20, env=dict(os.environ, DISPLAY=self.display))
        return done.stdout

    def test_the_window_carries_the_entry_s_class_and_the_application_icon(self):
        entry = desktop_entry(self.prefix / "share" / "applications" / f"{APP_ID}.desktop")
        r = self.run_root
        env = {
            "PATH": "/usr/bin:/bin", "HOME": str(r / "home"), "XDG_DATA_HOME": str(r / "data"),
            "XDG_CONFIG_HOME": str(r / "config"), "XDG_CACHE_HOME": str(r / "cache"),
            "XDG_RUNTIME_DIR": str(r / "runtime"), "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "ASAN_OPTIONS": "detect_leaks=0",
        }
        if os.environ.get("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"):
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        said = self.work / "app-stderr.txt"
        with said.open("w") as log:
            app = self.start([str(hidden_run_script(self.work, self.prefix / "bin" / "corvex-workspace"))], env, log)

        def shown():
            # A program that ended will never show its window: say what it said.
            if app.poll() is not None:
                raise AssertionError(f"the program ended ({app.returncode}) before its window showed:\n{said.read_text()}")
            return self.x("xdotool", "search", "--onlyvisible", "--name", "^Corvex Code$").split()
        try:
            window = wait_for("the window titled Corvex Code", shown, 60)[0]
        except AssertionError as e:
            windows = self.x("xdotool", "search", "--name", ".")
            names = [self.x("xdotool", "getwindowname", w).strip() for w in windows.split()[:20]]
            raise AssertionError(f"{e}\nwindows: {names}\nthe program said:\n{said.read_text()[-4000:]}") from None
        wm_class = self.x("xprop", "-id", window, "WM_CLASS")
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [entry["StartupWMClass"]] * 2, wm_class)

        # The window's icon is the application's, from the installed theme
        # files: mostly the mark's blue, not a theme's generic icon.
        raw = self.x("xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        numbers = [int(n) for n in re.findall(r"\d+", raw.partition("=")[2])]
        self.assertTrue(numbers, f"the window has no icon: {raw[:200]}")
        sizes, at = [], 0
        while at + 2 <= len(numbers):
            w, h = numbers[at], numbers[at + 1]
            pixels = numbers[at + 2: at + 2 + w * h]
            sizes.append(w)
            self.assertEqual((w, h), (w, w))
            self.assertGreater(sum(p == BRAND_BLUE for p in pixels), 0.4 * w * h, f"the {w} px icon is not the mark")
            at += 2 + w * h
        self.assertTrue(set(sizes) <= set(ICON_SIZES), sizes)

        # A desktop's session end asks the program to quit: it ends in order
        # and takes everything it started with it.
        os.kill(app.pid, signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0)
        wait_for("the end of every process the program started", lambda: not group_members(app.pid), 20)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="corvex-package-"))
        began = time.monotonic()
        made = run([str(Path(CMAKE).with_name("cpack")), "--config", str(BUILD / "CPackConfig.cmake"), "-G", "DEB", "-B", str(cls.work)], timeout=300)
        print(f"the package took {time.monotonic() - began:.1f} s to make", file=sys.stderr)
        if made.returncode != 0:
            raise AssertionError(f"cpack failed:\n{made.stdout}{made.stderr}")
        debs = list(cls.work.glob("corvex-workspace_*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "--field", str(self.deb), name]).stdout.strip()

    def test_its_fields_name_the_package_the_project_and_the_libraries_it_links(self):
        self.assertEqual(self.deb.name, f"corvex-workspace_{VERSION}_amd64.deb")
        self.assertEqual(self.field("Package"), "corvex-workspace")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Maintainer"), "Corvex Code <support@corvex.dev>")
        # From dpkg-shlibdeps: each library package with the version its symbols need.
        depends = {d.split(" ")[0]: d for d in (x.strip() for x in self.field("Depends").split(","))}
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libssl3"):
            self.assertIn(library, depends, self.field("Depends"))
        self.assertRegex(depends["libgtk-3-0"], r"^libgtk-3-0 \(>= [0-9.]+\)$")
        # The programs it runs: git for most of what it does, the desktop's
        # opener and the SSH client for the parts that need them.
        self.assertIn("git", depends, self.field("Depends"))
        recommends = {r.strip().split(" ")[0] for r in self.field("Recommends").split(",")}
        self.assertEqual(recommends, {"xdg-utils", "openssh-client"})

    def test_it_holds_the_installed_files_stripped_and_nothing_of_the_build(self):
        listing = run(["dpkg-deb", "--contents", str(self.deb)]).stdout.splitlines()
        files = {line.split()[-1].lstrip(".") for line in listing if line.startswith("-")}
        self.assertTrue(all(line.split()[1] == "root/root" for line in listing), listing)
        expected = {"/usr/bin/corvex-workspace", "/usr/lib/corvex-workspace/web-process/libcorvex-page-bytes.so",
                    f"/usr/share/applications/{APP_ID}.desktop", f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
                    f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                    "/usr/share/doc/corvex-workspace/copyright", "/usr/share/doc/corvex-workspace/changelog.gz",
                    "/usr/share/man/man1/corvex-workspace.1.gz"}
        expected |= {f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES}
        self.assertEqual(files, expected)
        out = self.work / "x"
        extracted = run(["dpkg-deb", "-x", str(self.deb), str(out)])
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        for binary in ("usr/bin/corvex-workspace", "usr/lib/corvex-workspace/web-process/libcorvex-page-bytes.so"):
            sections = run(["readelf", "-S", "-W", str(out / binary)]).stdout
            self.assertIn(".text", sections)
            self.assertNotRegex(sections, r"\.(symtab|debug_)", f"{binary} is not stripped")
            self.assertNotIn(str(BUILD).encode(), (out / binary).read_bytes(), f"{binary} names the build folder")
        for size in ICON_SIZES:
            self.assertEqual(png_size(out / f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"), (size, size))

    def test_lintian_finds_no_error(self):
        checked = run(["lintian", "--tag-display-limit", "0", str(self.deb)], timeout=300)
        said = checked.stdout + checked.stderr
        self.assertEqual(re.findall(r"^E: .*$", said, re.M), [], said)
        self.assertEqual(checked.returncode, 0, said)


if __name__ == "__main__":
    group = sys.argv[6]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
