#!/usr/bin/env python3
"""The connect through the real service in the lab (run by tests/lab/lab.sh run, LAB_* exported).

  connect_lab.py e2e                connect -> healthy; tunnel traffic, tunnel DNS, kill switch;
                                    disconnect -> "disconnected" and the client namespace as before

The service is the test build of the real program (real network steps, probes pointed at the lab's
site) under the supervisor, in the client namespace, with the lab CA trusted; the bridge is the
service tests' pipe client, installed with its hash in manifest.sha256.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
LAB = os.environ.get("LAB_DIR", "")
NS = os.environ.get("LAB_NS_CLI", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_IN_LAB = os.path.join(HERE, "service_in_lab.sh")
CLIENT_IN_LAB = os.path.join(HERE, "client_in_lab.sh")
LAB_SH = os.path.join(HERE, "..", "lab", "lab.sh")


def cli(*argv, check=False, timeout=60):
    return subprocess.run(["ip", "netns", "exec", NS, *argv], capture_output=True, text=True, check=check,
                          timeout=timeout)


def snapshot(data_dir):
    """What a connect may change in the client namespace, plus the service's own leftovers."""
    parts = {}
    for name, argv in {
        "routes4": ["ip", "-4", "route", "show", "table", "all"],
        "routes6": ["ip", "-6", "route", "show", "table", "all"],
        "rules4": ["ip", "-4", "rule", "show"],
        "rules6": ["ip", "-6", "rule", "show"],
        "links": ["ip", "-o", "link", "show"],
        "addresses": ["ip", "-o", "addr", "show"],
        "nft": ["nft", "list", "ruleset"],
        "resolv": ["cat", "/etc/resolv.conf"],
    }.items():
        out = cli(*argv).stdout
        if name == "links":  # counters and state flags are not ours
            out = "\n".join(line.split(":")[1].strip() for line in out.splitlines())
        parts[name] = out
    parts["journal"] = os.path.exists(os.path.join(data_dir, "Larkspire", "recovery.jsonl"))
    state = os.path.join(data_dir, "Larkspire", "dns")
    parts["dns_state"] = sorted(os.listdir(state)) if os.path.isdir(state) else []
    return parts


def differences(before, after):
    return {k: (before[k], after[k]) for k in before if before[k] != after[k]}


