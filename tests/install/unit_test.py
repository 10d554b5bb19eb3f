#!/usr/bin/python3
"""The LarkspireVPN unit as systemd reads it.

lk_unit_text writes the unit with the code of the service's `install` verb. For installation
folders with spaces, specifier and variable signs and non-ASCII letters, `systemd-analyze verify`
accepts the unit of the real service program copied there, and `systemd-analyze security` scores
it "OK" (4.0 or less); a path systemd would refuse in a program's name gets no unit.

    unit_test.py LK_UNIT_TEXT SERVICE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

UNIT_TEXT, SERVICE = sys.argv[1:3]


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120)


class Unit(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lk-unit-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def unit_for(self, folder):
        exe = os.path.join(self.root, folder, "larkspire_vpn_service")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        shutil.copy(SERVICE, exe)
        written = run(UNIT_TEXT, exe)
        unit = os.path.join(self.root, "LarkspireVPN.service")
        with open(unit, "w", encoding="utf-8") as f:
            f.write(written.stdout)
        return written, unit

    def test_systemd_accepts_the_unit_for_every_path_it_can_start(self):
        for folder in ("Lark Spire", "a$b", "50%off", "é", "x;y"):
            with self.subTest(folder=folder):
                written, unit = self.unit_for(folder)
                self.assertEqual(written.returncode, 0, written.stderr)
                checked = run("systemd-analyze", "verify", unit)
                self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_the_unit_scores_ok(self):
        _, unit = self.unit_for("larkspire")
        security = run("systemd-analyze", "security", "--offline=yes", unit)
        m = re.search(r"exposure level for LarkspireVPN.service: ([0-9.]+) (\w+)", security.stdout)
        self.assertIsNotNone(m, security.stdout + security.stderr)
        self.assertLessEqual(float(m.group(1)), 4.0)
        self.assertEqual(m.group(2), "OK")

    def test_a_path_systemd_refuses_gets_no_unit(self):
        for folder in ('a"b', "a\\b", "a'b", "a\tb"):
            with self.subTest(folder=folder):
                written, _ = self.unit_for(folder)
                self.assertEqual(written.returncode, 1)
                self.assertEqual(written.stdout, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
