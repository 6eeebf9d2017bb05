#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""TORVEK.COM in DOSBox against the host torvek on the same files.

Both programs read one FAT floppy image (made with mtools, so both see the
same directory entries: names, dates, the read-only and hidden bits). For
each row of the table the host torvek runs with the image as drive A:, and
the DOS program runs in one DOSBox session (headless) whose batch file runs
every row with its output redirected, standard input from NUL (so the
closing prompt does not wait) and the ERRORLEVEL written to a file. A row
passes when the redirected output (the list form, byte for byte) and the
exit code agree, and the exit code is the one the row expects. Progress and
the time taken go to standard error, which neither side compares.

  dos_torvek_test.py --torvek BUILD/checksum/torvek --com TORVEK.COM

Exit code 77 (skipped) with the reason when dosbox or mtools is missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
DOSBOX_TIMEOUT_S = 60

# Files of the image: DOS name, contents, mattrib flags.
FILES = [
    ("EMPTY.TXT", b"", ""),
    ("ONE.BIN", b"\x01", ""),
    ("CHECK.TXT", b"123456789", ""),
    ("BIG.BIN", bytes((k * 7 + k // 251) & 0xFF for k in range(100_000)), ""),
    ("RDONLY.TXT", b"read only\r\n", "+r"),
    ("HIDDEN.TXT", b"hidden\r\n", "+h"),
    ("SUB/PATHONLY.TXT", b"found along PATH\r\n", ""),
]

# Rows: name, the parameter (None: none), DOS version ("": DOSBox's own),
# the exit code both must give, and whether the host writes its lines with
# LF: the host layer passes standard output's CR LF through only once the
# program has set the raw bit (just before the list form), so a line written
# before that (the version refusal's prompt) reaches a host file as LF; its
# host output is compared with LF read as CR LF.
ROWS = [
    ("empty file", "EMPTY.TXT", "", 0, False),
    ("one byte", "ONE.BIN", "", 0, False),
    ("check string", "CHECK.TXT", "", 0, False),
    ("100,000 bytes", "BIG.BIN", "", 0, False),
    ("read-only file", "RDONLY.TXT", "", 0, False),
    ("hidden file", "HIDDEN.TXT", "", 0, False),
    ("name found only along PATH", "PATHONLY.TXT", "", 0, False),
    ("missing file", "NOSUCH.TXT", "", 255, False),
    ("no parameter", None, "", 255, False),
    ("lower-case name", "check.txt", "", 0, False),
    ("DOS 2.11 is refused", "CHECK.TXT", "2.11", 255, True),
]
DOS_PATH = "A:\\SUB"


def make_image(folder):
    image = os.path.join(folder, "disk.img")
    subprocess.run(["mformat", "-C", "-f", "1440", "-i", image, "::"], check=True)
    subprocess.run(["mmd", "-i", image, "::SUB"], check=True)
    for name, data, flags in FILES:
        host = os.path.join(folder, "item")
        with open(host, "wb") as f:
            f.write(data)
        target = "::" + name
        subprocess.run(["mcopy", "-i", image, host, target], check=True)
        if flags:
            subprocess.run(["mattrib", "-i", image, flags, target], check=True)
    return image


def make_locale(folder):
    """The host's country settings as DOSBox's (United States: month-day-year
    with "-", 12-hour clock): en_US with that date form, made with localedef.
    None when the locale sources are not there."""
    source = "/usr/share/i18n/locales/en_US"
    if shutil.which("localedef") is None or not os.path.exists(source):
        return None
    with open(source) as f:
        text = re.sub(r'\nd_fmt\s+"[^"]*"', '\nd_fmt   "%m-%d-%Y"', f.read())
    definition = os.path.join(folder, "kitdos.def")
    with open(definition, "w") as f:
        f.write(text)
    path = os.path.join(folder, "locale")
    os.makedirs(path)
    done = subprocess.run(["localedef", "-c", "-i", definition, "-f", "UTF-8", os.path.join(path, "kitdos")],
                          capture_output=True)
    return path if done.returncode == 0 else None


def run_host(torvek, image, row, folder, locale_path):
    _, parameter, version, _, _ = row
    env = dict(os.environ, DOS_DRIVES="A=" + image, DOS_PATH=DOS_PATH, LOCPATH=locale_path, LC_ALL="kitdos")
    env.pop("DOS_VERSION", None)
    if version:
        env["DOS_VERSION"] = version
    args = [torvek] + ([parameter] if parameter is not None else [])
    with open(os.devnull, "rb") as stdin:
        done = subprocess.run(args, stdin=stdin, capture_output=True, env=env, cwd=folder, timeout=30)
    return done.stdout, done.returncode


def error_level_batch():
    # DOSBox opens a redirection before it tests the IF, so the exact level
    # is found by jumping: the first "IF ERRORLEVEL n" from 255 down is it.
    lines = ["@ECHO OFF"]
    lines += ["IF ERRORLEVEL %d GOTO L%d" % (n, n) for n in range(255, -1, -1)]
    for n in range(256):
        lines += [":L%d" % n, "ECHO %d >D:\\EL%%1.TXT" % n, "GOTO END"]
    lines.append(":END")
    return "\r\n".join(lines) + "\r\n"


def run_dosbox(com, image, folder):
    work = os.path.join(folder, "d")
    os.makedirs(work)
    shutil.copy(com, os.path.join(work, "TORVEK.COM"))
    with open(os.path.join(work, "EL.BAT"), "w", newline="") as f:
        f.write(error_level_batch())
    lines = ["A:", "SET PATH=" + DOS_PATH]
    version_set = False
    for k, (_, parameter, version, _, _) in enumerate(ROWS, 1):
        if version and not version_set:
            major, minor = version.split(".")
            lines += ["VER SET %s %s" % (major, minor), "VER >D:\\VER.TXT"]
            version_set = True
        arg = " " + parameter if parameter is not None else ""
        lines += ["D:\\TORVEK.COM%s <NUL >D:\\OUT%d.TXT" % (arg, k), "CALL D:\\EL.BAT %d" % k]
    lines.append("EXIT")
    with open(os.path.join(work, "RUN.BAT"), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    # DOSBox's defaults but the start-up commands.
    conf = os.path.join(folder, "dosbox.conf")
    with open(conf, "w") as f:
        f.write("[autoexec]\nimgmount a \"%s\" -t floppy\nmount d \"%s\"\nD:\\RUN.BAT\n" % (image, work))
    home = os.path.join(folder, "home")
    os.makedirs(home)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=home)
    try:
        subprocess.run(["dosbox", "-conf", conf, "-exit"], env=env, capture_output=True, timeout=DOSBOX_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        print("DOSBox did not finish within %d s (a program waiting for a key?)" % DOSBOX_TIMEOUT_S)
        return None
    return work


def read_or_none(path, mode="rb"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torvek", required=True)
    parser.add_argument("--com", required=True)
    args = parser.parse_args()
    args.torvek = os.path.abspath(args.torvek)
    args.com = os.path.abspath(args.com)
    for tool in ("dosbox", "mformat"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed (scripts/install-deps installs it)" % tool)
            return SKIP
    with tempfile.TemporaryDirectory() as folder:
        locale_path = make_locale(folder)
        if locale_path is None:
            print("SKIPPED: the en_US locale source or localedef is missing (package locales, libc-bin)")
            return SKIP
        image = make_image(folder)
        work = run_dosbox(args.com, image, folder)
        if work is None:
            return 1
        version_text = read_or_none(os.path.join(work, "VER.TXT"), "r") or ""
        failures = 0
        for k, row in enumerate(ROWS, 1):
            name, _, version, expected, host_lf = row
            if version and ("dos version %s." % version) not in version_text.lower():
                print("SKIPPED %-28s this DOSBox has no VER SET (%r)" % (name, version_text.strip()))
                continue
            host_out, host_code = run_host(args.torvek, image, row, folder, locale_path)
            if host_lf:
                host_out = host_out.replace(b"\n", b"\r\n")
            dos_out = read_or_none(os.path.join(work, "OUT%d.TXT" % k))
            level = read_or_none(os.path.join(work, "EL%d.TXT" % k), "r")
            dos_code = int(level.split()[0]) if level and level.split() else None
            problems = []
            if dos_out != host_out:
                problems.append("output differs:\n  DOS:  %r\n  host: %r" % (dos_out, host_out))
            if dos_code != host_code:
                problems.append("exit code DOS %s, host %s" % (dos_code, host_code))
            if host_code != expected:
                problems.append("exit code %s, expected %s" % (host_code, expected))
            print("%-4s %-28s exit %s" % ("ok" if not problems else "FAIL", name, host_code))
            for p in problems:
                print("     " + p)
            failures += bool(problems)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