class Service:
    """The service under the supervisor; lines of the supervisor are read as they come."""

    def __init__(self, install, data, state):
        env = dict(os.environ, ProgramData=data, LK_TEST_SITE_HOST=os.environ["LAB_SITE_HOST"],
                   LK_TEST_SITE_URL=os.environ["LAB_SITE_URL"])
        # Its socket folder is `state`, seen by the clients that client_in_lab.sh runs.
        self.proc = subprocess.Popen(
            [SERVICE_IN_LAB, state, os.environ["LK_SUPERVISOR"], os.path.join(install, "larkspire_vpn_service")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []

    def next_line(self):
        line = self.proc.stdout.readline().rstrip("\n")
        self.lines.append(line)
        return line

    def wait_ready(self):
        line = self.next_line()
        if line != "READY":
            raise AssertionError(f"service did not report READY: {line!r}")

    def wait_end(self):
        while True:
            line = self.next_line()
            if not line or line.startswith("EXIT") or line.startswith("SIGNAL"):
                self.proc.wait()
                return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
            return self.wait_end()
        return None


class Lab:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lk-connect-lab-")
        self.install = os.path.join(self.root, "install")
        self.data = os.path.join(self.root, "data")
        self.state = os.path.join(self.root, "run-larkspire")
        os.makedirs(self.data)
        os.makedirs(self.state)
        os.chmod(self.root, 0o755)
        subprocess.run([os.environ["LK_STAGE_INSTALL"], "--native", "--service", os.environ["LK_SERVICE"],
                        "--bridge", os.environ["LK_CLIENT"], os.environ["LK_BUILD"], self.install], check=True)
        self.service = None
        self.next_id = 1

    def close(self):
        if self.service:
            self.service.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        self.service = Service(self.install, self.data, self.state)
        self.service.wait_ready()

    def ask(self, command):
        self.next_id += 1
        body = json.dumps({"version": 1, "id": self.next_id, "command": command}, separators=(",", ":"))
        out = subprocess.run([CLIENT_IN_LAB, self.state, os.path.join(self.install, "larkspire_desktop_core"),
                              "send", "5000", body], capture_output=True, text=True, timeout=120).stdout
        out = out.strip()
        if not out.startswith("RESPONSE "):
            return {"transport_error": out}
        return json.loads(out[len("RESPONSE "):])

    def peer_config(self, kill_switch=True, allow_lan=False):
        return {"tunnel_ip": os.environ["LAB_CLIENT_ADDR"] + "/32", "dns": [os.environ["LAB_DNS"]],
                "endpoint": os.environ["LAB_ENDPOINT"],
                "server_public_key": os.environ["LAB_SERVER_PUBLIC_KEY"],
                "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive": 25, "mtu": 1420,
                "kill_switch_enabled": kill_switch, "allow_lan": allow_lan}

    def register_our_key(self):
        answer = self.ask("public_key")
        key = answer["result"]["public_key"]
        subprocess.run(["bash", LAB_SH, "peer", key, os.environ["LAB_CLIENT_ADDR"]], check=True)

    def timing(self):
        path = os.path.join(self.data, "connect-timing.log")
        events = {}
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    name, ms = line.rsplit(" ", 1)
                    events[name] = int(ms)
            os.remove(path)
        return events


failures = []


def check(what, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + what + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


def scenario_e2e(lab):
    lab.start()
    lab.register_our_key()
    before = snapshot(lab.data)
    start = int(time.time() * 1000)
    # No LAN access: its 10.0.0.0/8 route would take the lab's tunnel addresses past the tunnel.
    answer = lab.ask({"connect": lab.peer_config(kill_switch=True)})
    end = int(time.time() * 1000)
    result = answer.get("result") or {}
    check("connect answers healthy and connected", answer.get("ok") is True and result.get("phase") == "healthy"
          and result.get("connected") is True, answer)
    if answer.get("ok"):
        t = lab.timing()
        steps_done = t.get("step dns_set", start)
        probes_start = t.get("dns_probe_start", steps_done)
        probes_end = t.get("https_probe_end", probes_start)
        print(f"TIMING connect_to_healthy_ms={end - start} connect_steps_ms={steps_done - start} "
              f"handshake_wait_ms={probes_start - steps_done} probes_ms={probes_end - probes_start} "
              f"dns_probe_ms={t.get('dns_probe_end', probes_start) - probes_start} "
              f"https_probe_ms={probes_end - t.get('dns_probe_end', probes_start)}", flush=True)
        inside = os.environ["LAB_INSIDE_HOST"]
        check("the inside host answers through the tunnel", cli("ping", "-c", "1", "-W", "3", inside).returncode == 0)
        resolved = cli("getent", "ahostsv4", os.environ["LAB_SITE_HOST"]).stdout.split()
        check("names resolve through the tunnel's DNS", resolved[:1] == [inside], resolved)
        check("inside.lab.test resolves through the tunnel's DNS",
              cli("getent", "ahostsv4", "inside.lab.test").stdout.split()[:1] == [inside])
        isp = os.environ["LAB_GATEWAY"]
        check("kill switch blocks the ISP router outside the tunnel",
              cli("ping", "-c", "1", "-W", "2", isp).returncode != 0)
        check("kill switch blocks the ISP DNS outside the tunnel",
              cli("dig", "+short", "+time=1", "+tries=1", "@" + os.environ["LAB_ISP_DNS"],
                  os.environ["LAB_SITE_HOST"]).returncode != 0)
        stats = lab.ask("stats").get("result") or {}
        check("stats show traffic and the handshake", stats.get("rx_bytes", 0) > 0 and
              stats.get("last_handshake_sec", 0) > 0, stats)
    answer = lab.ask("disconnect")
    check("disconnect answers disconnected", (answer.get("result") or {}).get("phase") == "disconnected", answer)
    diff = differences(before, snapshot(lab.data))
    check("nothing of the connect is left", not diff, diff)


def main():
    if os.geteuid() != 0 or not NS:
        print("needs root and a lab (tests/lab/lab.sh run)", file=sys.stderr)
        return SKIP
    scenario = sys.argv[1]
    lab = Lab()
    try:
        {"e2e": scenario_e2e}[scenario](lab)
    finally:
        lab.close()
    print(f"{len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
