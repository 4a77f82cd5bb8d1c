#!/usr/bin/env python3
"""Question latency, Kelvane against the scripting reference, side by side
in one run on the current (3840x2160 virtual) display: from just before the
key press (a keyboard that stays connected, XTest) to the request fully
received by the HTTPS fake provider. Beside them, the floor: the work of
one question alone (grab, scaling, encoding, send), measured in the same
run. A build configured with -DKELVANE_ROAD_MARKS=ON also gives the table
of where a question's time goes. Run through bench/compare_latency.sh."""

import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

import bench_common as bc

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
LATER = int(sys.argv[2]) if len(sys.argv) > 2 else 9
FLOOR_BENCH = sys.argv[3] if len(sys.argv) > 3 else ""
SETTLE = 3.0  # seconds after start-up before the first press: the warm-up's time
BETWEEN = 0.5  # seconds between questions: the answer is shown, the program idle again


class Output:
    """Reads a process's output as it comes, so that it never blocks on a
    full pipe; keeps the "road" lines of a build with road marks."""

    def __init__(self, proc):
        self.road = []
        self._thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            if isinstance(line, bytes):
                line = line.decode("utf-8", "replace")
            if line.startswith("road "):
                _, micros, _, thread, step = line.rstrip("\n").split(" ", 4)
                self.road.append((int(micros) / 1e6, thread, step))

    def marks_since(self, start, end):
        return [m for m in self.road if start <= m[0] < end]


def one_side(start, provider, reports_keys=False):
    """(first, [later...], connections used, handshakes without a request,
    [(press time, road marks of that question)])."""
    proc = start()
    output = Output(proc) if not reports_keys else None
    presses = []

    def ask(count_before):
        seconds = bc.ask(provider, count_before)
        presses.append(bc.LAST_PRESS[0])
        if reports_keys:
            KEY_DELIVERY.append(float(proc.stdout.readline().split()[1]) - bc.LAST_PRESS[0])
        return seconds
    try:
        time.sleep(SETTLE)
        provider.clear()
        before = {c["id"] for c in provider.connections()}
        first = ask(0)
        later = []
        for i in range(LATER):
            time.sleep(BETWEEN)
            later.append(ask(i + 1))
        time.sleep(BETWEEN)
        fresh = [c for c in provider.connections() if c["id"] not in before]
        used = sum(1 for c in fresh if c["requests"] > 0)
        bare = sum(1 for c in fresh if c["requests"] == 0)
    finally:
        bc.stop(proc)
    marks = []
    if output:
        ends = presses[1:] + [float("inf")]
        marks = [(p, output.marks_since(p, e)) for p, e in zip(presses, ends)]
    return first, later, used, bare, marks


# Seconds from each press until the reference received its key event.
KEY_DELIVERY = []


def floor_round(provider):
    """Per step, the milliseconds of the work alone, each the median over
    LATER warm rounds: grab, scaling, encoding, and the send until the
    server had the whole body."""
    provider.clear()
    out = subprocess.run([FLOOR_BENCH, provider.server.url + "/zhipu", str(LATER + 1)],
                         env=dict(os.environ, CURL_CA_BUNDLE=provider.bundle),
                         capture_output=True, text=True, check=True).stdout
    rows = [line.split()[1:] for line in out.splitlines() if line.startswith("floor ")][1:]  # warm-up dropped
    bands = [float(line.split()[1]) for line in out.splitlines() if line.startswith("floor-bands ")][1:]
    as_sent = [float(line.split()[1]) for line in out.splitlines() if line.startswith("floor-capture ")][1:]
    received = sorted(r["time"] for r in provider.requests_after(0)())[1:]
    steps = {"grab": [], "scale": [], "encode": [], "send": []}
    for (grab, scale, encode, send_start, _), got in zip(rows, received):
        steps["grab"].append(float(grab))
        steps["scale"].append(float(scale))
        steps["encode"].append(float(encode))
        steps["send"].append((got - int(send_start) / 1e6) * 1000)
    if bands:  # a floor_bench that scales in bands as well
        steps["scale in bands"] = bands
    if as_sent:  # and times the capture as a question takes it
        steps["capture as sent"] = as_sent
    return {k: statistics.median(v) for k, v in steps.items()}


