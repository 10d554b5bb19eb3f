#!/usr/bin/env python3
"""Our tunnel against a wireguard-go client, side by side in one lab (run by tunnel_bench.sh).

The receiver (iperf3 server, ping target) sits one hop behind the server, or with PLACEMENT=server
on the server itself; BUSY=N runs the rounds beside N busy loops.
Both clients use the lab's client key against the lab's one wireguard-go server, one at a time, in
interleaved rounds, each started by the next client in turn (ours, wireguard-go; wireguard-go, ours;
...). Each round of each side: bring the client up, its resident memory before it has carried
anything, ping at rest, an upload and a download of SECONDS each with pings running alongside, then
an idle period for wake-ups and resident memory after the traffic, then take the client down. The
server's UDP socket
buffers are raised first so that it is not the party that drops (SERVER_BUFFERS=default leaves them
as the kernel made them); its drops are printed per run.
Last come connects through the real service against the same steps done by hand, interleaved.

Prints one line per measure: `NAME: ours X, wireguard-go Y, ratio Z` (medians, min-max in brackets),
for every throughput run which side's CPU was saturated, and the client CPU per Gbit beside the
cipher's own floor as the engine bench measures it.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
LAB_SH = os.path.join(ROOT, "tests", "lab", "lab.sh")
E2E = os.path.join(ROOT, "tests", "e2e")  # its launchers into the lab's client namespace
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = int(os.environ.get("SECONDS_RUN", "10"))
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "10"))
CONNECTS = int(os.environ.get("CONNECTS", "5"))
# Another build of our tunnel (say main's) to run in the same rounds, for an old/new comparison.
OLD_BUILD = os.path.abspath(os.environ["OLD_BUILD"]) if os.environ.get("OLD_BUILD") else None
# Where the receiver (the iperf3 server, the ping target) sits; see PLACEMENTS.
PLACEMENT = os.environ.get("PLACEMENT", "behind")
# "raised" (default): the server's UDP socket buffers are raised so that it is not the party that
# drops; "default": they stay as the kernel made them, as on a server nobody tuned.
SERVER_BUFFERS = os.environ.get("SERVER_BUFFERS", "raised")
# Busy loops that run beside the rounds, one per core asked for (0: none).
BUSY = int(os.environ.get("BUSY", "0"))
PING_INTERVAL = 0.02
SATURATED = 0.85  # share of one core from which a thread counts as the cap
TCK = os.sysconf("SC_CLK_TCK")
E = os.environ
NS_CLI, NS_SRV = E["LAB_NS_CLI"], E["LAB_NS_SRV"]
# The receiver's own namespace when it sits behind the server, and its address there.
NS_NET = E["LAB_PREFIX"] + "net"
NET_ADDR, NET_GATEWAY = "10.200.3.2", "10.200.3.1"
PLACEMENTS = {
    "behind": "one hop behind the VPN server, in a namespace of its own on a link that receives as a card "
              "does (threaded NAPI with GRO), the server forwarding and masquerading to it as to the internet",
    "server": "on the VPN server itself (its inside host on lo), behind the server's TUN device, which hands "
              "its TCP every packet alone",
}
if PLACEMENT not in PLACEMENTS:
    sys.exit(f"tunnel_bench: PLACEMENT must be one of {', '.join(PLACEMENTS)}, not {PLACEMENT!r}")
TARGET = NET_ADDR if PLACEMENT == "behind" else E["LAB_INSIDE_HOST"]


def run(*argv, check=True, **kw):
    return subprocess.run(argv, capture_output=True, text=True, check=check, **kw)


def cli(*argv, **kw):
    return run("ip", "netns", "exec", NS_CLI, *argv, **kw)


def lab(*argv, **kw):
    return run("bash", LAB_SH, *argv, **kw)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# --- processes -----------------------------------------------------------------------------------

def thread_ticks(pid):
    """{tid: (comm, user + system ticks)} of every thread of PID."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[tid] = (comm, int(fields[11]) + int(fields[12]))
    return out


def ctx_switches(pid, tid=None):
    tids = [tid] if tid else os.listdir(f"/proc/{pid}/task")
    total = 0
    for t in tids:
        with open(f"/proc/{pid}/task/{t}/status") as f:
            total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
    return total


def memory_mb(pid):
    """{'rss', 'pss', 'anon'} of PID in MB: what is resident, its proportional share of it (shared pages
    split among the processes mapping them) and its anonymous part (what no file backs: the process's
    own, not the shared libraries it maps)."""
    fields = {"VmRSS:": "rss", "RssAnon:": "anon", "Pss:": "pss"}
    out = dict.fromkeys(fields.values(), 0.0)
    for name in (f"/proc/{pid}/status", f"/proc/{pid}/smaps_rollup"):
        with open(name) as f:
            for line in f:
                key = line.split(maxsplit=1)[0] if line.strip() else ""
                if key in fields:
                    out[fields[key]] = int(line.split()[1]) / 1024
    return out


