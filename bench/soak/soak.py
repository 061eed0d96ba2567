#!/usr/bin/env python3
"""Soak of the helper: good streams, hostile providers, departing clients and half-open connections at once.

Starts build/fake-provider and a copy of build/helper-host (beside Debian's ffmpeg, with a HOME of its own), runs
the mixed load for --minutes, then waits for the helper to settle and prints its figures from /proc/<pid>/status:
threads, descriptors and memory when idle before and after, ffmpeg processes left, and the latency of the page's
ordinary requests (a file of the page and a catalogue request, every 100 ms throughout), split into the helper's
part and the probe's own delay. See README.md.
"""
import argparse
import json
import os
import random
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    """Processor time of the process itself and of its children it has waited for (ffmpeg's, for the helper)."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_table():
    """Socket inode -> what it is, from /proc/net: ("tcp", local port, remote port, state) or ("unix",)."""
    table = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/net/{name}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    local, remote, state, inode = cols[1], cols[2], cols[3], int(cols[9])
                    table[inode] = ("tcp", int(local.split(":")[1], 16), int(remote.split(":")[1], 16), state)
        except OSError:
            pass
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            cols = line.split()
            table[int(cols[6])] = ("unix",)
    return table


TCP_STATES = {"01": "established", "06": "time-wait", "08": "close-wait", "0A": "listening"}


def descriptor_kinds(pid, helper_port=None, provider_port=None):
    """The process's descriptors by kind; sockets by what they connect: the page's side (the helper's port), the
    provider (its port), other TCP, and local (unix) socket pairs."""
    sockets = socket_table()
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":")[0] if ":" in target else "file"
        if kind == "socket":
            entry = sockets.get(int(target[len("socket:["):-1]))
            if entry is None:
                kind = "socket (gone)"
            elif entry[0] == "unix":
                kind = "unix socket"
            else:
                _, local, remote, state = entry
                state = TCP_STATES.get(state, state)
                if state == "listening":
                    kind = "listening socket"
                elif local == helper_port:
                    kind = f"page connection ({state})"
                elif remote == provider_port:
                    kind = f"provider connection ({state})"
                else:
                    kind = f"tcp ({state})"
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{n} {k}" for k, n in sorted(kinds.items()))


def cpu_wait_ms():
    """How long this thread has waited for a processor (ready to run, others running), in ms."""
    with open("/proc/thread-self/schedstat") as f:
        return int(f.read().split()[1]) / 1e6


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def recv_stamped(s):
    """recv, and when the kernel queued the last of those bytes on the socket (time.time() clock; None if not
    stamped)."""
    data, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(16))
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", value[:16])
            return data, sec + nsec / 1e9
    return data, None


# A thread of no load at all, in a session of its own (so in a scheduling group of its own where the kernel groups
# by session): it sleeps 2 ms, again and again, and notes how late each wake-up came. Its worst is how long any
# thread on this machine could wait for a processor during the soak, whatever the helper does.
MACHINE_PROBE = """
import sys, time
end = time.monotonic() + float(sys.argv[1])
late = []
while time.monotonic() < end:
    t0 = time.monotonic()
    time.sleep(0.002)
    late.append((time.monotonic() - t0) * 1000 - 2)
late.sort()
print(len(late), late[len(late) // 2], late[len(late) * 99 // 100], late[-1], sum(1 for v in late if v >= 20),
      sum(1 for v in late if v >= 50))
"""


def machine_wakeups(seconds):
    return subprocess.Popen([sys.executable, "-c", MACHINE_PROBE, str(seconds)], stdout=subprocess.PIPE, text=True,
                            start_new_session=True)


def machine_wakeups_text(proc):
    fields = proc.communicate()[0].split()
    if len(fields) != 6:
        return "not measured"
    n, median, p99, worst, over20, over50 = int(fields[0]), *map(float, fields[1:4]), int(fields[4]), int(fields[5])
    return (f"{n} wake-ups, late by median {median:.2f} ms, 99th percentile {p99:.1f} ms, worst {worst:.1f} ms; "
            f"{over20} late by 20 ms or more, {over50} by 50 ms or more")


def listen_overflows():
    """The machine's count of connections a full listening queue turned away (TcpExt ListenOverflows, in this
    network namespace): each costs its client a second before it tries again."""
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1]))["ListenOverflows"])


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if int(rest[1]) == pid:
            out.append(int(name))
    return out


def stop(*procs):
    """Kills the processes, then waits for each."""
    for proc in procs:
        proc.kill()
    for proc in procs:
        proc.wait()


def start(argv, env=None, niceness=0):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                            preexec_fn=(lambda: os.nice(niceness)) if niceness else None)
    line = proc.stdout.readline().split()
    if line[:2] != ["listening", "on"]:
        raise RuntimeError(f"{argv[0]} did not start: {line}")
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, int(line[2]), line[3:]


class Load:
    def __init__(self, helper_port, proxy_path, provider_port, deadline):
        self.port = helper_port
        self.proxy = proxy_path
        self.token = proxy_path[len("/proxy/"):]
        self.fp = f"http://127.0.0.1:{provider_port}"
        self.deadline = deadline
        self.counts = {}
        self.errors = {}
        self.worst_ms = 0.0
        self.lock = threading.Lock()

    def running(self):
        return time.monotonic() < self.deadline

    def count(self, kind, ok=True):
        with self.lock:
            table = self.counts if ok else self.errors
            table[kind] = table.get(kind, 0) + 1

    def proxied(self, path):
        return self.proxy + "?url=" + urllib.parse.quote_plus(self.fp + path)

    def remux(self, path):
        return f"/remux/{self.token}?url=" + urllib.parse.quote_plus(self.fp + path)

    def connect(self):
        # A film waits for its turn at the request gate, behind the other films of the load: up to a minute.
        return socket.create_connection(("127.0.0.1", self.port), timeout=90)

    def request(self, target, read_bytes=None, hold_s=0.0, headers=""):
        """GET target; read read_bytes of the answer (None: to its end), or leave after hold_s."""
        s = self.connect()
        try:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nConnection: close\r\n{headers}\r\n"
                      .encode())
            if hold_s:
                s.settimeout(hold_s)
            got = 0
            first = b""
            end = time.monotonic() + hold_s if hold_s else None
            while read_bytes is None or got < read_bytes:
                if end and time.monotonic() >= end:
                    break
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    break
                if not data:
                    break
                if not first:
                    first = data[:16]
                got += len(data)
            return first, got
        finally:
            s.close()

    # ---- the kinds of load ----

    def good_streams(self):
        kinds = [
            ("film remux", lambda: self.request(self.remux("/movie/u/p/film.mkv"))),
            ("film range", lambda: self.request(self.proxied("/movie/u/p/film.mkv"), headers="Range: bytes=0-99999\r\n")),
            ("playlist", lambda: self.request(self.proxied("/__amplify/vod.m3u8?lines=3000&line=seg.ts"))),
            ("media body", lambda: self.request(self.proxied("/movie/u/p/gen-5000000.mp4"))),
        ]
        while self.running():
            name, run = random.choice(kinds)
            try:
                first, got = run()
                ok = first.startswith(b"HTTP/1.1 20")
                self.count(name if ok else f"{name} ({first[9:12].decode(errors='replace') or 'no answer'})", ok)
            except OSError:
                self.count(name, False)

    def hostile_providers(self):
        kinds = [
            ("trickled head", lambda: self.request(self.proxied("/x.ts?trickle_ms=200"), hold_s=2)),
            ("long redirect playlist",
             lambda: self.request(self.proxied("/__amplify/a.m3u8?lines=250000&long_redirect=30000"))),
            ("two-byte lines", lambda: self.request(self.proxied("/__amplify/b.m3u8?lines=33554428"),
                                                    read_bytes=2_000_000)),
            ("junk remux", lambda: self.request(self.remux(f"/files/j{random.randint(0, 9)}.ts?junk=ts&rate=50000"),
                                                hold_s=1.5)),
            ("status 101", lambda: self.request(self.proxied("/x.txt?status=101"))),
        ]
        while self.running():
            name, run = random.choice(kinds)
            try:
                run()
                self.count(name)
            except OSError:
                self.count(name, False)

    def departing_clients(self):
        while self.running():
            # (film paths are few here: the request gate lets 30 of them a minute through to the provider)
            target = random.choice([self.remux("/movie/u/p/film.mkv"), self.proxied("/files/gen-50000000.bin"),
                                    self.proxied("/files/gen-50000000.bin?rate=1000000"),
                                    self.proxied("/slow.txt?delay_ms=3000")])
            try:
                self.request(target, hold_s=random.uniform(0.05, 1.0))
                self.count("departed")
            except OSError:
                self.count("departed", False)

    def half_open(self, count=300):
        held = []
        while self.running():
            while len(held) < count and self.running():
                try:
                    s = self.connect()
                    s.sendall(b"GET / HTTP/1.1\r\nHo")
                    held.append(s)
                except OSError:
                    self.count("half-open", False)
                    time.sleep(0.05)
            # a few go, and new ones take their place
            for s in held[:20]:
                s.close()
            del held[:20]
            self.count("half-open")
            time.sleep(0.5)
        for s in held:
            s.close()

    # What the page sends: WebKitGTK's headers, on a connection it keeps open between requests.
    BROWSER_HEADERS = ("User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                       "Version/17.0 Safari/605.1.15\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
                       "Accept-Language: en-US\r\nConnection: keep-alive\r\n")

    def probe_request(self, kind, fresh, kept):
        """One of the page's ordinary requests (see probe_process), timed in phases."""
        targets = {"asset": "/favicon.svg",
                   "catalogue": self.proxied("/player_api.php?username=u&password=p&action=get_live_categories")}
        w0 = cpu_wait_ms()
        t0 = time.monotonic()
        phases = (0.0, 0.0, 0.0, 0.0)
        ok = False
        s = None
        port = 0
        sent_at = time.time()
        try:
            if fresh:
                if kind in kept:
                    kept.pop(kind).close()
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(90)
                s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                t0 = time.monotonic()
                s.connect(("127.0.0.1", self.port))
            else:
                s = kept.pop(kind)
            t1 = time.monotonic()
            sent_at = time.time()
            s.sendall(f"GET {targets[kind]} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n{self.BROWSER_HEADERS}"
                      f"Referer: http://127.0.0.1:{self.port}/\r\n\r\n".encode())
            port = s.getsockname()[1]
            head = b""
            first_at = None
            while b"\r\n\r\n" not in head:
                data, last_at = recv_stamped(s)
                if not data:
                    raise OSError("closed")
                first_at = first_at or last_at
                head += data
            head, _, body = head.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            while len(body) < length:
                data, last_at = recv_stamped(s)
                if not data:
                    raise OSError("closed")
                body += data
            read_at = time.time()
            ok = head.startswith(b"HTTP/1.1 200")
            phases = ((t1 - t0) * 1000, (first_at - sent_at) * 1000, (last_at - sent_at) * 1000,
                      (read_at - last_at) * 1000)
            if ok and b"connection: close" not in head.lower():
                kept[kind] = s
                s = None
        except (OSError, AttributeError, TypeError):
            pass
        finally:
            if s is not None:
                s.close()
        return ((time.monotonic() - t0) * 1000, ok, phases, kind, "new" if fresh else "kept", cpu_wait_ms() - w0,
                port, sent_at)


def probe_process(port, proxy_path, provider_port, niceness):
    """The page's ordinary requests, in a process and a session of its own (started with --probe-process).

    In turn every 100 ms: a file of the page (the asset route: the helper alone) and a catalogue request (a small
    provider answer through the proxy route), each with the browser's headers, alternately on a connection kept
    open from the previous request of its kind and on a new one.

    Each is timed in phases: the connection (the kernel's handshake; 0 on a kept one); from the request's send to
    the moment the kernel queued the first and the last byte of the answer on the probe's socket (the socket's
    receive time stamps, SO_TIMESTAMPNS: the helper's time, with the kernel's delivery of the request and of the
    answer); and from that moment to the probe having read it all (the probe's own delay). How long the probe itself
    waited for a processor meanwhile is kept too.

    A process of its own, so that the load's threads (which share an interpreter) never hold its clock; a session
    of its own, because the kernel shares the processors between sessions first (sched_autogroup): in the soak's
    session it would wait behind the load's clients it measures. It is started and warmed (one request of each
    kind, on a new connection, then on the kept one) before the load, so that its own start (a fork of a busy
    interpreter, first calls) does not fall on the load's first requests. Then it prints "ready", reads the load's
    start and end (time.monotonic(), the same clock in every process), sends its first request at the start, and
    at the end prints one JSON line per request.
    """
    if niceness:
        os.nice(niceness)
    load = Load(port, proxy_path, provider_port, 0)
    kept = {}
    for kind, fresh in (("asset", True), ("catalogue", True), ("asset", False), ("catalogue", False)):
        load.probe_request(kind, fresh or kind not in kept, kept)
    print("ready", flush=True)
    start, end = map(float, sys.stdin.readline().split())
    load.deadline = end
    time.sleep(max(0.0, start - time.monotonic()))
    times = []
    turn = 0
    while load.running():
        kind = "asset" if turn % 2 == 0 else "catalogue"
        fresh = turn % 4 >= 2 or kind not in kept
        turn += 1
        times.append(load.probe_request(kind, fresh, kept))
        time.sleep(0.1)
    for s in kept.values():
        s.close()
    for t in times:
        print(json.dumps(t))


def prepare(work, build, niceness):
    """The provider's files (a 20-second film, a catalogue answer) under work, the fake provider, and a copy of
    helper-host beside a link to ffmpeg with a HOME of its own, warmed with one request of each kind of the load.
    Returns (fake provider process, helper process, helper port, its proxy path, fake provider port)."""
    films = os.path.join(work, "provider", "movie", "u", "p")
    os.makedirs(films)
    subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=20:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=20",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-shortest",
                    os.path.join(films, "film.mkv")], check=True)
    with open(os.path.join(work, "provider", "player_api.php"), "w") as f:
        f.write("[" + ",".join(f'{{"category_id":"{i}","category_name":"Channels {i}","parent_id":0}}'
                               for i in range(40)) + "]")
    host_dir = os.path.join(work, "host")
    os.makedirs(os.path.join(host_dir, "home"))
    shutil.copy(os.path.join(build, "helper-host"), host_dir)
    os.symlink("/usr/bin/ffmpeg", os.path.join(host_dir, "ffmpeg"))

    fp, fp_port, _ = start([os.path.join(build, "fake-provider"), os.path.join(work, "provider")], niceness=niceness)
    env = dict(os.environ, HOME=os.path.join(host_dir, "home"))
    try:
        helper, port, rest = start([os.path.join(host_dir, "helper-host")], env, niceness)
    except BaseException:
        stop(fp)
        raise
    warm = Load(port, rest[0], fp_port, time.monotonic() + 3600)
    for target in [warm.remux("/movie/u/p/film.mkv"), warm.proxied("/__amplify/v.m3u8?lines=10&line=s.ts"),
                   "/favicon.svg", warm.proxied("/movie/u/p/gen-5000000.mp4"),
                   warm.proxied("/player_api.php?username=u&password=p&action=get_live_categories")]:
        warm.request(target)
    time.sleep(3)
    return fp, helper, port, rest[0], fp_port


