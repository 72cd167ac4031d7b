#!/usr/bin/env python3
"""The tunnel's figures, measured with the real binary (bench/README.md says what each one means).

  tunnel_bench.py lab [options]       bulk goodput of dial -> serve over the direct path in the network lab
                                      (both hosts public) beside wireguard-go carrying iperf3, per scenario;
                                      1-byte round trips; the time until connect reports "direct" behind NATs
  tunnel_bench.py loopback [options]  on loopback, in a network namespace of its own: dial's time to first
                                      byte, connect's time to "direct", and the bulk goodput of dial -> serve
                                      over the direct path and forced onto the relay
  tunnel_bench.py faults [options]    in the lab, every byte checked: a transfer under loss, duplication and
                                      reordering; one across a cut of the direct path, the fall back to the
                                      relay and the return; many connections through one connect at once

lab, loopback and faults need root (namespaces, nft, wireguard-go, perf for --perf/--stat). Each prints one
JSON line per measurement and a summary at the end. On a shared machine run them under
`flock /work/briefs/measure.lock`. The other subcommands (echo, rr, digest, many) are helpers the drivers
run inside lab hosts.
"""
import argparse, fcntl, hashlib, json, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
NETLAB_PLACES = [os.environ.get("NETLAB", ""), os.path.join(HERE, "../../shared/lab/netlab"), "/work/shared/lab/netlab"]
F_SETPIPE_SZ = 1031
CHUNK = 1 << 20
LISTENING = re.compile(r".*🐈 listening .*: (cv[A-Za-z0-9_-]+)")
SCENARIOS = {  # name: netlab options (both hosts public; "--impair a": one stage on A's uplink, so these
    # figures are end to end: a 25 ms stage gives a 50 ms round trip)
    "none": [],
    "passthrough": ["--impair", "a"],
    "rtt50": ["--delay", "25", "--impair", "a"],
    "rtt50loss": ["--delay", "25", "--loss", "0.5", "--impair", "a"],
    "rate100": ["--rate", "100", "--impair", "a"],
    # Both hosts behind NATs that defeat punching: every byte crosses the relay (compare with "none").
    "relay": ["--a", "symnat", "--b", "symnat"],
}
# Scenarios without a direct path: measured from the first byte, no kernel figure (A cannot reach B).
RELAY_ONLY = {"relay"}
# Ethernet frame of one full tunnel datagram: 1280-byte inner packet, WireGuard's 32 bytes, UDP, IPv4, Ethernet.
FRAME = 1280 + 32 + 8 + 20 + 14
OUR_PAYLOAD = 1280 - 40 - 20 - 12  # IPv6, TCP, timestamps


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def emit(obj):
    print(json.dumps(obj), flush=True)


def load():
    return os.getloadavg()[0]


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def big_pipe(fd):
    try:
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass


class lines:
    """Every line of a stream with the monotonic time it came, collected on a thread."""

    def __init__(self, stream):
        self.items, self.cv = [], threading.Condition()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for raw in stream:
            with self.cv:
                self.items.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cv.notify_all()
        with self.cv:
            self.items.append((time.monotonic(), None))
            self.cv.notify_all()

    def wait(self, pattern, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, l in self.items:
                    if l is not None and re.match(pattern, l):
                        return t, l
                left = end - time.monotonic()
                if left <= 0 or (self.items and self.items[-1][1] is None):
                    return None
                self.cv.wait(left)


def source(stream, seconds):
    """Writes 1 MiB blocks to a pipe for `seconds`, then closes it."""
    block = (bytes(range(256)) * 4096)[:CHUNK]
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            stream.write(block)
    except (BrokenPipeError, OSError):
        pass
    try:
        stream.close()
    except OSError:
        pass


class sink:
    """Reads a pipe to its end, keeping (time, bytes so far) after every read."""

    def __init__(self, stream):
        self.samples, self.done = [], threading.Event()
        threading.Thread(target=self._run, args=(stream.fileno(),), daemon=True).start()

    def _run(self, fd):
        n = 0
        while True:
            b = os.read(fd, CHUNK)
            if not b:
                break
            n += len(b)
            self.samples.append((time.monotonic(), n))
        self.done.set()

    def at(self, t):
        """Bytes received by time t."""
        got = 0
        for s in self.samples:
            if s[0] > t:
                break
            got = s[1]
        return got


def stop(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGKILL)
        p.wait()


class host:
    """Runs commands in a network namespace ("" for the current one)."""

    def __init__(self, ns):
        self.ns = ns

    def argv(self, args):
        return (["ip", "netns", "exec", self.ns] if self.ns else []) + list(args)

    def popen(self, args, **kw):
        return subprocess.Popen(self.argv(args), **kw)

    def run(self, args, **kw):
        return subprocess.run(self.argv(args), check=True, **kw)


def profiler(pids, path):
    """perf record of the processes (all their threads) until stopped; None without a path."""
    if not path:
        return None
    return subprocess.Popen(["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,16384", "-o", path,
                             "-p", ",".join(map(str, pids))], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def end_profiler(p):
    if p:
        p.send_signal(signal.SIGINT)
        p.wait()


STAT_EVENTS = ["context-switches", "syscalls:sys_enter_sendmmsg", "syscalls:sys_enter_recvmmsg",
               "syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_futex", "syscalls:sys_enter_read",
               "syscalls:sys_enter_write", "syscalls:sys_enter_writev", "syscalls:sys_enter_readv",
               "syscalls:sys_enter_sendmsg", "syscalls:sys_enter_recvmsg", "syscalls:sys_enter_sendto",
               "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_epoll_ctl"]


def stat_events():
    # malloc calls too, when a probe on the C library's malloc exists (perf probe -x <libc> --add malloc)
    have = subprocess.run(["perf", "list", "probe_libc:malloc"], capture_output=True, text=True).stdout
    return STAT_EVENTS + (["probe_libc:malloc"] if "probe_libc:malloc" in have else [])


def counter(pids):
    """perf stat of the processes' context switches and system calls until stopped."""
    out = tempfile.NamedTemporaryFile(prefix="tunnel-bench-stat", delete=False)
    p = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out.name, "-e", ",".join(stat_events()), "-p",
                          ",".join(map(str, pids))], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.out = out.name
    return p


def end_counter(p, mb):
    p.send_signal(signal.SIGINT)
    p.wait()
    counts = {}
    with open(p.out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[0].replace(".", "").isdigit():
                name = parts[2].replace("syscalls:sys_enter_", "").replace("probe_libc:", "")
                counts[name] = round(float(parts[0]) / mb, 1)
    os.unlink(p.out)
    return {k: v for k, v in counts.items() if v}


def bulk(corvane, a, b, relay, seconds, warmup=1.0, extra_dial_wait=20, perf=None, stat=False, relay_only=False,
         relay_pid=None):
    """dial on host a -> serve on host b. Goodput over the direct path: from `warmup` after the direct
    path was set (dial's "direct path to" line) to the last byte; CPU of both processes over the same span.
    With `relay_only` (no direct path can form), from `warmup` after the first byte instead, and the relay
    process (`relay_pid`) is profiled and counted beside the nodes.
    With `perf` (a file name), the span is also recorded with perf, call graphs included; with `stat`,
    context switches and system calls per MB are counted."""
    serve = b.popen([corvane, "serve", "-relay", relay], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
    dial = None
    try:
        big_pipe(serve.stdout.fileno())
        serve_log = lines(serve.stderr)
        got = serve_log.wait(LISTENING.pattern, 20)
        if not got:
            return {"error": "no listening line"}
        address = LISTENING.match(got[1]).group(1)
        out = sink(serve.stdout)
        t_start = time.monotonic()
        dial = a.popen([corvane, "dial", "-v", address], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        big_pipe(dial.stdin.fileno())
        dial_log = lines(dial.stderr)
        writer = threading.Thread(target=source, args=(dial.stdin, seconds + warmup + 3), daemon=True)
        writer.start()
        if relay_only:
            end = time.monotonic() + extra_dial_wait
            while not out.samples and time.monotonic() < end:
                time.sleep(0.01)
            if not out.samples:
                return {"error": "no byte through the relay"}
            direct = (out.samples[0][0], "")
        else:
            direct = dial_log.wait(r"direct path to ", extra_dial_wait)
            if not direct:
                return {"error": "no direct path"}
        t0 = direct[0] + warmup
        while time.monotonic() < t0:
            time.sleep(0.01)
        cpu0 = cpu_seconds([dial.pid, serve.pid])
        each0 = [cpu_seconds([dial.pid]), cpu_seconds([serve.pid])]
        relay0 = cpu_seconds([relay_pid]) if relay_pid else 0
        rec = profiler([dial.pid, serve.pid] + ([relay_pid] if relay_pid else []), perf)
        cnt = [counter([dial.pid]), counter([serve.pid])] if stat else None
        if not out.done.wait(seconds + 120):
            return {"error": "transfer did not end"}
        cpu1 = cpu_seconds([dial.pid, serve.pid])
        each1 = [cpu_seconds([dial.pid]), cpu_seconds([serve.pid])]
        relay1 = cpu_seconds([relay_pid]) if relay_pid else 0
        end_profiler(rec)
        t_end, total = out.samples[-1]
        moved = total - out.at(t0)
        lost = dial_log.wait(r".*lost, back to relay", 0)
        mb = moved / 1e6
        per_mb = {"dial": end_counter(cnt[0], mb), "serve": end_counter(cnt[1], mb)} if cnt else None
        return {"per_MB": per_mb, "MBps": mb / (t_end - t0), "Mbitps": mb * 8 / (t_end - t0), "seconds": t_end - t0,
                "MB": mb, "total_MB": total / 1e6, "direct_after_s": direct[0] - t_start,
                "cpu_ms_per_MB": (cpu1 - cpu0) * 1e3 / mb if mb else None, "cores": (cpu1 - cpu0) / (t_end - t0),
                "cores_dial": (each1[0] - each0[0]) / (t_end - t0), "cores_serve": (each1[1] - each0[1]) / (t_end - t0),
                **({"cores_relay": (relay1 - relay0) / (t_end - t0)} if relay_pid else {}),
                "fell_back": bool(lost)}
    finally:
        stop(dial)
        stop(serve)


# ------------------------------------------------------------------------------------------ the lab
def find_netlab():
    for p in NETLAB_PLACES:
        if p and os.path.exists(p):
            return os.path.realpath(p)
    sys.exit("no network lab: set NETLAB to the netlab script")


class lab:
    def __init__(self, netlab, name, opts):
        self.netlab, self.name = netlab, name
        subprocess.run([netlab, "up", name] + opts, check=True, stdout=subprocess.DEVNULL)
        self.a, self.b, self.relay = host(name + "-a"), host(name + "-b"), host(name + "-relay")

    def down(self):
        subprocess.run([self.netlab, "down", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stats(self):
        return subprocess.run([self.netlab, "stats", self.name], capture_output=True, text=True).stdout


class wireguard:
    """wireguard-go on A (10.9.0.1) and B (10.9.0.2) over the lab's public addresses, MTU 1280."""

    def __init__(self, lb, a_ip, b_ip):
        self.procs = []
        keys = {}
        for side in "ab":
            priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
            pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True, check=True).stdout.strip()
            keys[side] = (priv, pub)
        self.dir = tempfile.mkdtemp(prefix="tunnel-bench-wg")
        sides = {"a": (lb.a, "10.9.0.1", b_ip, "b"), "b": (lb.b, "10.9.0.2", a_ip, "a")}
        for side, (h, inner, peer_ip, peer) in sides.items():
            dev = "cvb" + side + lb.name[-6:]  # the UAPI socket's name is global: one per lab and side
            env = dict(os.environ, LOG_LEVEL="error")
            self.procs.append(h.popen(["wireguard-go", "-f", dev], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
            for _ in range(100):
                if subprocess.run(h.argv(["ip", "link", "show", dev]), capture_output=True).returncode == 0:
                    break
                time.sleep(0.05)
            keyfile = os.path.join(self.dir, side)
            with open(keyfile, "w") as f:
                f.write(keys[side][0])
            h.run(["wg", "set", dev, "private-key", keyfile, "listen-port", "51820", "peer", keys[peer][1],
                   "endpoint", f"{peer_ip}:51820", "allowed-ips", "10.9.0.0/24"])
            h.run(["ip", "addr", "add", inner + "/24", "dev", dev])
            h.run(["ip", "link", "set", dev, "mtu", "1280", "up"])

    def pids(self):
        return [p.pid for p in self.procs]

    def close(self):
        for p in self.procs:
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


def iperf(lb, wg, seconds, omit=1):
    server = lb.b.popen(["iperf3", "-s", "-1", "-B", "10.9.0.2"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        t = time.monotonic()
        client = lb.a.popen(["iperf3", "-c", "10.9.0.2", "-t", str(seconds + omit), "-O", str(omit), "-J"],
                            stdout=subprocess.PIPE)
        time.sleep(omit + max(0, t + 0.05 - time.monotonic()))
        cpu0 = cpu_seconds(wg.pids())
        t0 = time.monotonic()
        report = json.loads(client.communicate()[0])
        cpu1 = cpu_seconds(wg.pids())
        dt = time.monotonic() - t0
        got = report["end"]["sum_received"]
        mb = got["bytes"] / 1e6
        return {"MBps": got["bits_per_second"] / 8e6, "Mbitps": got["bits_per_second"] / 1e6, "seconds": got["seconds"],
                "MB": mb, "cpu_ms_per_MB": (cpu1 - cpu0) * 1e3 / mb, "cores": (cpu1 - cpu0) / dt,
                "iperf3_cpu_pct": report["end"]["cpu_utilization_percent"],
                "retransmits": report["end"]["sum_sent"].get("retransmits")}
    finally:
        stop(server)


KERNEL_BUFFER = 64 << 20  # the kernel's default 4 MiB send buffer alone would cap a 50 ms path near 70 MB/s


def kernel_tcp(lb, seconds, omit=1):
    """Kernel TCP straight from A to B over the same path, no tunnel (BBR, 64 MiB buffers): what the path carries."""
    limits = {"net.ipv4.tcp_rmem": f"4096 131072 {KERNEL_BUFFER}", "net.ipv4.tcp_wmem": f"4096 16384 {KERNEL_BUFFER}"}
    for h in (lb.a, lb.b):
        for k, v in limits.items():
            subprocess.run(h.argv(["sysctl", "-q", "-w", f"{k}={v}"]), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    available = open("/proc/sys/net/ipv4/tcp_available_congestion_control").read().split()
    cc = "bbr" if "bbr" in available else "cubic"
    server = lb.b.popen(["iperf3", "-s", "-1", "-B", "10.0.0.12"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        # No -w: a fixed size would turn the kernel's buffer tuning off; the raised limits let it grow.
        client = lb.a.run(["iperf3", "-c", "10.0.0.12", "-t", str(seconds + omit), "-O", str(omit), "-C", cc, "-J"],
                          stdout=subprocess.PIPE)
        report = json.loads(client.stdout)
        if "error" in report:
            return {"error": report["error"]}
        got = report["end"]["sum_received"]
        return {"MBps": got["bits_per_second"] / 8e6, "seconds": got["seconds"], "congestion": cc,
                "retransmits": report["end"]["sum_sent"].get("retransmits")}
    finally:
        stop(server)


def rr_probe(h, addr, port, rounds):
    res = h.run([sys.executable, os.path.abspath(__file__), "rr", addr, str(port), str(rounds)],
                capture_output=True, text=True, timeout=120)
    return json.loads(res.stdout)


def lab_latency(lb, corvane, relay, wg, rounds):
    """1-byte round trips: plain A -> B, through wireguard-go, and through connect -> serve -forward."""
    echo = lb.b.popen([sys.executable, os.path.abspath(__file__), "echo", "7100"], stdout=subprocess.PIPE)
    serve = connect = None
    out = {}
    try:
        echo.stdout.readline()
        out["plain"] = rr_probe(lb.a, "10.0.0.12", 7100, rounds)
        if wg:
            out["wireguard_go"] = rr_probe(lb.a, "10.9.0.2", 7100, rounds)
        serve = lb.b.popen([corvane, "serve", "-relay", relay, "-forward", "127.0.0.1:7100"], stderr=subprocess.PIPE)
        got = lines(serve.stderr).wait(LISTENING.pattern, 20)
        connect = lb.a.popen([corvane, "connect", LISTENING.match(got[1]).group(1)], stdout=subprocess.PIPE)
        events = lines(connect.stdout)
        ready = events.wait(r'\{"event":"ready"', 30)
        port = int(re.search(r":(\d+)\"", ready[1]).group(1))
        if not events.wait(r'\{"event":"path","path":"direct"\}', 20):
            out["corvane"] = {"error": "no direct path"}
            return out
        out["corvane"] = rr_probe(lb.a, "127.0.0.1", port, rounds)
        return out
    finally:
        for p in (connect, serve, echo):
            stop(p)


def connect_direct_time(lb, corvane, relay):
    """Seconds from starting connect to its "direct" event (and to "ready")."""
    serve = lb.b.popen([corvane, "serve", "-relay", relay], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    connect = None
    try:
        got = lines(serve.stderr).wait(LISTENING.pattern, 20)
        t = time.monotonic()
        connect = lb.a.popen([corvane, "connect", LISTENING.match(got[1]).group(1)], stdout=subprocess.PIPE)
        events = lines(connect.stdout)
        ready = events.wait(r'\{"event":"ready"', 30)
        direct = events.wait(r'\{"event":"path","path":"direct"\}', 30)
        return {"ready_s": ready[0] - t if ready else None, "direct_s": direct[0] - t if direct else None}
    finally:
        stop(connect)
        stop(serve)


def cmd_lab(a):
    netlab = find_netlab()
    corvane = os.path.realpath(a.corvane)
    names = a.only.split(",") if a.only else ["none", "rtt50", "rtt50loss", "rate100", "relay"]
    results = []
    for rep in range(a.repeat):
        for sc in names:
            hosts = [] if "--a" in SCENARIOS[sc] else ["--a", "public", "--b", "public"]
            lb = lab(netlab, "tb%d" % (os.getpid() % 10000), hosts + SCENARIOS[sc])
            relay_proc = wg = None
            try:
                relay = "10.0.0.1:7000"
                relay_proc = lb.relay.popen([corvane, "relay", "-listen", relay], stderr=subprocess.PIPE)
                lines(relay_proc.stderr).wait(r"relay listening", 10)
                row = {"scenario": sc, "run": rep}
                if not a.no_reference and sc not in RELAY_ONLY:
                    wg = wireguard(lb, "10.0.0.11", "10.0.0.12")
                    row["load_reference"] = load()
                    row["reference"] = iperf(lb, wg, a.seconds)
                    if sc == "none" and a.rr:
                        row["rr"] = lab_latency(lb, corvane, relay, wg, a.rr)
                    wg.close()
                    wg = None
                elif sc == "none" and a.rr:
                    row["rr"] = lab_latency(lb, corvane, relay, None, a.rr)
                if not a.no_kernel and sc not in RELAY_ONLY:
                    row["kernel"] = kernel_tcp(lb, a.seconds)
                row["load_corvane"] = load()
                row["corvane"] = bulk(corvane, lb.a, lb.b, relay, a.seconds,
                                      perf=os.path.join(a.perf, f"{sc}-{rep}.data") if a.perf else None,
                                      stat=a.stat, relay_only=sc in RELAY_ONLY,
                                      relay_pid=relay_proc.pid if sc in RELAY_ONLY else None)
                if "stage" in " ".join(SCENARIOS[sc]) or "--impair" in SCENARIOS[sc]:
                    row["stages"] = " ".join(lb.stats().split())
                emit(row)
                results.append(row)
            finally:
                if wg:
                    wg.close()
                stop(relay_proc)
                lb.down()
    if a.nat_direct:
        for rep in range(a.nat_direct):
            lb = lab(netlab, "tn%d" % (os.getpid() % 10000), ["--a", "nat", "--b", "nat"])
            relay_proc = None
            try:
                relay = "10.0.0.1:7000"
                relay_proc = lb.relay.popen([corvane, "relay", "-listen", relay], stderr=subprocess.PIPE)
                lines(relay_proc.stderr).wait(r"relay listening", 10)
                row = {"scenario": "nat-nat connect", "run": rep, "load": load(), **connect_direct_time(lb, corvane, relay)}
                emit(row)
                results.append(row)
            finally:
                stop(relay_proc)
                lb.down()
    summary_lab(results)


def fmt(x, spec=".1f"):
    return "-" if x is None else format(x, spec)


def summary_lab(rows):
    log("\nscenario     | corvane MB/s (cpu ms/MB, cores) | wireguard-go+iperf3 MB/s (cpu ms/MB, cores) | ratio | load")
    for r in rows:
        if "corvane" not in r:
            continue
        c, w = r["corvane"], r.get("reference", {})
        ratio = c.get("MBps", 0) / w["MBps"] if w.get("MBps") else None
        log(f"{r['scenario']:<12} | {fmt(c.get('MBps'))} ({fmt(c.get('cpu_ms_per_MB'))}, {fmt(c.get('cores'), '.2f')})"
            f" | {fmt(w.get('MBps'))} ({fmt(w.get('cpu_ms_per_MB'))}, {fmt(w.get('cores'), '.2f')}) | {fmt(ratio, '.2f')}"
            f" | {fmt(r.get('load_corvane'), '.2f')}")
        if r["scenario"] in RELAY_ONLY:
            direct = next((d for d in rows if d.get("scenario") == "none" and d.get("run") == r.get("run")), None)
            d = direct["corvane"].get("MBps") if direct else None
            log(f"             relay CPU {fmt(c.get('cores_relay'), '.2f')} cores; relay / direct (none, same run) ="
                f" {fmt(c.get('MBps', 0) / d if d else None, '.2f')}")
        if r.get("kernel", {}).get("MBps"):
            k = r["kernel"]
            log(f"             kernel TCP on the path ({k['congestion']}, 64 MiB buffers): {fmt(k['MBps'])} MB/s;"
                f" corvane / kernel = {fmt(c.get('MBps', 0) / k['MBps'] if k['MBps'] else None, '.2f')}")
        if r["scenario"] == "rate100":
            line = 100 * OUR_PAYLOAD / FRAME
            log(f"             100 Mbit/s line carries at most {line:.1f} Mbit/s of tunnel payload;"
                f" corvane {fmt(c.get('Mbitps'))} Mbit/s = {fmt(100 * c.get('Mbitps', 0) / line)} %")
        if "rr" in r:
            log("             1-byte round trip, median us: " +
                ", ".join(f"{k} {fmt(v.get('median_us'))}" for k, v in r["rr"].items()))
    for r in rows:
        if r["scenario"] == "nat-nat connect":
            log(f"nat-nat connect: ready after {fmt(r['ready_s'], '.2f')} s, direct after {fmt(r['direct_s'], '.2f')} s")


# ------------------------------------------------------------------------------------------ loopback
def cmd_loopback(a):
    if not os.environ.get("TUNNEL_BENCH_NETNS"):
        # A namespace of our own: its loopback is ours alone, and nft rules in it touch nothing else.
        # A veth pair, one end with an address, stands for the machine's network card: a node offers its
        # interface addresses (never loopback ones) as direct-path candidates.
        setup = ("ip link set lo up && ip link add eth0 type veth peer name eth1 && ip addr add 192.0.2.2/24 dev eth0 && "
                 "ip link set eth1 up && ip link set eth0 up && exec \"$@\"")
        os.execvp("unshare", ["unshare", "-n", "--", "sh", "-c", setup, "sh",
                              sys.executable, os.path.abspath(__file__)] + sys.argv[1:] + ["--in-netns"])
    corvane = os.path.realpath(a.corvane)
    me = host("")
    relay = "127.0.0.1:7000"
    relay_proc = me.popen([corvane, "relay", "-listen", relay], stderr=subprocess.PIPE)
    lines(relay_proc.stderr).wait(r"relay listening", 10)
    rows = []
    try:
        for i in range(a.repeat):
            rows.append({"measure": "dial first byte", "run": i, "load": load(), **first_byte(corvane, relay)})
            emit(rows[-1])
        block_direct(True)
        try:
            for i in range(a.repeat):
                rows.append({"measure": "dial first byte, relay only", "run": i, "load": load(),
                             **first_byte(corvane, relay)})
                emit(rows[-1])
        finally:
            block_direct(False)
        for i in range(a.repeat):
            rows.append({"measure": "connect direct", "run": i, "load": load(),
                         **connect_direct_time(type("lb", (), {"a": me, "b": me})(), corvane, relay)})
            emit(rows[-1])
        for i in range(a.bulk_repeat):
            perf = (lambda what: os.path.join(a.perf, f"loopback-{what}-{i}.data") if a.perf else None)
            rows.append({"measure": "bulk direct", "run": i, "load": load(),
                         **bulk(corvane, me, me, relay, a.seconds, perf=perf("direct"), stat=a.stat)})
            emit(rows[-1])
            block_direct(True)
            try:
                rows.append({"measure": "bulk relay", "run": i, "load": load(),
                             **bulk_relay(corvane, relay, a.seconds, perf=perf("relay"), stat=a.stat)})
            finally:
                block_direct(False)
            emit(rows[-1])
    finally:
        stop(relay_proc)
    summary_loopback(rows)


def block_direct(on):
    """nft: UDP on loopback only to and from the relay's port, so no direct path can form."""
    if on:
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input="""
table inet tunnelbench {
  chain out { type filter hook output priority 0; udp sport != 7000 udp dport != 7000 drop; }
}""")
    else:
        subprocess.run(["nft", "delete", "table", "inet", "tunnelbench"], stderr=subprocess.DEVNULL)


def bulk_relay(corvane, relay, seconds, perf=None, stat=False):
    """As bulk(), but the measured span starts `warmup` after the first byte: there is no direct path."""
    me = host("")
    serve = me.popen([corvane, "serve", "-relay", relay], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
    dial = None
    try:
        big_pipe(serve.stdout.fileno())
        got = lines(serve.stderr).wait(LISTENING.pattern, 20)
        out = sink(serve.stdout)
        dial = me.popen([corvane, "dial", "-v", LISTENING.match(got[1]).group(1)], stdin=subprocess.PIPE,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        big_pipe(dial.stdin.fileno())
        dial_log = lines(dial.stderr)
        threading.Thread(target=source, args=(dial.stdin, seconds + 4), daemon=True).start()
        while not out.samples:
            time.sleep(0.01)
        t0 = out.samples[0][0] + 2
        while time.monotonic() < t0:
            time.sleep(0.01)
        cpu0 = cpu_seconds([dial.pid, serve.pid])
        relay_pids = [int(p) for p in subprocess.run(["pgrep", "-f", corvane + " relay"], capture_output=True,
                                                     text=True).stdout.split()]
        rcpu0 = cpu_seconds(relay_pids)
        rec = profiler([dial.pid, serve.pid] + relay_pids, perf)
        cnt = [counter([dial.pid]), counter([serve.pid])] if stat else None
        out.done.wait(seconds + 120)
        cpu1, rcpu1 = cpu_seconds([dial.pid, serve.pid]), cpu_seconds(relay_pids)
        end_profiler(rec)
        t_end, total = out.samples[-1]
        mb = (total - out.at(t0)) / 1e6
        return {"per_MB": {"dial": end_counter(cnt[0], mb), "serve": end_counter(cnt[1], mb)} if cnt else None, "MBps": mb / (t_end - t0), "seconds": t_end - t0, "MB": mb, "cpu_ms_per_MB": (cpu1 - cpu0) * 1e3 / mb,
                "relay_cpu_ms_per_MB": (rcpu1 - rcpu0) * 1e3 / mb, "cores": (cpu1 - cpu0 + rcpu1 - rcpu0) / (t_end - t0),
                "went_direct": bool(dial_log.wait(r"direct path to ", 0))}
    finally:
        stop(dial)
        stop(serve)


def first_byte(corvane, relay):
    """From starting dial to the first byte of the server's greeting on dial's standard output, and the
    path that was in use then (a direct path is set later on loopback, after the first ping round)."""
    me = host("")
    serve = me.popen([corvane, "serve", "-relay", relay], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE)
    dial = None
    try:
        got = lines(serve.stderr).wait(LISTENING.pattern, 20)
        serve.stdin.write(b"x")
        serve.stdin.flush()
        t = time.monotonic()
        dial = me.popen([corvane, "dial", "-v", LISTENING.match(got[1]).group(1)], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        dial_log = lines(dial.stderr)
        b = dial.stdout.read(1)
        t1 = time.monotonic()
        direct = dial_log.wait(r"direct path to ", 0)
        return {"first_byte_ms": (t1 - t) * 1e3 if b == b"x" else None,
                "path": "direct" if direct and direct[0] <= t1 else "relay"}
    finally:
        stop(dial)
        stop(serve)


def summary_loopback(rows):
    def med(measure, key):
        v = [r[key] for r in rows if r["measure"] == measure and r.get(key) is not None]
        return (statistics.median(v), min(v), max(v), len(v)) if v else None

    for measure, key, unit in [("dial first byte", "first_byte_ms", "ms"),
                               ("dial first byte, relay only", "first_byte_ms", "ms"), ("connect direct", "direct_s", "s"),
                               ("connect direct", "ready_s", "s"), ("bulk direct", "MBps", "MB/s"),
                               ("bulk direct", "cpu_ms_per_MB", "ms/MB"), ("bulk relay", "MBps", "MB/s"),
                               ("bulk relay", "cpu_ms_per_MB", "ms/MB"), ("bulk relay", "relay_cpu_ms_per_MB", "ms/MB")]:
        m = med(measure, key)
        if m:
            log(f"{measure:<28} {key:<20} median {m[0]:.3g} {unit} (min {m[1]:.3g}, max {m[2]:.3g}, {m[3]} runs)")
    for measure in ("dial first byte", "dial first byte, relay only"):
        paths = [r["path"] for r in rows if r["measure"] == measure]
        if paths:
            log(f"{measure}: carried by {', '.join(paths)}")



# ------------------------------------------------------------------------------------------ faults
def varied_blocks(total):
    """`total` bytes of 1 MiB blocks, each different from the others (a rotation of one random block
    and its number), so a lost, repeated or misplaced block changes the SHA-256."""
    base = os.urandom(CHUNK)
    i, sent = 0, 0
    while sent < total:
        k = (i * 7919) % CHUNK
        b = (i.to_bytes(8, "big") + base[k:] + base[:k])[: min(CHUNK, total - sent)]
        yield b
        sent += len(b)
        i += 1


def checked_transfer(lb, corvane, relay, total, during=None):
    """dial -v on A -> serve on B carrying `total` bytes; SHA-256 at both ends. `during(dial_log)` runs
    on a thread meanwhile. Returns the outcome, dial's log lines with their times, and the start time."""
    serve = lb.b.popen([corvane, "serve", "-relay", relay], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    dial = None
    try:
        big_pipe(serve.stdout.fileno())
        got = lines(serve.stderr).wait(LISTENING.pattern, 20)
        received = {}

        def take():
            h, n, fd = hashlib.sha256(), 0, serve.stdout.fileno()
            last, gap = None, (0.0, None)  # the longest time without a byte, and when it ended
            while True:
                b = os.read(fd, CHUNK)
                if not b:
                    break
                now = time.monotonic()
                if last is not None and now - last > gap[0]:
                    gap = (now - last, now)
                last = now
                h.update(b)
                n += len(b)
            received.update(bytes=n, sha256=h.hexdigest(), at=time.monotonic(), gap=gap)

        reader = threading.Thread(target=take, daemon=True)
        reader.start()
        t0 = time.monotonic()
        dial = lb.a.popen([corvane, "dial", "-v", LISTENING.match(got[1]).group(1)], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        dial_log = lines(dial.stderr)
        if during:
            threading.Thread(target=during, args=(dial_log,), daemon=True).start()
        sent = hashlib.sha256()
        try:
            for b in varied_blocks(total):
                dial.stdin.write(b)
                sent.update(b)
            dial.stdin.close()
        except BrokenPipeError:
            pass
        reader.join(timeout=900)
        seconds = received.get("at", time.monotonic()) - t0
        out = {"bytes": received.get("bytes"), "intact": received.get("sha256") == sent.hexdigest()
               and received.get("bytes") == total, "seconds": seconds,
               "MBps": received.get("bytes", 0) / 1e6 / seconds, "dial_status": dial.wait(60)}
        if received.get("gap", (0, None))[1]:
            out["longest_stall_s"] = round(received["gap"][0], 2)
            out["stall_ended_at_s"] = round(received["gap"][1] - t0, 2)
        return out, dial_log, t0
    finally:
        stop(dial)
        stop(serve)


def fault_lossy(netlab, corvane, total):
    opts = ["--a", "public", "--b", "public", "--delay", "5", "--loss", "2", "--dup", "2", "--reorder", "2",
            "--impair", "a"]
    lb = lab(netlab, "tf%d" % (os.getpid() % 10000), opts)
    relay_proc = None
    try:
        relay_proc = lb.relay.popen([corvane, "relay", "-listen", "10.0.0.1:7000"], stderr=subprocess.PIPE)
        lines(relay_proc.stderr).wait(r"relay listening", 10)
        out, dial_log, _ = checked_transfer(lb, corvane, "10.0.0.1:7000", total)
        out["went_direct"] = bool(dial_log.wait(r"direct path to ", 0))
        return {"fault": "loss 2 %, duplication 2 %, reordering 2 % each way, 10 ms round trip", "load": load(),
                **out, "stages": " ".join(lb.stats().split())}
    finally:
        stop(relay_proc)
        lb.down()


def fault_fallback(netlab, corvane, total):
    """The direct path cut (nft on A drops UDP to and from B) after it has carried data for a while, and
    healed once dial reports the fall back to the relay."""
    lb = lab(netlab, "tf%d" % (os.getpid() % 10000), ["--a", "public", "--b", "public", "--rate", "100",
                                                       "--impair", "a"])
    relay_proc = None
    marks = {}

    def cut_and_heal(dial_log):
        first = dial_log.wait(r"direct path to ", 30)
        if not first:
            return
        time.sleep(3)
        lb.a.run(["nft", "-f", "-"], text=True, input="""
table inet cut {
  chain out { type filter hook output priority 0; ip daddr 10.0.0.12 meta l4proto udp drop; }
  chain in { type filter hook input priority 0; ip saddr 10.0.0.12 meta l4proto udp drop; }
}""")
        marks["cut"] = time.monotonic()
        lost = dial_log.wait(r".*lost, back to relay", 40)
        if not lost:
            return
        marks["fallback"] = lost[0]
        time.sleep(3)
        lb.a.run(["nft", "delete", "table", "inet", "cut"])
        marks["heal"] = time.monotonic()
        end = time.monotonic() + 60
        while time.monotonic() < end:
            back = [t for t, l in dial_log.items if l and l.startswith("direct path to ") and t > marks["heal"]]
            if back:
                marks["direct_again"] = back[0]
                return
            time.sleep(0.1)

    try:
        relay_proc = lb.relay.popen([corvane, "relay", "-listen", "10.0.0.1:7000"], stderr=subprocess.PIPE)
        lines(relay_proc.stderr).wait(r"relay listening", 10)
        out, _, t0 = checked_transfer(lb, corvane, "10.0.0.1:7000", total, during=cut_and_heal)
        rel = lambda k: round(marks[k] - t0, 2) if k in marks else None
        spanned = "direct_again" in marks and out.get("seconds", 0) > (marks["direct_again"] - t0)
        return {"fault": "direct path cut, fall back to the relay, healed", "load": load(), **out,
                "cut_at_s": rel("cut"), "fallback_at_s": rel("fallback"), "healed_at_s": rel("heal"),
                "direct_again_at_s": rel("direct_again"), "transfer_spanned_all": spanned}
    finally:
        stop(relay_proc)
        lb.down()


def fault_concurrent(netlab, corvane, count, each):
    """`count` connections through one connect at once, each carrying `each` bytes of its own to a
    digest server behind serve -forward, which answers with the SHA-256 of what it received."""
    lb = lab(netlab, "tf%d" % (os.getpid() % 10000), ["--a", "public", "--b", "public"])
    procs = []
    try:
        relay_proc = lb.relay.popen([corvane, "relay", "-listen", "10.0.0.1:7000"], stderr=subprocess.PIPE)
        procs.append(relay_proc)
        lines(relay_proc.stderr).wait(r"relay listening", 10)
        digest = lb.b.popen([sys.executable, os.path.abspath(__file__), "digest", "9100", str(each)],
                            stdout=subprocess.PIPE)
        procs.append(digest)
        digest.stdout.readline()
        serve = lb.b.popen([corvane, "serve", "-relay", "10.0.0.1:7000", "-forward", "127.0.0.1:9100"],
                           stderr=subprocess.PIPE)
        procs.append(serve)
        got = lines(serve.stderr).wait(LISTENING.pattern, 20)
        connect = lb.a.popen([corvane, "connect", LISTENING.match(got[1]).group(1)], stdout=subprocess.PIPE)
        procs.append(connect)
        events = lines(connect.stdout)
        ready = events.wait(r'\{"event":"ready"', 30)
        port = re.search(r":(\d+)\"", ready[1]).group(1)
        events.wait(r'\{"event":"path","path":"direct"\}', 20)
        res = lb.a.run([sys.executable, os.path.abspath(__file__), "many", "127.0.0.1", port, str(count), str(each)],
                       capture_output=True, text=True, timeout=600)
        return {"fault": f"{count} connections through connect at once", "load": load(), **json.loads(res.stdout)}
    finally:
        for p in reversed(procs):
            stop(p)
        lb.down()


def cmd_faults(a):
    netlab = find_netlab()
    corvane = os.path.realpath(a.corvane)
    rows = []
    for name in (a.only.split(",") if a.only else ["lossy", "fallback", "concurrent"]):
        if name == "lossy":
            rows.append(fault_lossy(netlab, corvane, a.lossy_mib << 20))
        elif name == "fallback":
            rows.append(fault_fallback(netlab, corvane, a.fallback_mib << 20))
        elif name == "concurrent":
            rows.append(fault_concurrent(netlab, corvane, a.connections, a.each_mib << 20))
        emit(rows[-1])
    log("")
    for r in rows:
        log(f"{r['fault']}: intact {r.get('intact')}, {fmt(r.get('MBps'))} MB/s over {fmt(r.get('seconds'))} s"
            + (f", cut {r['cut_at_s']} s, relay {r['fallback_at_s']} s, healed {r['healed_at_s']} s, direct again "
               f"{r['direct_again_at_s']} s" if "cut_at_s" in r else "")
            + (f", longest stall {r['longest_stall_s']} s ending at {r['stall_ended_at_s']} s" if "longest_stall_s" in r
               else "") + f" (load {r['load']:.2f})")


def cmd_digest(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", a.port))
    s.listen(256)
    print("listening", flush=True)

    def serve(c):
        h, n = hashlib.sha256(), 0
        with c:
            while n < a.bytes:
                b = c.recv(1 << 20)
                if not b:
                    break
                h.update(b)
                n += len(b)
            if n == a.bytes:
                c.sendall((h.hexdigest() + "\n").encode())

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def cmd_many(a):
    results = [None] * a.count
    start = threading.Barrier(a.count)

    def one(i):
        c = socket.create_connection((a.host, a.port), timeout=300)
        answer = c.makefile("rb")
        h = hashlib.sha256()
        start.wait()
        for b in varied_blocks(a.bytes):
            c.sendall(b)
            h.update(b)
        results[i] = answer.readline().decode().strip() == h.hexdigest()
        c.close()

    t = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(a.count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    dt = time.monotonic() - t
    total = a.count * a.bytes
    print(json.dumps({"connections": a.count, "intact": all(results), "intact_count": sum(bool(r) for r in results),
                      "bytes": total, "seconds": dt, "MBps": total / 1e6 / dt}), flush=True)

# ------------------------------------------------------------------------------------------ helpers in hosts
def cmd_echo(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", a.port))
    s.listen(64)
    print("listening", flush=True)

    def serve(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def cmd_rr(a):
    c = socket.create_connection((a.host, a.port), timeout=10)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for _ in range(100):  # warm up
        c.sendall(b"x")
        c.recv(1)
    times = []
    for _ in range(a.rounds):
        t = time.perf_counter()
        c.sendall(b"x")
        if c.recv(1) != b"x":
            sys.exit("bad echo")
        times.append((time.perf_counter() - t) * 1e6)
    times.sort()
    n = len(times)
    print(json.dumps({"rounds": n, "median_us": statistics.median(times), "p10_us": times[n // 10],
                      "p90_us": times[n * 9 // 10], "p99_us": times[n * 99 // 100]}), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    default_bin = os.path.join(HERE, "..", "build", "corvane")
    q = sub.add_parser("lab")
    q.add_argument("--corvane", default=default_bin)
    q.add_argument("--seconds", type=float, default=10, help="measured span of each bulk run")
    q.add_argument("--only", help="comma-separated scenarios: " + ",".join(SCENARIOS))
    q.add_argument("--repeat", type=int, default=1)
    q.add_argument("--rr", type=int, default=2000, help="round trips per latency probe (0: none)")
    q.add_argument("--nat-direct", type=int, default=3, help="connect runs behind two NATs (0: none)")
    q.add_argument("--no-reference", action="store_true")
    q.add_argument("--no-kernel", action="store_true", help="skip kernel TCP straight over the path")
    q.add_argument("--perf", help="a folder: record each bulk run's span with perf into it (slows the run)")
    q.add_argument("--stat", action="store_true", help="count context switches and system calls per MB")
    q = sub.add_parser("loopback")
    q.add_argument("--corvane", default=default_bin)
    q.add_argument("--seconds", type=float, default=8)
    q.add_argument("--repeat", type=int, default=5, help="first-byte and connect runs")
    q.add_argument("--bulk-repeat", type=int, default=2)
    q.add_argument("--perf", help="a folder: record each bulk run's span with perf into it (slows the run)")
    q.add_argument("--stat", action="store_true", help="count context switches and system calls per MB")
    q.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    q = sub.add_parser("faults")
    q.add_argument("--corvane", default=default_bin)
    q.add_argument("--only", help="comma-separated: lossy,fallback,concurrent")
    q.add_argument("--lossy-mib", type=int, default=1024)
    q.add_argument("--fallback-mib", type=int, default=400)
    q.add_argument("--connections", type=int, default=64)
    q.add_argument("--each-mib", type=int, default=16)
    q = sub.add_parser("digest")
    q.add_argument("port", type=int)
    q.add_argument("bytes", type=int)
    q = sub.add_parser("many")
    q.add_argument("host")
    q.add_argument("port", type=int)
    q.add_argument("count", type=int)
    q.add_argument("bytes", type=int)
    q = sub.add_parser("echo")
    q.add_argument("port", type=int)
    q = sub.add_parser("rr")
    q.add_argument("host")
    q.add_argument("port", type=int)
    q.add_argument("rounds", type=int)
    a = p.parse_args()
    if a.cmd == "loopback" and a.in_netns:
        os.environ["TUNNEL_BENCH_NETNS"] = "1"
    {"lab": cmd_lab, "loopback": cmd_loopback, "faults": cmd_faults, "echo": cmd_echo, "rr": cmd_rr,
     "digest": cmd_digest, "many": cmd_many}[a.cmd](a)


if __name__ == "__main__":
    main()
