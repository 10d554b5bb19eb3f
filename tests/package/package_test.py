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
restarts the service, a removal stops it, a purge removes its data and says so. Then the same root
with systemd booted as its PID 1 (systemd-nspawn, in the lab's client namespace): the install starts
the unit, a kill-switch connect through the installed bridge carries traffic, the app (a stand-in at
its path) passes the kill switch by its permit, a second instance is refused and leaves the first its
socket and lock, a start without the firewall engine fails, an upgrade with the app's bridge running
lets its next bridge in, and a purge leaves nothing.

    package_test.py SOURCE BUILD VERSION CACHE
"""
import configparser
import glob
import hashlib
import json
import os
import re
import shutil
import socket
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


def kill_switch_config():
    """A connect's payload for the lab's server, with the kill switch."""
    e = os.environ
    return {"tunnel_ip": e["LAB_CLIENT_ADDR"] + "/32", "dns": [e["LAB_DNS"]], "endpoint": e["LAB_ENDPOINT"],
            "server_public_key": e["LAB_SERVER_PUBLIC_KEY"], "allowed_ips": ["0.0.0.0/0"],
            "persistent_keepalive": 25, "mtu": 1420, "kill_switch_enabled": True, "allow_lan": False}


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
            answer = ask("connect", kill_switch_config())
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
        newer_package(os.path.join(self.root, "tmp/newer.deb"))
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


# The root booted with systemd as its PID 1: the minimal root with systemd added, kept as a tar of
# its own in CACHE. ca-certificates goes in before the boot, so that the lab CA's bundle can be
# bound over its file.
BOOT_PACKAGES = ["systemd", "systemd-sysv", "dbus", "ca-certificates"]


class ChrootMounts:
    """/proc, /dev and the kept apt archives of CACHE inside ROOT, for apt run by chroot."""

    def __init__(self, root):
        self.root = root
        self.mounted = []

    def __enter__(self):
        archives = os.path.join(CACHE, "archives")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        for source, target, how in ((archives, "var/cache/apt/archives", "--bind"), ("/proc", "proc", "--bind"),
                                    ("/dev", "dev", "--rbind")):
            path = os.path.join(self.root, target)
            must("mount", how, source, path)
            self.mounted.append(path)
        return self

    def __exit__(self, *_):
        for m in reversed(self.mounted):
            run("umount", "-R", "-l", m)


def apt_env():
    return dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH="/usr/sbin:/usr/bin:/sbin:/bin")


def booted_root(dest):
    tarball = os.path.join(CACHE, "bookworm-systemd.tar")
    if not os.path.exists(tarball):
        stage = os.path.join(CACHE, "systemd-new")
        shutil.rmtree(stage, ignore_errors=True)
        fresh_root(stage)
        with ChrootMounts(stage):
            must("chroot", stage, "apt-get", "install", "-y", "--no-install-recommends", *BOOT_PACKAGES,
                 env=apt_env(), timeout=1800)
        must("tar", "-C", stage, "-cf", tarball + ".new", ".")
        os.replace(tarball + ".new", tarball)
        shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(dest)
    must("tar", "-C", dest, "-xf", tarball)


def newer_package(dest):
    """The same package at VERSION+1, its bridge a file of other bytes (as a new build's is)."""
    tree = os.path.join(tempfile.mkdtemp(dir=WORK), "tree")
    must("dpkg-deb", "-R", DEB, tree)
    control = os.path.join(tree, "DEBIAN/control")
    with open(control, encoding="utf-8") as f:
        text = f.read().replace("Version: %s\n" % VERSION, "Version: %s+1\n" % VERSION)
    with open(control, "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(tree, PROGRAMS, "larkspire_desktop_core"), "ab") as f:
        f.write(b"\0newer build")
    must(os.path.join(SOURCE, "tools/install/write-manifest"), os.path.join(tree, PROGRAMS))
    must("dpkg-deb", "-b", tree, dest)


class Bridge:
    """The installed bridge, run inside the booted root as the app runs it."""

    def __init__(self, leader):
        self.process = subprocess.Popen(["nsenter", "--target", str(leader), "--all",
                                         "/usr/lib/larkspire/larkspire_desktop_core"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={})
        self.next_id = 0

    def ask(self, command, payload=None):
        self.next_id += 1
        line = {"id": self.next_id, "command": command}
        if payload is not None:
            line["payload"] = payload
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        return json.loads(answer) if answer else None

    def end(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=60)
        self.process.stdout.close()
        return status


class BootedRoot(unittest.TestCase):
    """The package in a Debian 12 root booted by systemd-nspawn, systemd its PID 1, in the lab's
    client namespace (the unified cgroup layout)."""

    # SYSTEMD_NSPAWN_UNIFIED_HIERARCHY: "1" the unified layout; unset, the host's kind (the hybrid
    # one on a hybrid host).
    UNIFIED = "1"

    @classmethod
    def setUpClass(cls):
        cls.nspawn = None
        if "LAB_NS_CLI" not in os.environ:
            raise unittest.SkipTest("not inside a lab (tests/lab/lab.sh run)")
        if not shutil.which("systemd-nspawn"):
            raise unittest.SkipTest("no systemd-nspawn (systemd-container)")
        cls.root = os.path.join(WORK, "booted-%s" % cls.__name__)
        booted_root(cls.root)
        debs = os.path.join(cls.root, "opt/lk")
        os.makedirs(debs)
        shutil.copy(DEB, os.path.join(debs, "larkspire.deb"))
        newer_package(os.path.join(debs, "newer.deb"))
        stand_in = os.path.join(BUILD, "tests/appgroup/app_stand_in")
        if os.path.exists(stand_in):
            shutil.copy(stand_in, os.path.join(debs, "app_stand_in"))
        # The machine has the lab's network only: the package's Depends come into apt's archive first.
        with ChrootMounts(cls.root):
            must("chroot", cls.root, "apt-get", "install", "-y", "--no-install-recommends", "--download-only",
                 "/opt/lk/larkspire.deb", env=apt_env(), timeout=1800)
        cls.leader, cls.nspawn = cls.boot()
        cls.check_layout()

    @classmethod
    def check_layout(cls):
        pass

    @classmethod
    def boot(cls):
        # systemd-nspawn reports the container's PID 1 and its READY (the boot is done) on its own
        # notification socket.
        notify_path = os.path.join(WORK, "nspawn-%s.notify" % cls.__name__)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(300)
        log = open(os.path.join(WORK, "nspawn-%s.log" % cls.__name__), "w")
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        env.pop("SYSTEMD_NSPAWN_UNIFIED_HIERARCHY", None)
        if cls.UNIFIED is not None:
            env["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = cls.UNIFIED
        nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", cls.root, "-b", "--register=no", "--keep-unit",
             "--network-namespace-path=/run/netns/" + os.environ["LAB_NS_CLI"],
             "--capability=CAP_NET_ADMIN,CAP_BPF", "--system-call-filter=bpf", "--console=passive",
             "--notify-ready=yes", "--bind=" + os.path.join(CACHE, "archives") + ":/var/cache/apt/archives",
             "--bind-ro=" + os.environ["LAB_CA_BUNDLE"] + ":/etc/ssl/certs/ca-certificates.crt"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        leader, ready = None, False
        try:
            while not (leader and ready):
                for field in notify.recv(4096).decode().splitlines():
                    if field.startswith("X_NSPAWN_LEADER_PID="):
                        leader = int(field.split("=", 1)[1])
                    ready = ready or field == "READY=1"
        finally:
            notify.close()
            log.close()
        return leader, nspawn

    @classmethod
    def tearDownClass(cls):
        if cls.nspawn:
            run("nsenter", "--target", str(cls.leader), "--all", "systemctl", "poweroff")
            try:
                cls.nspawn.wait(timeout=120)
            except subprocess.TimeoutExpired:
                cls.nspawn.kill()
                cls.nspawn.wait()
        if hasattr(cls, "root"):
            shutil.rmtree(cls.root, ignore_errors=True)

    def inside(self, *argv, check=True, timeout=600):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        return (must if check else run)("nsenter", "--target", str(self.leader), "--all", *argv, env=env,
                                        timeout=timeout)

    def unit_state(self):
        return self.inside("systemctl", "is-active", "LarkspireVPN", check=False).stdout.strip()

    def journal(self, since, priority="warning", unit="LarkspireVPN"):
        """The service's own lines of UNIT at PRIORITY or above (not systemd's about the unit)."""
        r = self.inside("journalctl", "--no-pager", "-o", "cat", "-u", unit, "-t", "larkspire_vpn_service",
                        "-p", priority, "--since", since)
        return [line for line in r.stdout.splitlines() if line and not line.startswith("-- ")]

    def now(self):
        return "@" + self.inside("date", "+%s.%N").stdout.strip()

    def files(self, *paths):
        """Each path's inode inside the root, or None."""
        r = self.inside("stat", "-c", "%i", *paths, check=False)
        found = r.stdout.split()
        return found if len(found) == len(paths) else None

    def test_1_install_starts_the_unit_with_no_line_of_warning(self):
        since = self.now()
        self.inside("apt-get", "install", "-y", "--no-install-recommends", "/opt/lk/larkspire.deb")
        self.assertEqual(self.unit_state(), "active")
        self.assertEqual(self.journal(since), [])
        security = self.inside("systemd-analyze", "security", "LarkspireVPN.service", check=False)
        print("\nsystemd-analyze security: " + security.stdout.strip().splitlines()[-1], file=sys.stderr)

    def test_2_a_kill_switch_connect_through_the_installed_bridge_carries_traffic(self):
        bridge = Bridge(self.leader)
        try:
            health = bridge.ask("health")
            self.assertTrue(health["ok"], health)
            self.assertEqual(health["result"]["version"], VERSION)
            key = bridge.ask("public_key")["result"]["public_key"]
            must(os.path.join(SOURCE, "tests/lab/lab.sh"), "peer", key)
            e = os.environ
            answer = bridge.ask("connect", kill_switch_config())
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["result"]["phase"], "healthy")
            # The root shares the lab client's network namespace.
            ping = run("ip", "netns", "exec", e["LAB_NS_CLI"], "ping", "-c", "3", "-W", "5", e["LAB_INSIDE_HOST"])
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
            self.assertEqual(bridge.ask("disconnect")["result"]["phase"], "disconnected")
        finally:
            self.assertEqual(bridge.end(), 0)

    def test_3_the_installed_app_gets_its_permit_through_the_kill_switch(self):
        stand_in = "/opt/lk/app_stand_in"
        if not os.path.exists(os.path.join(self.root, stand_in[1:])):
            self.skipTest("the app's stand-in is not built")
        # A stand-in for the app at the app's path (the service knows the app by its path), with the
        # installed bridge as its child, as the app starts it.
        app = "/usr/lib/larkspire/larkspire_desktop"
        self.inside("cp", "--preserve=mode", app, "/opt/lk/larkspire_desktop.packaged")
        self.inside("cp", stand_in, app)
        e = os.environ
        outside = e["LAB_ISP_DNS"]
        # In a scope of the booted systemd's own, as a session's programs are.
        process = subprocess.Popen(["nsenter", "--target", str(self.leader), "--all", "systemd-run", "--scope",
                                    "--quiet", "/usr/bin/env",
                                    "LK_STAND_IN_BRIDGE=/usr/lib/larkspire/larkspire_desktop_core", app],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={})

        def command(line):
            process.stdin.write(line + "\n")
            process.stdin.flush()
            return process.stdout.readline().strip()

        try:
            self.assertGreater(int(process.stdout.readline()), 0)
            key = json.loads(command("ask " + json.dumps({"id": 1, "command": "public_key"})))["result"]["public_key"]
            must(os.path.join(SOURCE, "tests/lab/lab.sh"), "peer", key)
            since = self.now()
            connect = {"id": 2, "command": "connect", "payload": kill_switch_config()}
            answer = json.loads(command("ask " + json.dumps(connect)))
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(command("connect %s 53" % outside), "ok", "the app passes outside the tunnel")
            other = self.inside("bash", "-c", "exec 3<>/dev/tcp/%s/53" % outside, check=False, timeout=60)
            self.assertNotEqual(other.returncode, 0, "the kill switch holds every other program")
            self.assertEqual(self.journal(since), [])
            answer = json.loads(command("ask " + json.dumps({"id": 3, "command": "disconnect"})))
            self.assertEqual(answer["result"]["phase"], "disconnected")
        finally:
            process.stdin.close()
            process.wait(timeout=60)
            process.stdout.close()
            self.inside("cp", "--preserve=mode", "/opt/lk/larkspire_desktop.packaged", app)

    def test_4_a_second_instance_is_refused_and_the_first_keeps_its_socket_and_lock(self):
        service = ["/usr/lib/larkspire/larkspire_vpn_service"]
        socket_files = ["/run/larkspire/Larkspire.Vpn.v1", "/run/larkspire/service.lock"]
        # Beside the unit, a service started as a unit of its own ends at once with status 1.
        since = self.now()
        second = self.inside("systemd-run", "--unit=lk-second", "-p", "Type=notify", "-E", "ProgramData=/var/lib",
                             *service, check=False)
        self.assertNotEqual(second.returncode, 0)
        self.assertEqual(self.inside("systemctl", "show", "-P", "ExecMainStatus", "lk-second").stdout.strip(), "1")
        self.assertEqual(self.journal(since, "err", "lk-second"),
                         ["service_already_running: An instance of the service is already running. (0x80070420)"])
        self.inside("systemctl", "reset-failed", "lk-second")
        # The other way round: a refused start of the unit leaves the running one's socket and lock.
        self.inside("systemctl", "stop", "LarkspireVPN")
        self.inside("systemd-run", "--unit=lk-first", "-p", "Type=notify", "-E", "ProgramData=/var/lib", *service)
        try:
            held = self.files(*socket_files)
            self.assertIsNotNone(held)
            since = self.now()
            self.assertNotEqual(self.inside("systemctl", "start", "LarkspireVPN", check=False).returncode, 0)
            self.assertIn("service_already_running: An instance of the service is already running. (0x80070420)",
                          self.journal(since, "err"))
            # Its restarts (one a second) meet the same lock; the stop ends them.
            self.inside("systemctl", "stop", "LarkspireVPN")
            self.assertEqual(self.files(*socket_files), held)
            self.assertNotEqual(self.unit_state(), "active")
            self.assertEqual(self.inside("systemctl", "is-active", "lk-first", check=False).stdout.strip(), "active")
            bridge = Bridge(self.leader)
            self.assertTrue(bridge.ask("health")["ok"], "the first instance still answers")
            self.assertEqual(bridge.end(), 0)
        finally:
            self.inside("systemctl", "stop", "lk-first", check=False)
        self.inside("systemctl", "reset-failed", "LarkspireVPN", check=False)
        self.inside("systemctl", "start", "LarkspireVPN")
        self.assertEqual(self.unit_state(), "active")

    def test_5_without_its_firewall_engine_the_service_fails_its_start(self):
        # In the booted root's own /run (a file system of its own there).
        dropin = "/run/systemd/system/LarkspireVPN.service.d"
        self.inside("sh", "-c", 'mkdir -p "$0" && printf "[Service]\\nCapabilityBoundingSet=~CAP_NET_ADMIN\\n'
                    'Restart=no\\n" >"$0/lk-no-net-admin.conf"', dropin)
        try:
            self.inside("systemctl", "daemon-reload")
            since = self.now()
            self.assertNotEqual(self.inside("systemctl", "restart", "LarkspireVPN", check=False).returncode, 0)
            self.assertEqual(self.inside("systemctl", "show", "-P", "ExecMainStatus", "LarkspireVPN").stdout.strip(),
                             "1")
            lines = self.journal(since, "err")
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"^wfp_engine_open_failed: the firewall engine \(nftables\) cannot be opened: ")
        finally:
            self.inside("rm", "-r", dropin)
            self.inside("systemctl", "daemon-reload")
            self.inside("systemctl", "reset-failed", "LarkspireVPN", check=False)
        self.inside("systemctl", "start", "LarkspireVPN")
        self.assertEqual(self.unit_state(), "active")

    def test_6_an_upgrade_with_the_app_running_lets_its_next_bridge_in(self):
        bridge = Bridge(self.leader)
        try:
            self.assertTrue(bridge.ask("health")["ok"])
            self.inside("apt-get", "install", "-y", "/opt/lk/newer.deb")
            self.assertEqual(self.unit_state(), "active")
            # The bridge of the replaced file gives its answer, then ends; the app starts the new one.
            self.assertIsNotNone(bridge.ask("status"))
            self.assertEqual(bridge.process.stdout.read(), "")
        finally:
            self.assertEqual(bridge.end(), 0)
        newer = Bridge(self.leader)
        try:
            health = newer.ask("health")
            self.assertTrue(health["ok"], health)
        finally:
            self.assertEqual(newer.end(), 0)

    def test_7_purge_leaves_nothing(self):
        purged = self.inside("apt-get", "purge", "-y", "larkspire")
        self.assertIn("larkspire: removed /var/lib/Larkspire", purged.stdout + purged.stderr)
        self.assertIsNone(self.files("/var/lib/Larkspire"))
        self.assertIsNone(self.files("/run/larkspire"))
        self.assertEqual(self.unit_state(), "inactive")
        self.assertEqual(self.inside("ls", "/usr/lib/larkspire", check=False).returncode, 2)
        tables = run("ip", "netns", "exec", os.environ["LAB_NS_CLI"], "nft", "list", "tables")
        self.assertNotIn("larkspire", tables.stdout)



class HybridBootedRoot(BootedRoot):
    """The install and the app permit again on the hybrid layout (cgroup2 at /sys/fs/cgroup/unified),
    which systemd-nspawn gives on a hybrid host."""

    UNIFIED = None
    # Only what depends on the layout.
    test_2_a_kill_switch_connect_through_the_installed_bridge_carries_traffic = None
    test_4_a_second_instance_is_refused_and_the_first_keeps_its_socket_and_lock = None
    test_5_without_its_firewall_engine_the_service_fails_its_start = None
    test_6_an_upgrade_with_the_app_running_lets_its_next_bridge_in = None

    @classmethod
    def check_layout(cls):
        kinds = run("nsenter", "--target", str(cls.leader), "--all", "stat", "-f", "-c", "%T", "/sys/fs/cgroup",
                    "/sys/fs/cgroup/unified").stdout.split()
        if kinds != ["tmpfs", "cgroup2fs"]:
            cls.tearDownClass()
            raise unittest.SkipTest("this host gives systemd-nspawn no hybrid layout: %s" % kinds)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
