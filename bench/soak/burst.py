#!/usr/bin/env python3
"""The start of the soak's load, again and again: how the page's first requests fare in a burst.

Starts build/fake-provider and a copy of build/helper-host as the soak does (soak.py), then --reps times: starts the
soak's probe (its own process and session, warmed), and at one instant the load's 300 half-sent heads (with --full,
the whole load of the soak), for --seconds; prints each turn's first requests split as the soak splits them, and how
many connections the listening queues turned away; then waits for the helper to settle. At the end: the answer
times (connection + send to the last byte on the probe's socket) of every request of every turn. See README.md.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import soak


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--seconds", type=float, default=1.0, help="how long each turn's load and probe run")
    ap.add_argument("--full", action="store_true", help="the soak's whole load, not only the half-sent heads")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="hv-burst-")
    try:
        fp, helper, port, proxy_path, fp_port = soak.prepare(work, os.path.abspath(args.build), 0)
        try:
            answers = []
            idle_threads = soak.status(helper.pid, "Threads")
            for rep in range(args.reps):
                prober = soak.start_probe(port, proxy_path, fp_port, 0)
                begin = time.monotonic() + 0.3
                load = soak.Load(port, proxy_path, fp_port, begin + args.seconds)
                prober.stdin.write(f"{begin} {load.deadline}\n")
                prober.stdin.flush()
                workers = [load.half_open]
                if args.full:
                    workers += [load.good_streams] * 4 + [load.hostile_providers] * 3 + [load.departing_clients] * 3
                threads = [threading.Thread(target=w, daemon=True) for w in workers]
                overflows = soak.listen_overflows()
                time.sleep(max(0.0, begin - time.monotonic()))
                for t in threads:
                    t.start()
                probes = soak.probe_results(prober)
                for t in threads:
                    t.join(timeout=60)
                answers += [p[2][0] + p[2][2] if p[1] else float("inf") for p in probes]
                print(f"turn {rep + 1}: {soak.listen_overflows() - overflows} turned away by a full listening queue; "
                      "the first five: " + ", ".join(soak.probe_split(p) for p in probes[:5]), flush=True)
                for _ in range(300):
                    if soak.status(helper.pid, "Threads") <= idle_threads and not soak.children(helper.pid):
                        break
                    time.sleep(0.2)
            answers.sort()
            print(f"{len(answers)} ordinary requests: answered in median {answers[len(answers) // 2]:.1f} ms, 90th "
                  f"percentile {answers[len(answers) * 9 // 10]:.1f} ms, worst {answers[-1]:.1f} ms; "
                  f"{sum(1 for v in answers if v >= 20)} took 20 ms or more, {sum(1 for v in answers if v >= 50)} "
                  f"50 ms or more")
        finally:
            soak.stop(helper, fp)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
