#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks torvek's three CRCs against python3-crcmod, an independent
implementation, on a few files of pseudo-random bytes (sizes around the
32,767-byte read).

Usage: crcmod_check.py TORVEK_BINARY
"""

import os
import random
import re
import subprocess
import sys
import tempfile

import crcmod

XMODEM = crcmod.mkCrcFun(0x11021, initCrc=0, rev=False, xorOut=0)
ARC = crcmod.mkCrcFun(0x18005, initCrc=0, rev=True, xorOut=0)
CRC32 = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=True, xorOut=0xFFFFFFFF)
SIZES = [1, 2, 255, 32766, 32767, 32768, 65535, 100003]


def main():
    torvek = os.path.abspath(sys.argv[1])
    rng = random.Random(1991)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="torvek_crcmod_") as folder:
        env = {k: v for k, v in os.environ.items() if not k.startswith("DOS_")}
        env["DOS_DRIVES"] = "C=" + folder
        for k, size in enumerate(SIZES):
            data = bytes(rng.getrandbits(8) for _ in range(size))
            name = f"R{k}.BIN"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            run = subprocess.run([torvek, name], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True)
            m = re.search(rb"XM (\w{4})  CRC16 (\w{4})  ARCCRC (\w{4})  CRC32 (\w{8})", run.stdout)
            want = (0, XMODEM(data), ARC(data), CRC32(data))
            got = tuple(int(g, 16) for g in m.groups()) if m else None
            if run.returncode != 0 or got != want:
                failures += 1
                print(f"size {size}: torvek {got} (exit {run.returncode}), crcmod {want}")
    print("agree" if failures == 0 else f"{failures} files disagree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