def road_table(rows):
    """Median ms after the press of each step, first question against the
    later ones, in the order of the steps of the first question."""
    first = {}
    later = {}
    order = []
    for row in rows:
        for n, (press, marks) in enumerate(row[4]):
            seen = set()
            for at, _thread, step in marks:
                if step in seen:  # a second painting, say: the first one counts
                    continue
                seen.add(step)
                if step not in order:
                    order.append(step)
                (first if n == 0 else later).setdefault(step, []).append((at - press) * 1000)
    if not order:
        return
    order.sort(key=lambda s: statistics.median(first.get(s) or later.get(s)))
    print()
    print("%-34s %9s %9s   (ms after the press, medians)" % ("road of a question", "first", "later"))
    for step in order:
        f = "%9.1f" % statistics.median(first[step]) if step in first else "%9s" % "-"
        l_ = "%9.1f" % statistics.median(later[step]) if step in later else "%9s" % "-"
        print("%-34s %s %s" % (step, f, l_))


def main():
    print(bc.paint_busy_screen())
    bc.keyboard()  # connected, and used once, before any program starts
    work = bc.work_dir()
    provider = bc.Provider(work)
    results = {"kelvane": [], "reference": []}
    floors = []
    try:
        for r in range(ROUNDS):
            box = bc.e2e.Sandbox()
            try:
                results["kelvane"].append(one_side(lambda: bc.start_kelvane(box, provider), provider))
            finally:
                box.close()

            def start_reference():
                proc = subprocess.Popen(["/usr/bin/python3", os.path.join(bc.HERE, "reference_question.py"),
                                         provider.server.url, provider.server.ca_file],
                                        stdout=subprocess.PIPE, text=True)
                if proc.stdout.readline().strip() != "READY":
                    raise RuntimeError("reference did not start")
                return proc
            results["reference"].append(one_side(start_reference, provider, reports_keys=True))
            if FLOOR_BENCH:
                floors.append(floor_round(provider))
    finally:
        bc.keyboard().close()
        provider.close()
        shutil.rmtree(work, ignore_errors=True)

    def summary(rows):
        firsts = [row[0] * 1000 for row in rows]
        later = [t * 1000 for row in rows for t in row[1]]
        return statistics.median(firsts), statistics.median(later)
    k_first, k_later = summary(results["kelvane"])
    r_first, r_later = summary(results["reference"])
    print("%-34s %9s %10s %7s" % ("press -> request received (ms)", "Kelvane", "reference", "ratio"))
    print("%-34s %9.1f %10.1f %7.2f   (median of %d starts)" %
          ("first question after start", k_first, r_first, k_first / r_first, ROUNDS))
    print("%-34s %9.1f %10.1f %7.2f   (goal <= 0.20; %d questions)" %
          ("later questions (median)", k_later, r_later, k_later / r_later, ROUNDS * LATER))
    print("first / later: %.2f (goal <= 1.5)" % (k_first / k_later))
    press = statistics.median(KEY_DELIVERY) * 1000
    print("the press until the reference's key event: median %.1f ms" % press)
    if floors:
        floor = {k: statistics.median(f[k] for f in floors) for k in floors[0]}
        in_bands = floor.pop("scale in bands", None)
        as_sent = floor.pop("capture as sent", None)
        total = sum(floor.values())
        print("floor (the work alone, medians): grab %.1f + scaling %.1f + encoding %.1f + send %.1f = %.1f ms"
              % (floor["grab"], floor["scale"], floor["encode"], floor["send"], total))
        print("later / floor: %.2f (goal <= 2)" % (k_later / total))
        if in_bands:
            print("floor's scaling alone: whole capture %.1f ms, the same fed in bands on one thread %.1f ms:"
                  " %.2f (goal <= 0.6)" % (floor["scale"], in_bands, floor["scale"] / in_bands))
        if as_sent:
            print("the capture as a question takes it (grab and scaling, the rows scaled as they arrive): %.1f ms"
                  % as_sent)
    for i, row in enumerate(results["kelvane"]):
        print("Kelvane start %d: %d questions on %d connection(s), %d pre-connect handshake(s) without a request"
              % (i + 1, LATER + 1, row[2], row[3]))
    road_table(results["kelvane"])


if __name__ == "__main__":
    main()
