#!/usr/bin/env python3
"""bench/convert: the 10-minute 1080p H.264/AAC Matroska film of bench/remux and an MP4 copy of it, served by the
fake provider, through the in-process converter ("/remux/" with VELVETCAST_CONVERT set), the ffmpeg route, and
Debian's ffmpeg writing fragmented MP4 straight from the provider's address. Numbers only; not part of the tests.

    cmake --build build -j4 --target helper-host fake-provider && python3 bench/convert/run.py [build-dir] [runs]

For each: time to the first body byte (cold, and with the file's ends warmed), time to the end of the body read as
fast as possible, CPU seconds (helper-host and its children, or ffmpeg), peak memory (resident high-water mark) and
the provider requests made before the first byte. The films go under /tmp/hv-bench-convert (about 800 MB) and are
removed at the end unless KEEP=1. ONLY=convert (or a comma list of convert, ffmpeg, direct) runs those rows only.
"""
import os, re, shutil, socket, subprocess, sys, time, urllib.parse

here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 2
work = "/tmp/hv-bench-convert"
films = os.path.join(work, "films", "movie", "u", "p")
os.makedirs(films, exist_ok=True)
os.makedirs(os.path.join(work, "home"), exist_ok=True)


def ff(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


mkv, mp4 = os.path.join(films, "film-1080p.mkv"), os.path.join(films, "film-1080p.mp4")
if not os.path.exists(mkv):
    print("making the films (10 s of 1080p at 5 Mb/s, repeated to 10 minutes)...", flush=True)
    piece = os.path.join(work, "piece.mkv")
    ff("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "5M",
       "-maxrate", "5M", "-bufsize", "10M", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f",
       "matroska", piece)
    ff("-stream_loop", "59", "-i", piece, "-c", "copy", "-f", "matroska", mkv)
    ff("-i", mkv, "-c", "copy", "-f", "mp4", mp4)  # the index after the media data
    os.remove(piece)

procs = []


def start(argv, env=None):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env={**os.environ, "HOME": os.path.join(work, "home"), **(env or {})})
    procs.append(p)
    line = p.stdout.readline().decode()
    m = re.search(r"listening on (\d+)\s*(\S*)", line)
    return p, int(m.group(1)), m.group(2)


def get(port, target):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    return s


def provider_requests(port):
    s = get(port, "/__log")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    body = data.split(b"\r\n\r\n", 1)[1]
    return len([l for l in body.decode().splitlines() if "/movie/" in l])


def clear_log(port):
    get(port, "/__log?clear=1").recv(1024)


def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        hwm = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    cpu = sum(int(x) for x in fields[11:15]) / tick  # utime stime cutime cstime
    return cpu, hwm / 1024


provider, pport, _ = start([os.path.join(build, "fake-provider"), os.path.join(work, "films")])


def route(film, convert, warm):
    env = {"VELVETCAST_CONVERT": ""} if convert else {}
    if not convert:
        env = {}
        os.environ.pop("VELVETCAST_CONVERT", None)
    hp, hport, rest = start([os.path.join(build, "helper-host")], env)
    token = rest.split("/")[-1]
    url = f"http://127.0.0.1:{pport}/movie/u/p/{film}"
    q = urllib.parse.quote_plus(url, safe="*-._")
    if warm:
        get(hport, f"/warm/{token}?url={q}").recv(1024)
        time.sleep(3)
    clear_log(pport)
    t0 = time.monotonic()
    s = get(hport, f"/remux/{token}?url={q}")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    while not body:
        body = s.recv(65536)
    first = time.monotonic() - t0
    before = provider_requests(pport)
    total = len(body)
    while chunk := s.recv(1 << 20):
        total += len(chunk)
    end = time.monotonic() - t0
    s.close()
    time.sleep(0.3)
    cpu, mem = proc_figures(hp.pid)
    hp.kill()
    hp.wait()
    status = head.split(b"\r\n", 1)[0].decode()
    return first * 1000, end * 1000, cpu, mem, before, total, status


def direct(film):
    url = f"http://127.0.0.1:{pport}/movie/u/p/{film}"
    clear_log(pport)
    t0 = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "ffmpeg", "-nostdin", "-v", "error", "-i", url, "-c",
                          "copy", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.read(1)
    first = time.monotonic() - t0
    before = provider_requests(pport)
    total = 1
    while chunk := p.stdout.read(1 << 20):
        total += len(chunk)
    end = time.monotonic() - t0
    err = p.stderr.read().decode().split()
    p.wait()
    return first * 1000, end * 1000, float(err[-3]) + float(err[-2]), int(err[-1]) / 1024, before, total, "ffmpeg"


only = os.environ.get("ONLY", "convert,ffmpeg,direct").split(",")
try:
    print(f"{'run':36} {'first ms':>9} {'end ms':>9} {'cpu s':>7} {'peak MiB':>9} {'req<1st':>8} {'MB':>6}")
    for i in range(runs):
        for film in ("film-1080p.mkv", "film-1080p.mp4"):
            rows = [
                ("convert", f"convert cold {film}", lambda: route(film, True, False)),
                ("convert", f"convert ends warmed {film}", lambda: route(film, True, True)),
                ("ffmpeg", f"ffmpeg route cold {film}", lambda: route(film, False, False)),
                ("direct", f"ffmpeg -c copy direct {film}", lambda: direct(film)),
            ]
            for kind, name, run in rows:
                if kind not in only:
                    continue
                f, e, cpu, mem, before, total, status = run()
                print(f"{name:36} {f:9.0f} {e:9.0f} {cpu:7.2f} {mem:9.1f} {before:8d} {total / 1e6:6.0f}  {status}",
                      flush=True)
finally:
    for p in procs:
        p.kill()
    if os.environ.get("KEEP") != "1":
        shutil.rmtree(work, ignore_errors=True)
