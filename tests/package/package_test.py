#!/usr/bin/python3
"""The Debian package as a packager, an administrator and a user meet it.

tools/package builds larkspire_<version>_amd64.deb from the checkout (LARKSPIRE_PACKAGE names one
already built instead). Its files: the programs' folder with the manifest of the bytes shipped, the
commands, the unit, the desktop's files, manual pages and the copyright; lintian finds no error and
no warning, hardening-check passes on every program and library, and systemd accepts the unit and
scores it "OK". Then `apt install ./larkspire_*.deb` in a fresh Debian 12 root (debootstrap, kept in
CACHE): the maintainer scripts enable and start the service (a stand-in systemctl records what
they ask), the app's entry is in the menu, and the service, run by the supervisor under the unit's
settings in the lab, connects through a real WireGuard server and carries traffic. An upgrade
restarts the service, a removal stops it, a purge removes its data and says so.

    package_test.py SOURCE BUILD VERSION CACHE
"""
import configparser
import glob
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD, VERSION, CACHE = sys.argv[1:5]
PROGRAMS = "usr/lib/larkspire"
UNIT = "lib/systemd/system/LarkspireVPN.service"
DESKTOP_ID = "app.larkspire.Desktop"


def run(*argv, timeout=600, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def must(*argv, timeout=600, **kw):
    r = run(*argv, timeout=timeout, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(argv), r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
    return r


def unit_settings(path):
    """The unit's [Service] settings, each key with its list of values."""
    settings = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key), []).append(value)
    return settings