class CpuWindow:
    """CPU time of a process over a window: its total and its busiest thread, as shares of a core."""

    def __init__(self, pid):
        self.pid, self.start, self.t0 = pid, thread_ticks(pid), time.monotonic()

    def end(self):
        now, secs = thread_ticks(self.pid), time.monotonic() - self.t0
        used = {tid: ticks - self.start.get(tid, (None, 0))[1] for tid, (_, ticks) in now.items()}
        total = sum(used.values()) / TCK
        busiest = max(used, key=used.get) if used else None
        return {"seconds": total, "cores": total / secs,
                "busiest": (now[busiest][0], used[busiest] / TCK / secs) if busiest else ("-", 0.0)}


def udp_stat(ns, field):
    """The UDP counter FIELD of namespace NS so far."""
    out = run("ip", "netns", "exec", ns, "cat", "/proc/net/snmp").stdout.splitlines()
    rows = [line.split() for line in out if line.startswith("Udp:")]
    return int(rows[1][rows[0].index(field)])


def udp_drops(ns):
    """Datagrams dropped for a full receive buffer in namespace NS so far."""
    return udp_stat(ns, "RcvbufErrors")


def sysctl_value(name):
    """A sysctl of the server's namespace, as text."""
    return run("ip", "netns", "exec", NS_SRV, "sysctl", "-n", name).stdout.strip()


def raise_server_buffers(pid, size=8 << 20):
    """Raises the buffers of the server's UDP sockets in place: a duplicate of each socket taken
    with pidfd_getfd shares it, so setsockopt on the copy changes the server's own."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    done = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    continue
            except OSError:
                continue
            local = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
            if local < 0:
                continue
            s = socket.socket(fileno=local)
            try:
                if s.type == socket.SOCK_DGRAM:
                    s.setsockopt(socket.SOL_SOCKET, 33, size)  # SO_RCVBUFFORCE
                    s.setsockopt(socket.SOL_SOCKET, 32, size)  # SO_SNDBUFFORCE
                    done.append(s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))
            finally:
                s.close()
    finally:
        os.close(pidfd)
    return done


def links_receive_on_their_own_threads():
    """Makes every end of the lab's links take what arrives as a network card does: into its own
    queue, handled by a kernel thread of its own (threaded NAPI). Otherwise a veth hands a packet
    straight to the receiving side on the sending thread, so a client's CPU would carry the
    router's forwarding and the server's receive, and the server's the client's receive. A
    forwarded packet takes that queue only from a link that does no TCP segmentation (the router
    originates no TCP). The end hosts' links cut UDP GSO messages on the sender's own thread, as a
    card without UDP segmentation makes the kernel do."""
    for ns, dev in ((NS_CLI, E["LAB_PHYS_IF"]), (E["LAB_NS_ISP"], "isp0"), (E["LAB_NS_ISP"], "isp1"),
                    (NS_SRV, "srv0")):
        host = dev in (E["LAB_PHYS_IF"], "srv0")
        receive_as_a_card(ns, dev, ["rx-udp-gro-forwarding", "on",
                                    *(["tx-udp-segmentation", "off"] if host else ["tso", "off"])])


def receive_as_a_card(ns, dev, features):
    """DEV in NS: GRO and FEATURES, a receive thread of its own, and a transmit queue. A veth has none
    of its own and drops what the peer's receive ring cannot take; with a queue it stops and holds
    the rest there as a card's driver does when its ring is full (the kernel's default queue here,
    of the link's 1000 packets), so a burst waits rather than being lost at the first hop."""
    run("ip", "netns", "exec", ns, "ethtool", "-K", dev, "gro", "on", *features)
    run("ip", "netns", "exec", ns, "sh", "-c", f"echo 1 > /sys/class/net/{dev}/threaded")
    run("tc", "-n", ns, "qdisc", "replace", "dev", dev, "root", "pfifo_fast")


