#!/usr/bin/env python3
"""Question latency, Kelvane against the scripting reference, side by side
in one run on the current (3840x2160 virtual) display: hotkey press ->
request fully received by the HTTPS fake provider. Run through
bench/compare_latency.sh."""

import os
import shutil
import statistics
import subprocess
import sys
import time

import bench_common as bc

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
LATER = int(sys.argv[2]) if len(sys.argv) > 2 else 9
SETTLE = 3.0  # seconds after start-up before the first press: the warm-up's time


# Seconds from each press until the reference received its key event.
KEY_DELIVERY = []


def one_side(name, start, provider, reports_keys=False):
    """(first, [later...], connections used by the questions, handshakes without one)."""
    proc = start()

    def ask(count_before):
        seconds = bc.ask(provider, count_before)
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
            time.sleep(0.5)  # the answer is shown; the program is idle again
            later.append(ask(i + 1))
        time.sleep(0.3)
        fresh = [c for c in provider.connections() if c["id"] not in before]
        used = sum(1 for c in fresh if c["requests"] > 0)
        bare = sum(1 for c in fresh if c["requests"] == 0)
        return first, later, used, bare
    finally:
        bc.stop(proc)


def main():
    work = bc.work_dir()
    provider = bc.Provider(work)
    results = {"kelvane": [], "reference": []}
    try:
        for r in range(ROUNDS):
            box = bc.e2e.Sandbox()
            try:
                results["kelvane"].append(one_side("kelvane", lambda: bc.start_kelvane(box, provider), provider))
            finally:
                box.close()

            def start_reference():
                proc = subprocess.Popen(["/usr/bin/python3", os.path.join(bc.HERE, "reference_question.py"),
                                         provider.server.url, provider.server.ca_file],
                                        stdout=subprocess.PIPE, text=True)
                if proc.stdout.readline().strip() != "READY":
                    raise RuntimeError("reference did not start")
                return proc
            results["reference"].append(one_side("reference", start_reference, provider, reports_keys=True))
    finally:
        provider.close()
        shutil.rmtree(work, ignore_errors=True)

    def summary(rows):
        firsts = [row[0] * 1000 for row in rows]
        later = [t * 1000 for row in rows for t in row[1]]
        return statistics.median(firsts), statistics.median(later), rows
    k_first, k_later, k_rows = summary(results["kelvane"])
    r_first, r_later, _ = summary(results["reference"])
    print("%-34s %9s %10s %7s" % ("hotkey -> request received (ms)", "Kelvane", "reference", "ratio"))
    print("%-34s %9.0f %10.0f %7.2f   (goal <= 0.30; median of %d starts)" %
          ("first question after start", k_first, r_first, k_first / r_first, ROUNDS))
    print("%-34s %9.0f %10.0f %7.2f   (goal <= 0.25; %d questions)" %
          ("later questions (median)", k_later, r_later, k_later / r_later, ROUNDS * LATER))
    press = statistics.median(KEY_DELIVERY) * 1000
    print("of which the press itself (xdotool until the reference's key event, in both): median %.0f ms" % press)
    print("%-34s %9.0f %10.0f %7.2f" % ("later questions after the key event", k_later - press, r_later - press,
                                           (k_later - press) / (r_later - press)))
    for i, (_, _, used, bare) in enumerate(k_rows):
        print("Kelvane start %d: %d questions on %d connection(s), %d pre-connect handshake(s) without a request"
              % (i + 1, LATER + 1, used, bare))


if __name__ == "__main__":
    main()