def setUpModule():
    global WORK, DEB, TREE
    WORK = tempfile.mkdtemp(prefix="lk-package-")
    DEB = os.environ.get("LARKSPIRE_PACKAGE")
    if not DEB:
        built = must(os.path.join(SOURCE, "tools", "package"), os.path.join(BUILD, "package"), timeout=3600)
        DEB = built.stdout.strip().splitlines()[-1]
    TREE = os.path.join(WORK, "tree")
    must("dpkg-deb", "-x", DEB, TREE)
    must("dpkg-deb", "-e", DEB, os.path.join(TREE, "DEBIAN"))


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class Package(unittest.TestCase):
    def path(self, rel):
        return os.path.join(TREE, rel)

    def test_the_file_is_named_by_version_and_architecture(self):
        self.assertEqual(os.path.basename(DEB), "larkspire_%s_amd64.deb" % VERSION)

    def test_the_programs_folder_holds_what_the_service_verifies(self):
        modes = {"larkspire_vpn_service": 0o755, "larkspire_desktop_core": 0o755, "larkspire_desktop": 0o755,
                 "liblktun.so": 0o644, "manifest.sha256": 0o644}
        for name, mode in modes.items():
            with self.subTest(name=name):
                st = os.lstat(self.path(os.path.join(PROGRAMS, name)))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        self.assertTrue(os.path.isfile(self.path(PROGRAMS + "/assets/images/app_icon.png")))

    def test_the_manifest_holds_the_hash_of_every_shipped_program(self):
        with open(self.path(PROGRAMS + "/manifest.sha256"), encoding="utf-8") as f:
            lines = [line.split() for line in f if line.strip()]
        self.assertEqual(sorted(name for _, name in lines),
                         ["larkspire_desktop", "larkspire_desktop_core", "larkspire_vpn_service", "liblktun.so"])
        for digest, name in lines:
            with open(self.path(os.path.join(PROGRAMS, name)), "rb") as f:
                self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest(), name)

    def test_the_commands_manuals_desktop_files_and_copyright_stand_where_debian_puts_them(self):
        links = {"usr/bin/larkspire_desktop": "../lib/larkspire/larkspire_desktop",
                 "usr/sbin/larkspire_vpn_service": "../lib/larkspire/larkspire_vpn_service"}
        for link, target in links.items():
            with self.subTest(link=link):
                self.assertEqual(os.readlink(self.path(link)), target)
        for rel in ("usr/share/man/man1/larkspire_desktop.1.gz", "usr/share/man/man8/larkspire_vpn_service.8.gz",
                    "usr/share/man/man8/larkspire_desktop_core.8.gz", UNIT,
                    "usr/share/applications/%s.desktop" % DESKTOP_ID,
                    "usr/share/metainfo/%s.metainfo.xml" % DESKTOP_ID,
                    "usr/share/icons/hicolor/scalable/apps/%s.svg" % DESKTOP_ID,
                    "usr/share/icons/hicolor/48x48/apps/%s.png" % DESKTOP_ID):
            with self.subTest(file=rel):
                self.assertTrue(os.path.isfile(self.path(rel)))
        with open(self.path("usr/share/doc/larkspire/copyright"), encoding="utf-8") as f:
            text = f.read()
        for named in ("License: proprietary", "Apache-2.0", "Material Icons", "famfamfam", "public-domain"):
            self.assertIn(named, text)
        with open(self.path("usr/share/applications/%s.desktop" % DESKTOP_ID), encoding="utf-8") as f:
            self.assertIn("\nExec=\"/usr/lib/larkspire/larkspire_desktop\"\n", f.read())

    def test_lintian_finds_no_error_and_no_warning(self):
        # --fail-on none: the verdict is read from the tags, whatever the tool's own exit says.
        r = run("lintian", "--fail-on", "none", "--no-tag-display-limit", DEB, timeout=900)
        tags = [line for line in r.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(tags, [], r.stdout + r.stderr)

    def test_every_program_and_library_is_hardened(self):
        elves = []
        for dirpath, _, files in os.walk(self.path(PROGRAMS)):
            for name in files:
                p = os.path.join(dirpath, name)
                with open(p, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        elves.append(p)
        self.assertEqual(sorted(os.path.basename(p) for p in elves),
                         ["larkspire_desktop", "larkspire_desktop_core", "larkspire_vpn_service", "liblktun.so"])
        for p in elves:
            with self.subTest(program=os.path.basename(p)):
                # Debian 12's C start files carry no IBT/SHSTK note, so no program linked there has
                # one; every libc call of the adapter library has a size the compiler proves.
                skips = ["--nocfprotection"] + (["--nofortify"] if p.endswith(".so") else [])
                r = run("hardening-check", *skips, p)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_systemd_accepts_the_unit_and_scores_it_ok(self):
        # A root with systemd's own units beside the package's unit and program.
        root = os.path.join(WORK, "unit-root")
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), symlinks=True)
        shutil.copy(self.path(UNIT), os.path.join(root, UNIT))
        os.makedirs(os.path.join(root, PROGRAMS))
        shutil.copy(self.path(PROGRAMS + "/larkspire_vpn_service"), os.path.join(root, PROGRAMS))
        verify = run("systemd-analyze", "verify", "--root=" + root, "/" + UNIT)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertEqual(verify.stderr, "")
        security = run("systemd-analyze", "security", "--offline=yes", "--root=" + root, "/" + UNIT)
        verdict = security.stdout.strip().splitlines()[-1]
        m = re.search(r"exposure level for LarkspireVPN.service: ([0-9.]+) (\w+)", verdict)
        self.assertIsNotNone(m, security.stdout + security.stderr)
        self.assertLessEqual(float(m.group(1)), 4.0, verdict)
        self.assertEqual(m.group(2), "OK", verdict)

    def test_the_unit_keeps_the_start_limit_and_does_not_retry_a_broken_installation(self):
        s = unit_settings(self.path(UNIT))
        self.assertEqual(s[("[Service]", "ExecStart")], ['"/usr/lib/larkspire/larkspire_vpn_service"'])
        self.assertEqual(s[("[Service]", "Environment")], ['"ProgramData=/var/lib"'])
        self.assertEqual(s[("[Service]", "RestartPreventExitStatus")], ["78"])
        self.assertNotIn(("[Unit]", "StartLimitIntervalSec"), s)
        self.assertEqual(s[("[Service]", "CapabilityBoundingSet")][0].split(),
                         ["CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_SYS_PTRACE", "CAP_DAC_OVERRIDE", "CAP_FOWNER",
                          "CAP_KILL", "CAP_CHOWN"])
        # The socket and the lock outlive a refused start; the sandbox the service works in.
        for key, value in (("RuntimeDirectoryPreserve", "yes"), ("ProtectHome", "yes"),
                           ("ProtectKernelTunables", "yes"), ("ProtectProc", "invisible"), ("ProcSubset", "pid")):
            self.assertEqual(s[("[Service]", key)], [value], key)

    def test_the_maintainer_scripts_start_restart_stop_and_purge(self):
        def script(name):
            with open(self.path("DEBIAN/" + name), encoding="utf-8") as f:
                return f.read()
        postinst, prerm, postrm = script("postinst"), script("prerm"), script("postrm")
        self.assertIn("deb-systemd-helper unmask 'LarkspireVPN.service'", postinst)
        self.assertIn("deb-systemd-invoke $_dh_action 'LarkspireVPN.service'", postinst)
        self.assertIn("_dh_action=restart", postinst)
        self.assertIn("deb-systemd-invoke stop 'LarkspireVPN.service'", prerm)
        self.assertIn("rm -rf /var/lib/Larkspire", postrm)
        self.assertIn("rm -rf /run/larkspire", postrm)