class Receiver:
    """With PLACEMENT=behind, the receiver's namespace one hop behind the server, linked to it as the
    lab's other links are (every end receives on a kernel thread of its own with GRO, and neither does
    TCP segmentation: the server forwards the packets it writes one by one, and the receiver's frames
    reach the wire at the link's size as a card's TSO would put them there, so each side merges what
    arrives). Its iperf3 server runs there; the namespace, the server's link to it and the server's
    masquerade towards it are removed on leaving, also after a failure."""

    def __enter__(self):
        self.iperf, self.made = None, False
        if PLACEMENT != "behind":
            return self
        try:
            run("ip", "netns", "add", NS_NET)
            self.made = True
            run("ip", "-n", NS_NET, "link", "set", "lo", "up")
            run("ip", "link", "add", "srv1", "netns", NS_SRV, "type", "veth", "peer", "name", "net0", "netns", NS_NET)
            for ns, dev, addr in ((NS_SRV, "srv1", NET_GATEWAY), (NS_NET, "net0", NET_ADDR)):
                run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
                run("ip", "-n", ns, "link", "set", dev, "up")
                receive_as_a_card(ns, dev, ["tso", "off"])
            run("ip", "netns", "exec", NS_SRV, "nft", "-f", "-", input=(
                f"table ip {self.nat_table()} {{\n chain post {{\n  type nat hook postrouting priority srcnat; "
                f"policy accept;\n  ip saddr 10.66.0.0/24 oifname \"srv1\" masquerade\n }}\n}}\n"))
            self.iperf = subprocess.Popen(["ip", "netns", "exec", NS_NET, "iperf3", "-s"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not run("ip", "netns", "exec", NS_NET, "ss", "-Htln", "sport = :5201").stdout.strip():
                if self.iperf.poll() is not None:
                    raise SystemExit("tunnel_bench: the receiver's iperf3 server did not start")
                time.sleep(0.05)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        if self.iperf:
            self.iperf.terminate()
            self.iperf.wait()
        if self.made:
            run("ip", "netns", "exec", NS_SRV, "nft", "delete", "table", "ip", self.nat_table(), check=False)
            run("ip", "netns", "del", NS_NET, check=False)  # takes the link with it

    @staticmethod
    def nat_table():
        return E["LAB_PREFIX"] + "net"


class BusyLoops:
    """BUSY processes that spin for as long as the rounds run, so that the clients share the machine's
    cores with work that never sleeps; the scheduler places them."""

    def __enter__(self):
        self.procs = []
        try:
            for _ in range(BUSY):
                self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        for p in self.procs:
            p.kill()
            p.wait()


# --- the two clients ----------------------------------------------------------------------------

def tun_drops(ns, ifname):
    """Packets the TUN device NAME in NS dropped on their way to its reader (its queue was full)."""
    out = run("ip", "netns", "exec", ns, "cat", f"/sys/class/net/{ifname}/statistics/tx_dropped", check=False)
    return int(out.stdout.strip() or 0)


class Ours:
    ifname = "Larkspire"

    def __init__(self, build=BUILD, name="ours"):
        self.build, self.name = build, name

    def up(self):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", NS_CLI, os.path.join(self.build, "bench", "tunnel", "lk_tunnel_up"),
             os.path.join(self.build, "native", "platform", "tun", "liblktun.so")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("up "):
            raise SystemExit(f"tunnel_bench: our tunnel did not come up: {line!r}")
        self.pid = int(line.split()[1])
        self.worker = next(t for t, (comm, _) in thread_ticks(self.pid).items() if comm == "lk-tunnel")

    def wakeup_counter(self):
        return lambda: ctx_switches(self.pid, self.worker)

    def down(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class WireguardGo:
    name = "wireguard-go"
    ifname = E["LAB_WG_CLIENT_IF"]

    def up(self):
        lab("client-wggo")
        with open(os.path.join(E["LAB_DIR"], "wgcli.pid")) as f:
            self.pid = int(f.read())

    def wakeup_counter(self):
        return lambda: ctx_switches(self.pid)

    def down(self):
        os.kill(self.pid, 15)
        for _ in range(300):
            if not os.path.exists(f"/proc/{self.pid}") or open(f"/proc/{self.pid}/stat").read().split()[2] == "Z":
                break
            time.sleep(0.05)
        cli("ip", "link", "del", E["LAB_WG_CLIENT_IF"], check=False)


# --- measures -----------------------------------------------------------------------------------

class Pinger:
    """ping at PING_INTERVAL for SECS seconds in the background; rtts and losses when joined. A
    count, not a deadline: the last pings get their full second to be answered."""

    def __init__(self, secs):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", NS_CLI, "ping", "-n", "-i", str(PING_INTERVAL), "-c",
             str(int(secs / PING_INTERVAL)), "-W", "1", TARGET], stdout=subprocess.PIPE, text=True)

    def join(self):
        out = self.proc.communicate()[0]
        rtts = [float(m) for m in re.findall(r"time=([0-9.]+) ms", out)]
        m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
        sent, got = (int(m.group(1)), int(m.group(2))) if m else (len(rtts), len(rtts))
        return rtts, sent - got


def wait_for_ping():
    for _ in range(50):
        if cli("ping", "-c", "1", "-W", "1", TARGET, check=False).returncode == 0:
            return
    raise SystemExit("tunnel_bench: no ping through the tunnel")


def link_drops():
    """Packets the lab's links dropped so far, in all their namespaces: a peer's receive ring full
    (counted by the sending veth) or a transmit queue full."""
    total = 0
    for ns in (NS_CLI, E["LAB_NS_ISP"], NS_SRV, *([NS_NET] if PLACEMENT == "behind" else [])):
        for link in json.loads(run("ip", "-n", ns, "-s", "-j", "link", "show", "type", "veth").stdout or "[]"):
            total += link.get("stats64", {}).get("tx", {}).get("dropped", 0)
        for q in json.loads(run("tc", "-n", ns, "-s", "-j", "qdisc", "show").stdout or "[]"):
            if q.get("dev", "").startswith(("cli0", "isp", "srv0", "srv1", "net0")):
                total += q.get("drops", 0)
    return total


def tun_count(ns, ifname, what):
    """Packets of the TUN device NAME in NS so far: 'rx' were written into it, 'tx' read from it (a
    merged packet counts once)."""
    out = run("ip", "netns", "exec", ns, "cat", f"/sys/class/net/{ifname}/statistics/{what}_packets", check=False)
    return int(out.stdout.strip() or 0)


def tun_writes(ns, ifname):
    return tun_count(ns, ifname, "rx")


def server_tun_counts():
    """(written, read) packets of the server's TUN device: the server writes each packet whole, so
    these count the transfer's data segments and the acknowledgements its TCP sends back, or the
    other way round for a download."""
    return tuple(tun_count(NS_SRV, E["LAB_WG_SERVER_IF"], w) for w in ("rx", "tx"))


def throughput(client, server_pid, reverse):
    wakeups, t0 = client.wakeup_counter(), time.monotonic()
    w0, wr0 = wakeups(), tun_writes(NS_CLI, client.ifname)
    cpu_c, cpu_s = CpuWindow(client.pid), CpuWindow(server_pid)
    drops_s, drops_c = udp_drops(NS_SRV), udp_drops(NS_CLI)
    tun_s, tun_c = tun_drops(NS_SRV, E["LAB_WG_SERVER_IF"]), tun_drops(NS_CLI, client.ifname)
    srv0, links0 = server_tun_counts(), link_drops()
    pinger = Pinger(SECONDS)
    argv = ["iperf3", "-c", TARGET, "-t", str(SECONDS), "--connect-timeout", "5000", "-J"]
    out = cli(*argv, *(["-R"] if reverse else []), check=False).stdout
    c, s = cpu_c.end(), cpu_s.end()
    wake = (wakeups() - w0) / (time.monotonic() - t0)
    writes = tun_writes(NS_CLI, client.ifname) - wr0
    written, read = (b - a for a, b in zip(srv0, server_tun_counts()))
    # Acknowledgements per 100 data segments: upload's come from the server's TCP, download's from the
    # client's (through the tunnel, so the server writes them).
    data, acks = (written, read) if not reverse else (read, written)
    acks_per_100 = 100 * acks / data if data else 0.0
    # Each packet the server read from its TUN device is one datagram to the client (the client's
    # UDP counters count a train the kernel joined once).
    per_write = read / writes if writes else 0.0
    rtts, lost = pinger.join()
    links = link_drops() - links0
    try:
        bps = json.loads(out)["end"]["sum_received"]["bits_per_second"]
    except (ValueError, KeyError):
        bps = 0.0
    return {"mbps": bps / 1e6, "cpu_per_gbit": c["seconds"] / (bps * SECONDS / 1e9) if bps else float("inf"),
            "client": c, "server": s, "server_drops": udp_drops(NS_SRV) - drops_s,
            "client_drops": udp_drops(NS_CLI) - drops_c, "rtts": rtts, "lost": lost,
            "server_tun_drops": tun_drops(NS_SRV, E["LAB_WG_SERVER_IF"]) - tun_s,
            "client_tun_drops": tun_drops(NS_CLI, client.ifname) - tun_c, "wake": wake,
            "per_write": per_write, "acks_per_100": acks_per_100, "link_drops": links}


def saturation(r):
    capped = []
    if r["client"]["busiest"][1] >= SATURATED:
        capped.append(f"client thread {r['client']['busiest'][0]} {r['client']['busiest'][1]:.2f}")
    if r["server"]["busiest"][1] >= SATURATED:
        capped.append(f"server thread {r['server']['busiest'][0]} {r['server']['busiest'][1]:.2f}")
    return "saturated: " + (", ".join(capped) if capped else f"none (no thread at {SATURATED} of a core)")


def round_of(client, server_pid, results):
    client.up()
    time.sleep(1)  # its start-up done; it has carried nothing yet
    rest_memory = memory_mb(client.pid)
    wait_for_ping()
    rest = Pinger(max(2, SECONDS // 5))
    rest_rtts, _ = rest.join()
    up = throughput(client, server_pid, reverse=False)
    down = throughput(client, server_pid, reverse=True)
    time.sleep(1)  # the transfers' last acknowledgements and timers
    count = client.wakeup_counter()
    w0 = count()
    time.sleep(IDLE_SECONDS)
    wakeups = (count() - w0) / IDLE_SECONDS
    after_memory = memory_mb(client.pid)
    client.down()
    r = results.setdefault(client.name, {"up": [], "down": [], "rest": [], "wake": [], "rss": [], "pss": [],
                                         "anon": [], "rss_after": [], "anon_after": []})
    r["up"].append(up)
    r["down"].append(down)
    r["rest"] += rest_rtts
    r["wake"].append(wakeups)
    for key in ("rss", "pss", "anon"):
        r[key].append(rest_memory[key])
    r["rss_after"].append(after_memory["rss"])
    r["anon_after"].append(after_memory["anon"])
    for what, x in (("upload", up), ("download", down)):
        print(f"  {client.name:12} {what:8} {x['mbps']:7.1f} Mbit/s  client {x['client']['cores']:.2f} cores "
              f"(busiest {x['client']['busiest'][0]} {x['client']['busiest'][1]:.2f}), server "
              f"{x['server']['cores']:.2f} cores (busiest {x['server']['busiest'][1]:.2f}); drops: server UDP "
              f"{x['server_drops']} TUN {x['server_tun_drops']}, client UDP {x['client_drops']} TUN "
              f"{x['client_tun_drops']}, links {x['link_drops']}; pings p50 {pct(x['rtts'], 50):.2f} "
              f"p99 {pct(x['rtts'], 99):.2f} ms, lost "
              f"{x['lost']}; {x['wake']:.0f} wake-ups/s, {x['per_write']:.1f} datagrams per TUN write, "
              f"{x['acks_per_100']:.0f} ACKs per 100 segments; "
              f"{saturation(x)}",
              flush=True)
    print(f"  {client.name:12} idle     {wakeups:.1f} wake-ups/s, at rest RSS {rest_memory['rss']:.1f} MB "
          f"(PSS {rest_memory['pss']:.1f}, anonymous {rest_memory['anon']:.1f}), after traffic RSS "
          f"{after_memory['rss']:.1f} MB (anonymous {after_memory['anon']:.1f})", flush=True)


# --- the cipher's floor -------------------------------------------------------------------------

def cipher_floor():
    """(s CPU per Gbit, core): the engine bench's floor, a seal or an open of each 1,420-byte packet
    with the fastest AEAD here, pinned to one core; None when the engine bench is not built."""
    bench = os.path.join(BUILD, "bench", "wg-engine", "wg_engine_bench")
    if not os.path.exists(bench):
        return None
    core = os.cpu_count() - 1
    out = run("taskset", "-c", str(core), bench, check=False).stdout
    m = re.search(r"^cipher floor: .* ([0-9.]+) s CPU per Gbit", out, re.M)
    return (float(m.group(1)), core) if m else None


# --- connect to healthy -------------------------------------------------------------------------

def by_hand_connect():
    """What a connect does, done with the peer's tools: the wireguard-go client, addresses, MTU,
    routes, a kill-switch table, then the handshake, the tunnel DNS and an HTTPS request."""
    ifname, table = E["LAB_WG_CLIENT_IF"], E["LAB_PREFIX"] + "bh"
    lab("peer", E["LAB_CLIENT_PUBLIC_KEY"], E["LAB_CLIENT_ADDR"])
    rules = os.path.join(E["LAB_DIR"], "by-hand.nft")
    with open(rules, "w") as f:
        f.write(f"table inet {table} {{\n chain out {{\n  type filter hook output priority 0; policy drop;\n"
                f"  oifname \"lo\" accept\n  oifname \"{ifname}\" accept\n"
                f"  ip daddr {E['LAB_ENDPOINT_IP']} udp dport {E['LAB_ENDPOINT_PORT']} accept\n }}\n}}\n")
    t0 = time.monotonic()
    proc = subprocess.Popen(["ip", "netns", "exec", NS_CLI, "wireguard-go", "-f", ifname],
                            env=dict(E, LOG_LEVEL="error"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sock = f"/var/run/wireguard/{ifname}.sock"
        while not os.path.exists(sock):
            time.sleep(0.002)
        cli("wg", "set", ifname, "private-key", os.path.join(E["LAB_DIR"], "client.key"), "peer",
            E["LAB_SERVER_PUBLIC_KEY"], "endpoint", E["LAB_ENDPOINT"], "allowed-ips", "0.0.0.0/0",
            "persistent-keepalive", "25")
        cli("ip", "addr", "add", E["LAB_CLIENT_ADDR"] + "/32", "dev", ifname)
        cli("ip", "link", "set", ifname, "mtu", "1420", "up")
        cli("ip", "route", "replace", E["LAB_ENDPOINT_IP"] + "/32", "via", E["LAB_GATEWAY"], "dev", E["LAB_PHYS_IF"])
        cli("ip", "route", "replace", "0.0.0.0/1", "dev", ifname)
        cli("ip", "route", "replace", "128.0.0.0/1", "dev", ifname)
        cli("nft", "-f", rules)
        while cli("wg", "show", ifname, "latest-handshakes").stdout.split()[1:2] in ([], ["0"]):
            time.sleep(0.002)
        cli("dig", "+short", "+time=2", "+tries=1", "@" + E["LAB_DNS"], E["LAB_SITE_HOST"])
        cli("curl", "-sSf", "--max-time", "10", "--cacert", E["LAB_CA_CERT"], "--resolve",
            f"{E['LAB_SITE_HOST']}:443:{E['LAB_INSIDE_HOST']}", E["LAB_SITE_URL"], "-o", "/dev/null")
        return (time.monotonic() - t0) * 1000
    finally:
        proc.terminate()
        proc.wait()
        cli("nft", "delete", "table", "inet", table, check=False)
        cli("ip", "link", "del", ifname, check=False)
        drop_endpoint_route()


def drop_endpoint_route():
    """The clients' endpoint route, which the service sets up itself (and reads back)."""
    cli("ip", "route", "del", E["LAB_ENDPOINT_IP"] + "/32", check=False)


class InstalledService:
    """The service's timed test build, installed with the service tests' pipe client as its bridge (its
    hash in manifest.sha256), under the supervisor in the client namespace with the lab CA trusted."""

    def __init__(self, programs):
        self.root = tempfile.mkdtemp(prefix="lk-tunnel-bench-")
        self.install, self.data, self.state = (os.path.join(self.root, d) for d in ("install", "data", "run"))
        os.makedirs(self.data)
        os.makedirs(self.state)
        os.chmod(self.root, 0o755)
        run(os.path.join(ROOT, "tools", "stage-install"), "--native", "--service", programs["service"],
            "--bridge", programs["client"], BUILD, self.install)
        self.supervisor = programs["supervisor"]
        self.proc = None
        self.next_id = 1

    def start(self):
        env = dict(E, ProgramData=self.data, LK_TEST_SITE_HOST=E["LAB_SITE_HOST"],
                   LK_TEST_SITE_URL=E["LAB_SITE_URL"])
        self.proc = subprocess.Popen([os.path.join(E2E, "service_in_lab.sh"), self.state, self.supervisor,
                                      os.path.join(self.install, "larkspire_vpn_service")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline().strip()
        if line != "READY":
            raise SystemExit(f"tunnel_bench: the service did not report READY: {line!r}")

    def ask(self, command):
        self.next_id += 1
        body = json.dumps({"version": 1, "id": self.next_id, "command": command}, separators=(",", ":"))
        out = run(os.path.join(E2E, "client_in_lab.sh"), self.state,
                  os.path.join(self.install, "larkspire_desktop_core"), "send", "5000", body, check=False,
                  timeout=120).stdout.strip()
        return json.loads(out[len("RESPONSE "):]) if out.startswith("RESPONSE ") else {"transport_error": out}

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
            for line in self.proc.stdout:
                if line.startswith(("EXIT", "SIGNAL")):
                    break
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def peer_config():
    return {"tunnel_ip": E["LAB_CLIENT_ADDR"] + "/32", "dns": [E["LAB_DNS"]], "endpoint": E["LAB_ENDPOINT"],
            "server_public_key": E["LAB_SERVER_PUBLIC_KEY"], "allowed_ips": ["0.0.0.0/0"],
            "persistent_keepalive": 25, "mtu": 1420, "kill_switch_enabled": True, "allow_lan": False}


def built(name):
    """The path of program NAME in the build, or None."""
    found = run("find", BUILD, "-name", name, "-type", "f", "-perm", "-u+x", check=False).stdout.split()
    return found[0] if found else None


def connects():
    drop_endpoint_route()
    programs = {"service": built("e2e_timed_service"), "client": built("svc_test_client"),
                "supervisor": built("larkspire_supervisor")}
    for what, path in programs.items():
        if not path:
            print(f"tunnel_bench: the {what} program is not built; connect not measured")
            return [], []
    service = InstalledService(programs)
    ours, hand = [], []
    try:
        service.start()
        key = service.ask("public_key")["result"]["public_key"]
        for _ in range(CONNECTS):
            lab("peer", key, E["LAB_CLIENT_ADDR"])
            t0 = time.monotonic()
            answer = service.ask({"connect": peer_config()})
            ms = (time.monotonic() - t0) * 1000
            if answer.get("ok"):
                ours.append(ms)
            else:
                print(f"tunnel_bench: connect failed: {answer}")
            service.ask("disconnect")
            hand.append(by_hand_connect())
            print(f"  connect to healthy: service {ms:.0f} ms, by hand {hand[-1]:.0f} ms", flush=True)
    finally:
        service.close()
    return ours, hand


# --- report -------------------------------------------------------------------------------------

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, max(0, int(round(p / 100 * len(xs) + 0.5)) - 1))] if xs else float("nan")


def spread(xs, fmt):
    return f"{fmt.format(statistics.median(xs))} ({fmt.format(min(xs))}–{fmt.format(max(xs))})"


def line(name, ours, ref, fmt, unit, pooled=False):
    o = fmt.format(ours) if pooled else spread(ours, fmt)
    r = fmt.format(ref) if pooled else spread(ref, fmt)
    om = ours if pooled else statistics.median(ours)
    rm = ref if pooled else statistics.median(ref)
    ratio = f"{om / rm:.2f}" if rm else ("1.00" if om == rm else "-")
    print(f"{name}: ours {o} {unit}, wireguard-go {r} {unit}, ratio {ratio}")


def main():
    if os.geteuid() != 0:
        print("tunnel_bench: needs root", file=sys.stderr)
        return 77
    # A stop from lab.sh unwinds like an error, so that what the bench set up itself goes too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with open(os.path.join(E["LAB_DIR"], "wgsrv.pid")) as f:
        server = int(f.read())
    load_start = loadavg()
    raised = raise_server_buffers(server) if SERVER_BUFFERS != "default" else None
    # Its TUN device's queue too: at 500 packets it overflows at the rates measured here.
    run("ip", "-n", NS_SRV, "link", "set", "dev", E["LAB_WG_SERVER_IF"], "txqueuelen", "10000")
    print(f"machine: {os.cpu_count()} cores, load average {load_start} at the start")
    links_receive_on_their_own_threads()
    buffers = (f"server UDP socket buffers raised to {raised} bytes (receive, as the kernel reports them)"
               if raised is not None else "server UDP socket buffers left at the kernel's defaults "
               f"(SERVER_BUFFERS=default: {sysctl_value('net.core.rmem_default')} bytes to receive)")
    print(f"{buffers}, its TUN queue to 10000 packets; every link receives on a kernel thread of its own "
          f"and queues what its peer cannot take yet")
    floor = cipher_floor()
    if floor:
        print(f"cipher floor (engine bench, pinned to core {floor[1]}): {floor[0]:.3f} s CPU per Gbit each way")
    for name, what in PLACEMENTS.items():
        print(f"receiver {'(this run)' if name == PLACEMENT else '(another run)'} PLACEMENT={name}: {what}")
    print(f"busy: {BUSY} busy loops beside the rounds, on a machine of {os.cpu_count()} cores" if BUSY else
          "busy: none (BUSY=N runs the rounds beside N busy loops)")
    print(f"{ROUNDS} interleaved rounds of {SECONDS} s upload + {SECONDS} s download each, pings every "
          f"{PING_INTERVAL * 1000:.0f} ms alongside, {IDLE_SECONDS} s idle", flush=True)
    results = {}
    with Receiver(), BusyLoops():
        for i in range(ROUNDS):
            print(f"round {i + 1} (load average {loadavg()})", flush=True)
            clients = [Ours(), *([Ours(OLD_BUILD, "old")] if OLD_BUILD else []), WireguardGo()]
            # Each round starts with the next client, so that no side always runs first (a cold lab) or
            # right after the same other one (its leftovers: buffers, caches, the server's state).
            shift = i % len(clients)
            for client in clients[shift:] + clients[:shift]:
                round_of(client, server, results)
        load_rounds = loadavg()
    print("connects, interleaved (service, by hand, ...)", flush=True)
    c_ours, c_hand = connects()
    load_end = loadavg()

    o, w = results["ours"], results["wireguard-go"]
    print()
    print(f"load average: {load_start} at the start, {load_rounds} after the rounds, {load_end} at the end "
          f"({os.cpu_count()} cores); receiver PLACEMENT={PLACEMENT}, BUSY={BUSY}")
    line("upload throughput", [x["mbps"] for x in o["up"]], [x["mbps"] for x in w["up"]], "{:.0f}", "Mbit/s")
    line("download throughput", [x["mbps"] for x in o["down"]], [x["mbps"] for x in w["down"]], "{:.0f}",
         "Mbit/s")
    line("client CPU per Gbit, upload", [x["cpu_per_gbit"] for x in o["up"]],
         [x["cpu_per_gbit"] for x in w["up"]], "{:.3f}", "s")
    line("client CPU per Gbit, download", [x["cpu_per_gbit"] for x in o["down"]],
         [x["cpu_per_gbit"] for x in w["down"]], "{:.3f}", "s")
    if floor:
        for what, label in (("up", "upload"), ("down", "download")):
            om, wm = (statistics.median(x["cpu_per_gbit"] for x in rs[what]) for rs in (o, w))
            print(f"client CPU per Gbit against the cipher floor ({floor[0]:.3f} s), {label}: ours "
                  f"{om / floor[0]:.2f}x, wireguard-go {wm / floor[0]:.2f}x")
    for what, label in (("up", "upload"), ("down", "download")):
        line(f"ACKs per 100 data segments, {label}", [x["acks_per_100"] for x in o[what]],
             [x["acks_per_100"] for x in w[what]], "{:.0f}", "")
    line("ping p50 at rest", pct(o["rest"], 50), pct(w["rest"], 50), "{:.3f}", "ms", pooled=True)
    line("ping p99 at rest", pct(o["rest"], 99), pct(w["rest"], 99), "{:.3f}", "ms", pooled=True)
    load_o = [r for x in o["up"] + o["down"] for r in x["rtts"]]
    load_w = [r for x in w["up"] + w["down"] for r in x["rtts"]]
    line("ping p50 under load", pct(load_o, 50), pct(load_w, 50), "{:.3f}", "ms", pooled=True)
    line("ping p99 under load", pct(load_o, 99), pct(load_w, 99), "{:.3f}", "ms", pooled=True)
    # Where the pooled figure comes from: each direction queues at a different place.
    for what in ("up", "down"):
        line(f"ping p99 under load, {'upload' if what == 'up' else 'download'} runs",
             pct([r for x in o[what] for r in x["rtts"]], 99), pct([r for x in w[what] for r in x["rtts"]], 99),
             "{:.3f}", "ms", pooled=True)
    line("pings lost under load", sum(x["lost"] for x in o["up"] + o["down"]),
         sum(x["lost"] for x in w["up"] + w["down"]), "{:d}", f"of about {len(load_o)}", pooled=True)
    for what in ("up", "down"):
        line(f"pings lost during {'upload' if what == 'up' else 'download'}", sum(x["lost"] for x in o[what]),
             sum(x["lost"] for x in w[what]), "{:d}", f"of about {len(load_o) // 2}", pooled=True)
    line("idle wake-ups per second", o["wake"], w["wake"], "{:.1f}", "/s")
    line("RSS at rest", o["rss"], w["rss"], "{:.1f}", "MB")
    line("PSS at rest", o["pss"], w["pss"], "{:.1f}", "MB")
    line("anonymous memory at rest", o["anon"], w["anon"], "{:.1f}", "MB")
    line("RSS after traffic", o["rss_after"], w["rss_after"], "{:.1f}", "MB")
    line("anonymous memory after traffic", o["anon_after"], w["anon_after"], "{:.1f}", "MB")
    if c_ours and c_hand:
        print(f"connect to healthy: ours {spread(c_ours, '{:.0f}')} ms (the real service), wireguard-go "
              f"{spread(c_hand, '{:.0f}')} ms (the same steps by hand: wireguard-go, wg, ip, nft, dig, curl), "
              f"ratio {statistics.median(c_ours) / statistics.median(c_hand):.2f}")
    for what, key in (("server drops (UDP receive buffer full)", "server_drops"),
                      ("server drops (TUN queue full)", "server_tun_drops"),
                      ("client drops (UDP receive buffer full)", "client_drops"),
                      ("client drops (TUN queue full)", "client_tun_drops"), ("lab link drops", "link_drops")):
        print(f"{what}, all runs: with ours {sum(x[key] for x in o['up'] + o['down'])}, "
              f"with wireguard-go {sum(x[key] for x in w['up'] + w['down'])}")
    for name, rs in (("ours", o), ("wireguard-go", w)):
        for what in ("up", "down"):
            caps = "; ".join(saturation(x).split(": ", 1)[1] for x in rs[what])
            print(f"saturated, {name} {'upload' if what == 'up' else 'download'} runs: {caps}")
    if OLD_BUILD:
        old_against_new(o, results["old"])
    return 0


def old_against_new(new, old):
    """`NAME: new X, old Y, ratio Z` for what a change of the tunnel moves."""
    print(f"\nthis build against {OLD_BUILD}, same rounds:")

    def cmp(name, n, d, fmt, unit, pooled=False):
        nv, ov = (n, d) if pooled else (statistics.median(n), statistics.median(d))
        ns, os_ = (fmt.format(n), fmt.format(d)) if pooled else (spread(n, fmt), spread(d, fmt))
        print(f"{name}: new {ns} {unit}, old {os_} {unit}, ratio {nv / ov if ov else float('nan'):.2f}")

    for what, label in (("down", "download"), ("up", "upload")):
        cmp(f"{label} throughput", [x["mbps"] for x in new[what]], [x["mbps"] for x in old[what]], "{:.0f}",
            "Mbit/s")
        cmp(f"client CPU per Gbit, {label}", [x["cpu_per_gbit"] for x in new[what]],
            [x["cpu_per_gbit"] for x in old[what]], "{:.3f}", "s")
        cmp(f"worker wake-ups, {label}", [x["wake"] for x in new[what]], [x["wake"] for x in old[what]], "{:.0f}",
            "/s")
        cmp(f"datagrams per TUN write, {label}", [x["per_write"] for x in new[what]],
            [x["per_write"] for x in old[what]], "{:.1f}", "")
        cmp(f"ping p50 under load, {label}", pct([r for x in new[what] for r in x["rtts"]], 50),
            pct([r for x in old[what] for r in x["rtts"]], 50), "{:.3f}", "ms", pooled=True)
        cmp(f"ping p99 under load, {label}", pct([r for x in new[what] for r in x["rtts"]], 99),
            pct([r for x in old[what] for r in x["rtts"]], 99), "{:.3f}", "ms", pooled=True)
    cmp("ping p50 at rest", pct(new["rest"], 50), pct(old["rest"], 50), "{:.3f}", "ms", pooled=True)
    cmp("ping p99 at rest", pct(new["rest"], 99), pct(old["rest"], 99), "{:.3f}", "ms", pooled=True)
    cmp("idle wake-ups per second", new["wake"], old["wake"], "{:.1f}", "/s")
    cmp("RSS at rest", new["rss"], old["rss"], "{:.1f}", "MB")
    cmp("anonymous memory at rest", new["anon"], old["anon"], "{:.1f}", "MB")
    cmp("RSS after traffic", new["rss_after"], old["rss_after"], "{:.1f}", "MB")


if __name__ == "__main__":
    sys.exit(main())
