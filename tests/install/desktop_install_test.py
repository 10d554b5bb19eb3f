#!/usr/bin/python3
"""The installed tree as the desktop and an administrator meet it.

tools/stage-install lays the whole installation out in a temp prefix; the desktop entry, the icon
theme's files and the AppStream metainfo must stand under its share/ folder where the desktop
looks, pass the desktop's own validators, and name the installed app; GLib (what GNOME's menus
use) must find the entry there. The installed programs answer --help and --version with the
build's one version number, without a display.

    desktop_install_test.py STAGE_INSTALL BUILD VERSION DESKTOP_ID
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

STAGE, BUILD, VERSION, DESKTOP_ID = sys.argv[1:5]
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def run(*argv, env=None):
    return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=60)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def entry_values(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def without_display():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    return env


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lk-install-")
        # A prefix with a space: the entry must still name the program as one argument.
        cls.prefix = os.path.join(cls.root, "Lark Spire")
        staged = run(STAGE, BUILD, cls.prefix)
        if staged.returncode != 0:
            raise RuntimeError("stage-install failed: " + staged.stderr)
        cls.share = os.path.join(cls.prefix, "share")
        cls.entry = os.path.join(cls.share, "applications", DESKTOP_ID + ".desktop")
        cls.metainfo = os.path.join(cls.share, "metainfo", DESKTOP_ID + ".metainfo.xml")
        cls.app = os.path.join(cls.prefix, "larkspire_desktop")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_desktop_entry_validates_and_names_the_installed_app(self):
        checked = run("desktop-file-validate", self.entry)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotIn("error:", checked.stdout)
        self.assertNotIn("warning:", checked.stdout)
        values = entry_values(self.entry)
        self.assertEqual(values["Type"], "Application")
        self.assertEqual(values["Categories"], "Network;")
        self.assertEqual(values["Icon"], DESKTOP_ID)
        self.assertEqual(values["TryExec"], self.app)
        self.assertEqual(values["Exec"], '"' + self.app + '"')

    def test_the_desktop_finds_the_entry_under_the_prefix(self):
        # GLib hides an entry whose TryExec is missing; it finds this one and reads its program.
        script = (
            "import sys, gi\n"
            "gi.require_version('Gio', '2.0')\n"
            "from gi.repository import Gio\n"
            "info = Gio.DesktopAppInfo.new(sys.argv[1])\n"
            "print(info.get_filename() if info else '')\n"
            "print(info.get_commandline() if info else '')\n"
            "print(info.get_icon().to_string() if info else '')\n"
        )
        env = dict(os.environ, XDG_DATA_DIRS=self.share, XDG_DATA_HOME=os.path.join(self.root, "home-data"))
        found = run("/usr/bin/python3", "-c", script, DESKTOP_ID + ".desktop", env=env)
        self.assertEqual(found.returncode, 0, found.stderr)
        filename, commandline, icon = found.stdout.splitlines()
        self.assertEqual(filename, self.entry)
        self.assertEqual(commandline, '"' + self.app + '"')
        self.assertEqual(icon, DESKTOP_ID)

    def test_the_icon_stands_in_the_hicolor_theme_at_every_size(self):
        apps = os.path.join(self.share, "icons", "hicolor", "{}", "apps", DESKTOP_ID)
        self.assertTrue(os.path.isfile(apps.format("scalable") + ".svg"))
        for size in ICON_SIZES:
            with self.subTest(size=size):
                self.assertEqual(png_size(apps.format("%dx%d" % (size, size)) + ".png"), (size, size))

    def test_the_metainfo_validates_and_launches_the_entry(self):
        checked = run("appstreamcli", "validate", "--no-net", self.metainfo)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tree = run("appstreamcli", "validate-tree", "--no-net", self.prefix)
        self.assertEqual(tree.returncode, 0, tree.stdout + tree.stderr)
        with open(self.metainfo, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % DESKTOP_ID, text)
        self.assertIn('<release version="%s"' % VERSION, text)

    def test_the_programs_answer_help_and_version_without_a_display(self):
        for program in ("larkspire_desktop", "larkspire_vpn_service"):
            path = os.path.join(self.prefix, program)
            with self.subTest(program=program):
                version = run(path, "--version", env=without_display())
                self.assertEqual((version.returncode, version.stdout, version.stderr),
                                 (0, "%s %s\n" % (program, VERSION), ""))
                helped = run(path, "--help", env=without_display())
                self.assertEqual(helped.returncode, 0, helped.stderr)
                self.assertTrue(helped.stdout.startswith("Usage: %s [" % program), helped.stdout)
                self.assertEqual(helped.stderr, "")

    def test_the_programs_folder_keeps_its_manifest(self):
        with open(os.path.join(self.prefix, "manifest.sha256"), encoding="utf-8") as f:
            names = sorted(line.split()[1] for line in f if line.strip())
        self.assertEqual(names, ["larkspire_desktop", "larkspire_desktop_core", "larkspire_vpn_service",
                                 "liblktun.so"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
