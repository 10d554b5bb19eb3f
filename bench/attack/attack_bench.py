#!/usr/bin/env python3
"""The service under attack by an unprivileged local user (run by attack_bench.sh, as root, in a
mount namespace of its own whose /run/larkspire is a temp folder).

The installed service runs under the supervisor in a network namespace of its own, with the bridge
installed beside it. First an idle service: the time of a verified bridge's `status`. Then, as uid
`nobody`: a squatter that takes the pipe's name before the service starts (the service's CPU is
measured while it holds it), then 300 idle connections and a slow-trickling client, and the same
`status` again; last, how long the stop takes. Prints one line per figure.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ATTACKER = os.path.join(HERE, "attacker.py")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
CALLS = int(os.environ.get("LK_ATTACK_CALLS", "21"))
CALL_LIMIT = float(os.environ.get("LK_ATTACK_CALL_LIMIT", "60"))
STOP_LIMIT = float(os.environ.get("LK_ATTACK_STOP_LIMIT", "300"))
TRICKLE_INTERVAL = os.environ.get("LK_ATTACK_TRICKLE", "9.5")


def figure(name, value):
    print(f"attack {name} {value}", flush=True)


class Lines:
    """Lines of a child's output, read on a thread so that each wait has a limit."""

    def __init__(self, stream):
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.lines.append(None)
            self.cv.notify_all()

    def next(self, limit):
        deadline = time.monotonic() + limit
        with self.cv:
            while not self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)
            line = self.lines.pop(0)
            if line is None:
                self.lines.append(None)
            return line


class Bench:
    def __init__(self, build):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="lk-attack-")
        os.chmod(self.root, 0o755)
        self.install = os.path.join(self.root, "install")
        self.data = os.path.join(self.root, "data")
        self.ns = f"lkatk-{os.getpid()}"
        os.makedirs(self.data, mode=0o700)
        stage = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/stage-install")
        subprocess.run([stage, "--native", build, self.install], check=True)
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
        self.attackers = []
        self.service = None

    def close(self):
        for a in self.attackers:
            a.kill()
            a.wait()
        if self.service and self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        subprocess.run(["ip", "netns", "del", self.ns], check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def in_ns(self, argv):
        return ["nsenter", f"--net=/run/netns/{self.ns}", "--"] + argv

    def attack(self, *args):
        p = subprocess.Popen(self.in_ns(NOBODY + ["/usr/bin/python3", ATTACKER, *args]), stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
        self.attackers.append(p)
        said = Lines(p.stdout)
        lines = []
        while True:
            line = said.next(30)
            if line is None:
                raise SystemExit(f"attack: the attacker {args} said nothing")
            lines.append(line)
            if not line.startswith("squat: the "):
                break
        for line in lines:
            print("#", line, flush=True)
        return p

    def start_service(self, expect_ready=True):
        env = dict(os.environ, ProgramData=self.data)
        self.service = subprocess.Popen(
            [os.path.join(self.build, "tools/supervisor/larkspire_supervisor"), "--netns", f"/run/netns/{self.ns}",
             "--", os.path.join(self.install, "larkspire_vpn_service")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.reports = Lines(self.service.stdout)
        line = self.reports.next(30)
        if line != "READY":
            raise SystemExit(f"attack: the service did not start: {line!r}")

    def service_pid(self):
        with open(f"/proc/{self.service.pid}/task/{self.service.pid}/children") as f:
            return int(f.read().split()[0])

    def cpu_seconds(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop_service(self):
        start = time.monotonic()
        self.service.stdin.write("stop\n")
        self.service.stdin.flush()
        while True:
            line = self.reports.next(max(0.0, start + STOP_LIMIT - time.monotonic()))
            if line is None or line.startswith("EXIT") or line.startswith("SIGNAL"):
                break
        took = time.monotonic() - start
        if line is None:
            self.service.kill()
        self.service.wait()
        self.service = None
        return took, line

    def sparse_client_status_ms(self):
        """A verified `status` while a sparse 20 GiB copy of the bridge connects as a client."""
        folder = tempfile.mkdtemp(prefix="lk-sparse-", dir=self.root)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "larkspire_desktop_core")
        shutil.copy(os.path.join(self.install, "larkspire_desktop_core"), copy)
        os.chmod(copy, 0o755)
        os.truncate(copy, 20 << 30)
        sparse = subprocess.Popen(self.in_ns(NOBODY + [copy]), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  text=True, env={})
        sparse.stdin.write(json.dumps({"id": 1, "command": "status"}) + "\n")
        sparse.stdin.flush()
        time.sleep(0.5)
        times = self.status_times(calls=2)
        sparse.kill()
        sparse.wait()
        return median_ms(times)

    def status_times(self, calls=CALLS):
        """Times of `status` through one verified bridge; a failed or missing answer is None."""
        bridge = subprocess.Popen(self.in_ns([os.path.join(self.install, "larkspire_desktop_core")]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={})
        answers = Lines(bridge.stdout)
        times = []
        try:
            # The start-up disconnect (id 0) is answered nowhere; it is sent before the first line.
            for i in range(1, calls + 1):
                start = time.monotonic()
                bridge.stdin.write(json.dumps({"id": i, "command": "status"}) + "\n")
                bridge.stdin.flush()
                line = answers.next(CALL_LIMIT)
                took = time.monotonic() - start
                answer = json.loads(line) if line else {}
                if i == 1 and answer.get("ok"):
                    continue  # the first call warms the bridge and the service up: not counted
                if answer.get("ok"):
                    times.append(took)
                else:
                    times.append(None)
                    print(f"# status {i} failed after {took:.2f} s: {line}", flush=True)
                    if line is None:
                        break
        finally:
            bridge.kill()
            bridge.wait()
        return times


def median_ms(times):
    ok = [t for t in times if t is not None]
    return statistics.median(ok) * 1000 if ok else None


def main():
    if os.geteuid() != 0:
        print("attack bench: needs root (namespaces, the service)", file=sys.stderr)
        return 77
    bench = Bench(sys.argv[1])
    try:
        bench.start_service()
        idle = bench.status_times()
        idle_ms = median_ms(idle)
        figure("idle_status_ms", f"{idle_ms:.2f}" if idle_ms else "failed")
        sparse_ms = bench.sparse_client_status_ms()
        figure("status_beside_a_sparse_20GiB_client_ms", f"{sparse_ms:.2f}" if sparse_ms else "failed")
        took, end = bench.stop_service()
        figure("idle_stop_s", f"{took:.2f}")

        bench.attack("squat")
        bench.start_service()
        pid = bench.service_pid()
        before = bench.cpu_seconds(pid)
        time.sleep(3)
        figure("squatted_service_cpu_percent", f"{(bench.cpu_seconds(pid) - before) / 3 * 100:.1f}")
        squatter = bench.attackers.pop()
        squatter.kill()
        squatter.wait()

        bench.attack("idle", "300")
        bench.attack("trickle", TRICKLE_INTERVAL)
        time.sleep(1)
        attacked = bench.status_times()
        attacked_ms = median_ms(attacked)
        failed = sum(1 for t in attacked if t is None)
        figure("attacked_status_ms", f"{attacked_ms:.2f}" if attacked_ms else "failed")
        figure("attacked_status_failed", f"{failed}/{len(attacked)}")
        if idle_ms and attacked_ms:
            figure("attacked_to_idle_ratio", f"{attacked_ms / idle_ms:.2f}")
        took, end = bench.stop_service()
        figure("attacked_stop_s", f"{took:.2f} ({end})")
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
