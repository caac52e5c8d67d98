#!/usr/bin/env python3
"""Runs a command and prints its wall time and the peak of its anonymous resident memory.

Usage: bench/peakMemory.py COMMAND [ARG...]

Anonymous memory is RssAnon of /proc/PID/status (resident memory that no file backs: heap,
anonymous mappings), summed over the process and all its descendants (snapchain and the
creator it runs), sampled every millisecond; pages of mapped files (the page cache) are not
counted. Also prints the peak of RssFile, the resident pages of mapped files. Output, one line:
  seconds=1.234 anon_mb=12.3 file_mb=45.6 exit=0
Standard output and error of the command go to /dev/null.
"""
import os
import subprocess
import sys
import time


def descendants(pid):
    out = [pid]
    i = 0
    while i < len(out):
        p = out[i]
        i += 1
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    out.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def rss(pid):
    anon = filed = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
                elif line.startswith("RssFile:"):
                    filed = int(line.split()[1])
    except OSError:
        pass
    return anon, filed


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    start = time.perf_counter()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak_anon = peak_file = 0
    while child.poll() is None:
        anon = filed = 0
        for p in descendants(child.pid):
            a, f = rss(p)
            anon += a
            filed += f
        peak_anon = max(peak_anon, anon)
        peak_file = max(peak_file, filed)
        time.sleep(0.001)
    seconds = time.perf_counter() - start
    print(f"seconds={seconds:.3f} anon_mb={peak_anon / 1024:.1f} file_mb={peak_file / 1024:.1f} "
          f"exit={child.returncode}")


if __name__ == "__main__":
    main()
