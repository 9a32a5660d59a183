"""Timing whole processes for the side-by-side scripts of this folder: wall
time, processor time and peak resident memory of a command, and the name of
the processor the figures were taken on."""

import resource
import subprocess
import sys
import threading
import time


def _peak_rss_mb(pid, stop, result):
    peak = 0
    while not stop.is_set():
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            break
        time.sleep(0.05)
    result.append(peak / 1024.0)


def _children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(command, env=None, watch=True):
    """(wall seconds, peak resident MB of the command's own process or None
    when not watched, CPU seconds of the command and the processes it waited
    for). Ends the script with the command's error when it fails."""
    cpu = _children_cpu()
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stop, result = threading.Event(), []
    watcher = threading.Thread(target=_peak_rss_mb, args=(process.pid, stop, result))
    if watch:
        watcher.start()
    _, err = process.communicate()
    elapsed = time.perf_counter() - start
    stop.set()
    if watch:
        watcher.join()
    if process.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(command[:4]), err.decode()))
    return elapsed, (result[0] if result else None), _children_cpu() - cpu


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"
