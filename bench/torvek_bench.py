#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Throughput of the checksum utility beside zlib's CRC-32 and other peers.

Makes a 512 MiB file in a temporary folder (removed afterwards), warms the
page cache, and runs, alternately, one run of each per round (the median of
the rounds is shown, so a change in the machine's load touches all alike):

  cat FILE                     what reading the file costs
  torvek FILE                  the three CRCs (CRC-16/XMODEM, CRC-16/ARC, CRC-32)
  zlib CRC-32 (Python)         zlib.crc32 over the file in 1 MiB reads, in a child
                               interpreter, its start-up measured apart and taken off
  cksum -a crc32b / cksum      coreutils' CRC-32 (crc32b where this cksum has it)
  rhash --crc32                RHash's CRC-32
  python3-crcmod (three)       the same three CRCs, one table lookup per byte

and, with --crc-paths BINARY (torvek built to take its CRC path from
BENCH_CRC_PATH), torvek on its other paths in the same rounds:

  torvek, sliced CRCs          the portable path (sliced tables), as where the
                               processor cannot fold
  torvek, byte-wise CRCs       one table lookup per byte
  torvek, 128-bit folding      where the processor folds and has wider vectors

and prints MB/s (10^6 bytes per second), torvek's ratio to zlib's CRC-32
alone (target >= 1.0), whether the values agree with crcmod, and torvek's
peak resident memory (target < 5 MB). Peers that are missing are skipped
with a note.

Usage: torvek_bench.py TORVEK_BINARY [--crc-paths BINARY] [SIZE_MIB] [ROUNDS]
"""

import os
import re
import statistics
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import crcmod
except ImportError:  # the peer is skipped
    crcmod = None

RUNS = 7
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


ZLIB_CHILD = """
import sys, time, zlib
start = time.perf_counter()
crc = 0
with open(sys.argv[1], "rb", buffering=0) as f:
    while True:
        block = f.read(1 << 20)
        if not block:
            break
        crc = zlib.crc32(block, crc)
print(f"{crc:08X} {time.perf_counter() - start:.6f}")
"""


def zlib_pass(path):
    """zlib's CRC-32 of the file in a child interpreter: (seconds inside the
    child's loop, value). The child's own start-up is left out."""
    out = subprocess.run([sys.executable, "-c", ZLIB_CHILD, path], capture_output=True, text=True, check=True)
    value, seconds = out.stdout.split()
    return float(seconds), int(value, 16)


def cksum_argv(path):
    probe = subprocess.run(["cksum", "-a", "crc32b", "/dev/null"], capture_output=True)
    return (["cksum", "-a", "crc32b", path], "cksum -a crc32b") if probe.returncode == 0 else (["cksum", path], "cksum (POSIX CRC)")


def torvek_values(argv, folder, env):
    """The three values one run of torvek (or the path build) prints."""
    listing = os.path.join(folder, "OUT.TXT")
    with open(listing, "wb") as out:
        run_child(argv, folder, env, out)
    text = open(listing, "rb").read().decode("utf-8", "replace")
    m = re.search(r"CRC16 ([0-9A-F]{4})  ARCCRC ([0-9A-F]{4})  CRC32 ([0-9A-F]{8})", text)
    return (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)) if m else None


# The other CRC paths the path build runs, by their BENCH_CRC_PATH names; the
# 128-bit folding only where it differs from torvek's own path.
PATH_ROWS = [("sliced", "torvek, sliced CRCs"), ("bytewise", "torvek, byte-wise CRCs"),
             ("folding128", "torvek, 128-bit folding")]


def cpu_has(flag):
    try:
        with open("/proc/cpuinfo") as f:
            return any(flag in line.split() for line in f if line.startswith("flags"))
    except OSError:
        return False


def main():
    args = sys.argv[1:]
    path_build = None
    if "--crc-paths" in args:
        k = args.index("--crc-paths")
        path_build = os.path.abspath(args[k + 1])
        del args[k:k + 2]
    if not args:
        print(__doc__)
        return 2
    torvek = os.path.abspath(args[0])
    size_mib = int(args[1]) if len(args) > 1 else 512
    rounds = int(args[2]) if len(args) > 2 else RUNS
    size = size_mib << 20
    folder = tempfile.mkdtemp(prefix="bench_torvek_")
    try:
        path = os.path.join(folder, "BENCH.BIN")
        make_file(path, size)
        warm(path)
        env = dict(os.environ, DOS_DRIVES="C=" + folder)
        env.pop("DOS_PATH", None)

        rows = {}  # name -> list of seconds
        notes = []

        def child(argv, cwd=folder, child_env=env, memory=False):
            seconds, rss, code = run_child(argv, cwd, child_env, subprocess.DEVNULL, memory)
            return seconds, rss, code

        commands = [("cat", ["cat", path])]
        if shutil.which("cksum"):
            argv, label = cksum_argv(path)
            commands.append((label, argv))
        else:
            notes.append("cksum not found: skipped")
        if shutil.which("rhash"):
            commands.append(("rhash --crc32", ["rhash", "--crc32", path]))
        else:
            notes.append("rhash not found: skipped (Debian package rhash)")

        paths = []
        if path_build:
            wide = cpu_has("vpclmulqdq") and cpu_has("avx512f") and cpu_has("avx512bw")
            paths = [(name, label) for name, label in PATH_ROWS
                     if name != "folding128" or (wide and cpu_has("pclmulqdq"))]
            if not any(name == "folding128" for name, _ in paths):
                notes.append("128-bit folding not shown: torvek's own path is it, or the processor cannot fold")

        peak_kib = 0
        zlib_value = None
        values = None
        for _ in range(rounds):
            for label, argv in commands:
                rows.setdefault(label, []).append(child(argv)[0])
            seconds, rss, code = child([torvek, "BENCH.BIN"], memory=True)
            if code != 0:
                print(f"torvek ended with exit code {code}")
                return 1
            rows.setdefault("torvek (three CRCs)", []).append(seconds)
            peak_kib = max(peak_kib, rss)
            for name, label in paths:
                seconds, _, code = child([path_build, "BENCH.BIN"], child_env=dict(env, BENCH_CRC_PATH=name))
                if code != 0:
                    print(f"{label} ended with exit code {code}")
                    return 1
                rows.setdefault(label, []).append(seconds)
            seconds, zlib_value = zlib_pass(path)
            rows.setdefault("zlib CRC-32 (Python)", []).append(seconds)
        for _ in range(min(rounds, 2) if crcmod else 0):  # crcmod is slow; two runs are plenty
            seconds, values = crcmod_pass(path)
            rows.setdefault("python3-crcmod (three)", []).append(seconds)
        if not crcmod:
            notes.append("python3-crcmod not found: skipped, values checked against zlib's CRC-32 only")

        # One more run of each into a file, to check that all computed the same.
        got = torvek_values([torvek, "BENCH.BIN"], folder, env)
        agree = got is not None and got[2] == zlib_value and (values is None or got == values)
        for name, _ in paths:
            agree = agree and torvek_values([path_build, "BENCH.BIN"], folder, dict(env, BENCH_CRC_PATH=name)) == got

        mb = size / 1e6
        rate = {label: mb / statistics.median(times) for label, times in rows.items()}
        print(f"file: {size_mib} MiB, page cache warm; median of {rounds} alternating rounds")
        for label in rows:
            print(f"  {label:28s} {rate[label]:9.1f} MB/s")
        ratio = rate["torvek (three CRCs)"] / rate["zlib CRC-32 (Python)"]
        print(f"  torvek / zlib CRC-32 alone   {ratio:9.2f} x   (target >= 1.0; stretch 3,000 MB/s)")
        print(f"  torvek / cat                 {rate['torvek (three CRCs)'] / rate['cat']:9.2f} x")
        how = "GNU time" if os.path.exists(GNU_TIME) else "wait4, includes this interpreter's peak"
        print(f"  torvek peak resident         {peak_kib / 1024:9.2f} MB     (target < 5; {how})")
        print(f"  values agree with the peers  {'yes' if agree else 'NO'}")
        for note in notes:
            print(f"  ({note})")
        return 0 if agree else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