# The fresh root: debootstrap once into CACHE (a tar of the root and the downloaded packages).
def fresh_root(dest):
    os.makedirs(CACHE, exist_ok=True)
    tarball = os.path.join(CACHE, "bookworm-minbase.tar")
    if not os.path.exists(tarball):
        stage = os.path.join(CACHE, "root-new")
        shutil.rmtree(stage, ignore_errors=True)
        must("debootstrap", "--variant=minbase", "bookworm", stage, "http://deb.debian.org/debian", timeout=1800)
        must("chroot", stage, "apt-get", "update", timeout=900)
        must("tar", "-C", stage, "-cf", tarball + ".new", ".")
        os.replace(tarball + ".new", tarball)
        shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(dest)
    must("tar", "-C", dest, "-xf", tarball)


# Records the maintainer scripts' requests, as systemd would receive them, in /systemctl.log: the
# unit is enabled (deb-systemd-invoke starts only an enabled unit) and not running.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >>/systemctl.log
case "$*" in *is-enabled*) echo enabled ;; *is-active*) exit 3 ;; esac
exit 0
"""


class FreshRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(WORK, "root")
        fresh_root(cls.root)
        archives = os.path.join(CACHE, "archives")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        # The packages apt fetches are kept for the next run.
        must("mount", "--bind", archives, os.path.join(cls.root, "var/cache/apt/archives"))
        cls.mounted = [os.path.join(cls.root, "var/cache/apt/archives")]
        for d in ("proc", "dev"):
            target = os.path.join(cls.root, d)
            must("mount", "--rbind" if d == "dev" else "--bind", "/" + d, target)
            cls.mounted.append(target)
        os.makedirs(os.path.join(cls.root, "run/systemd/system"), exist_ok=True)
        # Where apt's dpkg looks (DPkg::Path); the root has no systemd of its own.
        fake = os.path.join(cls.root, "usr/sbin/systemctl")
        with open(fake, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(fake, 0o755)
        shutil.copy(DEB, os.path.join(cls.root, "tmp"))
        cls.installed = cls.apt("install", "-y", "--no-install-recommends", "/tmp/" + os.path.basename(DEB))

    @classmethod
    def tearDownClass(cls):
        for m in reversed(cls.mounted):
            run("umount", "-R", "-l", m)
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def apt(cls, *args):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        return must("chroot", cls.root, "apt-get", *args, env=env, timeout=1800)

    def systemctl_log(self):
        p = os.path.join(self.root, "systemctl.log")
        if not os.path.exists(p):
            return []
        with open(p, encoding="utf-8") as f:
            lines = f.read().splitlines()
        os.unlink(p)
        return lines

    def test_1_install_enables_and_starts_the_service_and_puts_the_app_in_the_menu(self):
        link = os.path.join(self.root, "etc/systemd/system/multi-user.target.wants/LarkspireVPN.service")
        self.assertEqual(os.readlink(link), "/lib/systemd/system/LarkspireVPN.service")
        self.assertIn("--quiet --system start LarkspireVPN.service", self.systemctl_log())
        entry = os.path.join(self.root, "usr/share/applications/%s.desktop" % DESKTOP_ID)
        checked = run("desktop-file-validate", entry)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        # The menu hides an entry whose program is missing (TryExec); the root's own program is found.
        found = run("chroot", self.root, "/usr/bin/test", "-x", "/usr/lib/larkspire/larkspire_desktop")
        self.assertEqual(found.returncode, 0)
        with open(entry, encoding="utf-8") as f:
            self.assertIn("\nTryExec=/usr/lib/larkspire/larkspire_desktop\n", f.read())

    def test_2_the_packaged_service_connects_in_the_lab_under_the_units_settings(self):
        if "LAB_NS_CLI" not in os.environ:
            self.skipTest("not inside a lab (tests/lab/lab.sh run)")
        settings = unit_settings(os.path.join(self.root, UNIT))
        caps = settings[("[Service]", "CapabilityBoundingSet")][0].split()
        env = dict(v.strip('"').split("=", 1) for v in settings[("[Service]", "Environment")])
        exec_start = settings[("[Service]", "ExecStart")][0].strip('"')
        state_dir = os.path.join(self.root, "var/lib", settings[("[Service]", "StateDirectory")][0])
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        os.chmod(state_dir, int(settings[("[Service]", "StateDirectoryMode")][0], 8))
        shutil.copy(os.path.join(BUILD, "tools/supervisor/larkspire_supervisor"),
                    os.path.join(self.root, "usr/local/sbin/larkspire_supervisor"))
        state = os.path.join(WORK, "run-larkspire")
        os.makedirs(state, exist_ok=True)
        os.chmod(state, 0o755)
        in_root = os.path.join(SOURCE, "tests/package/in_root.sh")
        bounding = "-all," + ",".join("+" + c[len("CAP_"):].lower() for c in caps)
        umask = settings[("[Service]", "UMask")][0]
        service_cmd = [in_root, self.root, state, "/usr/local/sbin/larkspire_supervisor", "--",
                       "/bin/sh", "-c", 'umask %s; exec "$@"' % umask, "sh",
                       "/usr/bin/setpriv", "--bounding-set=" + bounding, "--no-new-privs",
                       "/usr/bin/env"] + ["%s=%s" % kv for kv in env.items()] + [exec_start]
        service_err = open(os.path.join(WORK, "service.err"), "w")
        service = subprocess.Popen(service_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=service_err,
                                   text=True, env=dict(os.environ, SERVICE="1"))
        bridge = None
        try:
            self.assertEqual(service.stdout.readline().strip(), "READY")
            # The bridge in the supervisor's own namespaces and root (in_root.sh execs its way to the
            # supervisor): the service finds it at the installed path, as on a machine.
            bridge = subprocess.Popen(["nsenter", "--target", str(service.pid), "--mount", "--net", "--root",
                                       "--wd", "/usr/lib/larkspire/larkspire_desktop_core"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ask_id = [0]

            def ask(command, payload=None):
                ask_id[0] += 1
                line = {"id": ask_id[0], "command": command}
                if payload is not None:
                    line["payload"] = payload
                bridge.stdin.write(json.dumps(line) + "\n")
                bridge.stdin.flush()
                answer = json.loads(bridge.stdout.readline())
                self.assertEqual(answer["id"], ask_id[0])
                return answer

            self.assertTrue(ask("health")["ok"])
            key = ask("public_key")["result"]["public_key"]
            must(os.path.join(SOURCE, "tests/lab/lab.sh"), "peer", key)
            e = os.environ
            answer = ask("connect", {
                "tunnel_ip": e["LAB_CLIENT_ADDR"] + "/32", "dns": [e["LAB_DNS"]], "endpoint": e["LAB_ENDPOINT"],
                "server_public_key": e["LAB_SERVER_PUBLIC_KEY"], "allowed_ips": ["0.0.0.0/0"],
                "persistent_keepalive": 25, "mtu": 1420, "kill_switch_enabled": True, "allow_lan": False})
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["result"]["phase"], "healthy")
            ping = run("ip", "netns", "exec", e["LAB_NS_CLI"], "ping", "-c", "3", "-W", "5", e["LAB_INSIDE_HOST"])
            self.assertEqual(ping.returncode, 0, ping.stdout)
            stats = ask("stats")["result"]
            self.assertGreater(stats["rx_bytes"], 0)
            self.assertGreater(stats["tx_bytes"], 0)
            self.assertEqual(ask("disconnect")["result"]["phase"], "disconnected")
            bridge.stdin.close()
            self.assertEqual(bridge.wait(timeout=30), 0)
            service.stdin.write("stop\n")
            service.stdin.flush()
            self.assertEqual(service.stdout.read().split(), ["STOPPING", "EXIT", "0"])
            self.assertEqual(service.wait(timeout=60), 0)
        finally:
            for p in (bridge, service):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()
            service_err.close()
        with open(service_err.name, encoding="utf-8") as f:
            self.assertEqual(f.read(), "")

    def test_3_a_start_that_cannot_succeed_exits_78_with_an_error_line(self):
        if "LAB_NS_CLI" not in os.environ:
            self.skipTest("not inside a lab (tests/lab/lab.sh run)")
        manifest = os.path.join(self.root, PROGRAMS, "manifest.sha256")
        os.rename(manifest, manifest + ".away")
        state = os.path.join(WORK, "run-broken")
        os.makedirs(state, exist_ok=True)
        try:
            # Standard input stays open: its end would tell the supervisor to stop the service.
            service = subprocess.Popen([os.path.join(SOURCE, "tests/package/in_root.sh"), self.root, state,
                                        "/usr/local/sbin/larkspire_supervisor", "--", "/usr/bin/env",
                                        "ProgramData=/var/lib", "/usr/lib/larkspire/larkspire_vpn_service"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
            out = service.stdout.read()
            err = service.stderr.read()
            service.wait(timeout=60)
            service.stdin.close()
        finally:
            os.rename(manifest + ".away", manifest)
        self.assertEqual(out, "EXIT 78\n")
        self.assertEqual(service.returncode, 78)
        self.assertRegex(err, r"^<3>install_manifest_missing: ")

    def test_4_upgrade_restarts_removal_stops_and_purge_removes_the_data(self):
        self.systemctl_log()
        # A later version of the same package.
        newer = os.path.join(WORK, "newer")
        must("dpkg-deb", "-R", DEB, newer)
        control = os.path.join(newer, "DEBIAN/control")
        with open(control, encoding="utf-8") as f:
            text = f.read().replace("Version: %s\n" % VERSION, "Version: %s+1\n" % VERSION)
        with open(control, "w", encoding="utf-8") as f:
            f.write(text)
        must("dpkg-deb", "-b", newer, os.path.join(self.root, "tmp/newer.deb"))
        self.apt("install", "-y", "/tmp/newer.deb")
        self.assertIn("--quiet --system restart LarkspireVPN.service", self.systemctl_log())
        keys = os.path.join(self.root, "var/lib/Larkspire/users")
        os.makedirs(keys, exist_ok=True)
        self.apt("remove", "-y", "larkspire")
        self.assertIn("stop LarkspireVPN.service", self.systemctl_log())
        self.assertTrue(os.path.isdir(keys))
        purged = self.apt("purge", "-y", "larkspire")
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/lib/Larkspire")))
        self.assertIn("larkspire: removed /var/lib/Larkspire", purged.stdout + purged.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