def start_probe(port, proxy_path, provider_port, niceness):
    """The probe process (probe_process), warmed: it waits for the load's start and end on its input."""
    prober = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe-process", str(port), proxy_path,
                               str(provider_port), str(niceness)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    if prober.stdout.readline().strip() != "ready":
        raise RuntimeError("the probe did not start")
    return prober


def probe_results(prober):
    """Each request of the probe, once it has ended: (total ms, answered 200, (connection, first byte, last byte,
    the probe's own reading) ms, kind, "new" or "kept", the probe's wait for a processor ms, its port, its send
    time)."""
    return [tuple(json.loads(line)) for line in prober.communicate()[0].splitlines()]


def probe_split(p):
    _, _, (c, f, l, r), k, n, w, probe_port, at = p
    return f"{k} {n} {c:.1f} + {f:.1f} / {l:.1f} + {r:.1f} ({w:.1f}) port {probe_port} at {at:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--hold", type=float, default=0,
                    help="keep the helper running this many seconds after the figures, for a look at it")
    ap.add_argument("--probes", help="write each ordinary request's figures to this file (JSON lines)")
    ap.add_argument("--nice", type=int, default=0,
                    help="run the helper (and its ffmpeg), the fake provider and the ordinary requests this much "
                         "nicer (negative: a larger share of a busy machine, as root); the load keeps the caller's")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="hv-soak-")
    try:
        fp, helper, port, proxy_path, fp_port = prepare(work, build, args.nice)
        pid = helper.pid
        try:
            idle = (status(pid, "Threads"), descriptors(pid), status(pid, "VmRSS"))
            print(f"machine load average (1, 5, 15 min): {load_average()}; niceness of the helper, the provider "
                  f"and the ordinary requests {args.nice}")
            print(f"helper-host pid {pid}, port {port}; fake-provider port {fp_port}")
            print(f"idle before: {idle[0]} threads, {idle[1]} descriptors ({descriptor_kinds(pid, port, fp_port)}), "
                  f"{idle[2] / 1024:.1f} MiB resident")

            # The probe first, warmed and waiting, in a session of its own; then the load and the probe together.
            prober = start_probe(port, proxy_path, fp_port, args.nice)
            begin = time.monotonic() + 0.5
            load = Load(port, proxy_path, fp_port, begin + args.minutes * 60)
            prober.stdin.write(f"{begin} {load.deadline}\n")
            prober.stdin.flush()
            workers = ([load.good_streams] * 4 + [load.hostile_providers] * 3 + [load.departing_clients] * 3 +
                       [load.half_open])
            threads = [threading.Thread(target=w, daemon=True) for w in workers]
            listen_before = listen_overflows()
            cpu_before = cpu_seconds(pid), cpu_seconds(fp.pid), resource.getrusage(resource.RUSAGE_SELF)
            time.sleep(max(0.0, begin - time.monotonic()))
            for t in threads:
                t.start()
            machine = machine_wakeups(args.minutes * 60)
            peak_threads = peak_fds = peak_ffmpeg = 0
            while load.running():
                peak_threads = max(peak_threads, status(pid, "Threads"))
                peak_fds = max(peak_fds, descriptors(pid))
                peak_ffmpeg = max(peak_ffmpeg, len(children(pid)))
                time.sleep(1)
            cpu_during = [cpu_seconds(pid)[0] - cpu_before[0][0], cpu_seconds(pid)[1] - cpu_before[0][1],
                          cpu_seconds(fp.pid)[0] - cpu_before[1][0]]
            own = resource.getrusage(resource.RUSAGE_SELF)
            cpu_during.append(own.ru_utime + own.ru_stime - cpu_before[2].ru_utime - cpu_before[2].ru_stime)
            probes = probe_results(prober)
            listen_after = listen_overflows()
            for t in threads:
                t.join(timeout=60)
            if args.probes:
                with open(args.probes, "w") as f:
                    for total, ok, phases, kind, conn, waited, probe_port, sent_at in probes:
                        f.write(json.dumps({"total_ms": total, "ok": ok, "phases_ms": phases, "kind": kind,
                                            "connection": conn, "probe_cpu_wait_ms": waited, "port": probe_port,
                                            "sent_at": sent_at}) + "\n")
            latencies = sorted(p[0] for p in probes)
            load.worst_ms = latencies[-1]
            unanswered = sum(1 for p in probes if not p[1])
            slowest = sorted(probes, key=lambda p: -p[0])[:5]
            settle_start = time.monotonic()
            while time.monotonic() - settle_start < 90:
                if status(pid, "Threads") <= idle[0] and not children(pid):
                    break
                time.sleep(1)
            settled = time.monotonic() - settle_start
            time.sleep(3)  # the helper trims its allocator 2 s after its last connection has closed
            after = (status(pid, "Threads"), descriptors(pid), status(pid, "VmRSS"))
            print(f"load for {args.minutes:g} min: " +
                  ", ".join(f"{k} {v}" for k, v in sorted(load.counts.items())))
            if load.errors:
                print("not answered as expected: " + ", ".join(f"{k} {v}" for k, v in sorted(load.errors.items())))
            print(f"during: at most {peak_threads} threads, {peak_fds} descriptors, {peak_ffmpeg} ffmpeg processes; "
                  f"peak resident {status(pid, 'VmHWM') / 1024:.1f} MiB")
            print(f"processor time during the load: helper {cpu_during[0]:.1f} s, its ffmpeg processes "
                  f"{cpu_during[1]:.1f} s (those ended by then), fake provider {cpu_during[2]:.1f} s, the load's "
                  f"clients {cpu_during[3]:.1f} s, in {args.minutes * 60:.0f} s on {os.cpu_count()} processors")
            print(f"idle after ({settled:.0f} s to settle, then 3 s): {after[0]} threads, {after[1]} descriptors "
                  f"({descriptor_kinds(pid, port, fp_port)}), "
                  f"{after[2] / 1024:.1f} MiB resident, {len(children(pid))} ffmpeg processes left")
            print(f"ordinary requests: {len(probes)}, {unanswered} not answered 200")
            for kind in ("asset", "catalogue"):
                for conn in ("new", "kept"):
                    got = sorted(p[0] for p in probes if p[3] == kind and p[4] == conn)
                    if got:
                        print(f"  {kind} on a {conn} connection: {len(got)}, median {got[len(got) // 2]:.1f} ms, "
                              f"99th percentile {got[len(got) * 99 // 100]:.1f} ms, worst {got[-1]:.1f} ms")
            print(f"  all: median {latencies[len(latencies) // 2]:.1f} ms, 99th percentile "
                  f"{latencies[len(latencies) * 99 // 100]:.1f} ms, worst {load.worst_ms:.1f} ms")
            within = sum(1 for p in probes if p[1] and p[0] < 50)
            print(f"  within 50 ms: {within} of {len(probes)}")
            # The answer's time as the kernel saw it (connection, then the request's send to the last byte of the
            # answer queued on the probe's socket), without the probe's own delay in reading it.
            answered = sorted(p[2][0] + p[2][2] for p in probes if p[1])
            if answered:
                print(f"  answer queued for the probe (connection + send to last byte): median "
                      f"{answered[len(answered) // 2]:.1f} ms, 99th percentile "
                      f"{answered[len(answered) * 99 // 100]:.1f} ms, worst {answered[-1]:.1f} ms; within 50 ms: "
                      f"{sum(1 for v in answered if v < 50)} of {len(answered)}")
            print("slowest (kind, connection + first byte / last byte queued + the probe's own delay in reading it, "
                  "ms; how long the probe waited for a processor meanwhile; its port, its send time): " +
                  ", ".join(probe_split(p) for p in slowest))
            print("the first five, as the load began (the same figures): " +
                  ", ".join(probe_split(p) for p in probes[:5]))
            print(f"connections turned away by a full listening queue during the load (the machine's count): "
                  f"{listen_after - listen_before}")
            print(f"a thread of no load, sleeping 2 ms at a time meanwhile: {machine_wakeups_text(machine)}")
            idle_again = after[0] <= idle[0] and after[1] <= idle[1] and not children(pid)
            # Answered: the answer's last byte is on the probe's socket (the connection, then the request's send to
            # that moment). The probe's own delay in reading it after that is the probe's, and is shown beside.
            in_time = unanswered == 0 and len(answered) == len(probes) and answered[-1] < 50
            ok = idle_again and in_time
            print("result: " + ("back to idle" if idle_again else "NOT back to idle") + "; " +
                  ("every ordinary request answered within 50 ms" if in_time else
                   "NOT every ordinary request answered within 50 ms") +
                  f" ({sum(1 for v in answered if v < 50)} of {len(probes)} answered within 50 ms, worst "
                  f"{answered[-1] if answered else float('nan'):.1f} ms; as read by the probe, {within} of "
                  f"{len(probes)}, worst {load.worst_ms:.1f} ms)")
            print(f"machine load average (1, 5, 15 min): {load_average()}")
            if args.hold:
                print(f"helper-host kept {args.hold:g} s", flush=True)
                time.sleep(args.hold)
            return 0 if ok else 1
        finally:
            stop(helper, fp)
    finally:
        if os.environ.get("HV_SOAK_KEEP"):
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--probe-process"]:
        probe_process(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        sys.exit(0)
    sys.exit(main())
