#!/usr/bin/env python3
"""Throughput of the checksum utility.

Makes a 512 MiB file in a temporary folder (removed afterwards), warms the
page cache, and prints MB/s (10^6 bytes per second, best of three runs) of
`torvek FILE >/dev/null`, of `cat FILE >/dev/null`, and of python3-crcmod
computing the same three CRCs with the same table design (one 256-entry
table per CRC, one lookup per byte, the file read in 32,767-byte blocks and
each block walked by each CRC in turn), plus torvek's peak resident memory.

Usage: torvek_bench.py TORVEK_BINARY [SIZE_MIB]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import crcmod

RUNS = 3
BLOCK = 32767


def make_file(path, size):
    # Pseudo-random content, so no CRC register settles into a short cycle.
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for k in range(size >> 20):
            f.write(chunk[k % 251:] + chunk[:k % 251])


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


GNU_TIME = "/usr/bin/time"


def run_child(argv, cwd, env, stdout, measure_memory=False):
    """Runs a child to its end; returns (seconds, peak RSS in KiB, exit code).

    The peak is taken by GNU time, which starts the program from its own small
    process: a child started straight from this interpreter would report the
    interpreter's own peak, inherited across the fork, instead of its own.
    """
    report = None
    if measure_memory and os.path.exists(GNU_TIME):
        report = os.path.join(cwd, "RSS.TXT")
        argv = [GNU_TIME, "-f", "%M", "-o", report] + argv
    start = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    peak = usage.ru_maxrss
    if report:
        with open(report) as f:
            peak = int(f.read().split()[-1])
        os.remove(report)
    return seconds, peak, os.waitstatus_to_exitcode(status)


def crcmod_pass(path):
    xmodem = crcmod.mkCrcFun(0x11021, initCrc=0, rev=False, xorOut=0)
    arc = crcmod.mkCrcFun(0x18005, initCrc=0, rev=True, xorOut=0)
    crc32 = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=True, xorOut=0xFFFFFFFF)
    x = a = c = 0
    start = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        while True:
            block = f.read(BLOCK)
            if not block:
                break
            x = xmodem(block, x)
            a = arc(block, a)
            c = crc32(block, c)
    return time.perf_counter() - start, (x, a, c)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    torvek = os.path.abspath(sys.argv[1])
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    size = size_mib << 20
    folder = tempfile.mkdtemp(prefix="bench_torvek_")
    try:
        path = os.path.join(folder, "BENCH.BIN")
        make_file(path, size)
        warm(path)
        env = dict(os.environ, DOS_DRIVES="C=" + folder)
        env.pop("DOS_PATH", None)

        cat_best = min(run_child(["cat", path], folder, env, subprocess.DEVNULL)[0] for _ in range(RUNS))

        torvek_best, peak_kib = None, 0
        for _ in range(RUNS):
            seconds, rss, code = run_child([torvek, "BENCH.BIN"], folder, env, subprocess.DEVNULL, True)
            if code != 0:
                print(f"torvek ended with exit code {code}")
                return 1
            torvek_best = seconds if torvek_best is None else min(torvek_best, seconds)
            peak_kib = max(peak_kib, rss)

        crc_best, values = None, None
        for _ in range(RUNS):
            seconds, values = crcmod_pass(path)
            crc_best = seconds if crc_best is None else min(crc_best, seconds)

        # One more run into a file, to check that both computed the same.
        listing = os.path.join(folder, "OUT.TXT")
        with open(listing, "wb") as out:
            run_child([torvek, "BENCH.BIN"], folder, env, out)
        text = open(listing, "rb").read().decode("utf-8", "replace")
        m = re.search(r"CRC16 ([0-9A-F]{4})  ARCCRC ([0-9A-F]{4})  CRC32 ([0-9A-F]{8})", text)
        agree = m is not None and (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)) == values

        mb = size / 1e6
        torvek_rate, cat_rate, crc_rate = mb / torvek_best, mb / cat_best, mb / crc_best
        print(f"file: {size_mib} MiB, best of {RUNS} runs, page cache warm")
        print(f"  cat                       {cat_rate:9.1f} MB/s")
        print(f"  torvek (three CRCs)       {torvek_rate:9.1f} MB/s")
        print(f"  python3-crcmod (three)    {crc_rate:9.1f} MB/s")
        print(f"  torvek / crcmod           {torvek_rate / crc_rate:9.2f} x   (target >= 1.5)")
        how = "GNU time" if os.path.exists(GNU_TIME) else "wait4, includes this interpreter's peak"
        print(f"  torvek peak resident      {peak_kib / 1024:9.2f} MB     (target < 5; {how})")
        print(f"  values agree with crcmod  {'yes' if agree else 'NO'}")
        return 0 if agree else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
