#!/usr/bin/env python3
"""Idle cost, Kelvane against a bare Qt tray program started beside it:
resident memory at start and after 10 questions (HTTPS fake provider, the
current 3840x2160 virtual display), and wake-ups over 20 idle seconds.
Run through bench/compare_idle.sh."""

import os
import shutil
import subprocess
import sys
import time

import bench_common as bc

BARE = sys.argv[1]
QUESTIONS = 10
IDLE_SECONDS = 20
SETTLE = 3.0


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def switches(pid):
    """Context switches of all the process's threads: each is a wake-up."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def main():
    print(bc.paint_busy_screen())
    bc.keyboard()  # connected, and used once, before any program starts
    work = bc.work_dir()
    provider = bc.Provider(work)
    box = bc.e2e.Sandbox()
    bare = None
    kelvane = None
    try:
        bare = subprocess.Popen([BARE], env=box.env)
        kelvane = bc.start_kelvane(box, provider)
        bc.e2e.wait_for(lambda: bc.e2e.tray_icons(bare.pid), timeout=20)
        time.sleep(SETTLE)
        start_k, start_b = rss_mib(kelvane.pid), rss_mib(bare.pid)
        provider.clear()
        for i in range(QUESTIONS):
            bc.ask(provider, i)
            time.sleep(0.5)
        bc.e2e.press("Escape")
        time.sleep(SETTLE)
        after_k, after_b = rss_mib(kelvane.pid), rss_mib(bare.pid)
        s_k, s_b = switches(kelvane.pid), switches(bare.pid)
        time.sleep(IDLE_SECONDS)
        wake_k, wake_b = switches(kelvane.pid) - s_k, switches(bare.pid) - s_b
    finally:
        for proc in (kelvane, bare):
            if proc:
                bc.stop(proc)
        box.close()
        bc.keyboard().close()
        provider.close()
        shutil.rmtree(work, ignore_errors=True)

    print("%-36s %9s %9s %s" % ("", "Kelvane", "bare tray", "goal"))
    print("%-36s %9.1f %9.1f +%.1f MiB (goal <= +25)" %
          ("resident memory at start (MiB)", start_k, start_b, start_k - start_b))
    print("%-36s %9.1f %9.1f +%.1f MiB since start (goal <= +10)" %
          ("after %d questions (MiB)" % QUESTIONS, after_k, after_b, after_k - start_k))
    print("%-36s %9d %9d (goal: no more than the bare program)" %
          ("wake-ups in %d idle seconds" % IDLE_SECONDS, wake_k, wake_b))

if __name__ == "__main__":
    main()
