#!/usr/bin/python3
"""Runs one suite so that it leaves nothing running, however it ends.

  suite_run.py NAME -- COMMAND [ARG...]
      runs COMMAND as the suite NAME: first ends what suites that are over
      left running, then runs it, then ends what it left running itself
  suite_run.py --sweep
      ends what suites that are over left running (the ctest cleanup
      fixture, after the last suite)

A Windows program's children are no children of it on Linux (Wine starts
each process detached, under init), so a ctest timeout, which kills the
suite's own process tree, leaves its managers, doubles and clients running
in the prefix, where they hold the manager's title for the next suites.
Every process that a suite starts, directly or through Wine, inherits the
Unix environment of the suite's first process, and so the mark
ZELUPDM_SUITE=<prefix>|<name>|<pid>|<start>, which names this wrapper's
process: a marked process whose wrapper is gone is left over. The sweep
runs outside the suite's own code, at the next suite's start when a
timeout killed this wrapper, and at ctest's end.

Only marks of the same Wine prefix are looked at, so a second build beside
this one is left alone; the prefix's own services (and its wineserver),
which a suite may have been the first to need, are never ended.
"""
import os
import signal
import subprocess
import sys
import time

MARK = "ZELUPDM_SUITE"
# Started by Wine for the prefix as a whole, not for the suite that came first.
SERVICES = {"services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe", "explorer.exe",
            "wineboot.exe", "winemenubuilder.exe", "wineserver", "wineserver32", "wineserver64"}
GONE_WITHIN = 20.0  # seconds for a killed process to leave /proc, on a loaded machine


def prefix():
    return os.path.realpath(os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine"))


def start_time(pid):
    """The process's start in clock ticks, and whether it still runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None, False
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[19], fields[0] not in ("Z", "X")


def marked():
    """(pid, mark, program name) of every process with a mark of this prefix."""
    own = prefix() + "|"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        mark = next((e[len(MARK) + 1:].decode(errors="replace") for e in env if e.startswith(MARK.encode() + b"=")),
                    None)
        if mark and mark.startswith(own):
            yield pid, mark, argv0.replace("\\", "/").rsplit("/", 1)[-1]


def owner_gone(mark):
    try:
        _, _, pid, began = mark.rsplit("|", 3)
        started, running = start_time(int(pid))
    except ValueError:
        return True
    return not running or started != began


def sweep(who, own_mark=None):
    """Ends the marked processes whose wrapper is gone, and those of own_mark
    but this process; waits, bounded, until they have left. Says what it ended."""
    doomed = {}
    for pid, mark, name in marked():
        if pid == os.getpid() or name.lower() in SERVICES:
            continue
        if mark == own_mark or owner_gone(mark):
            doomed[pid] = (mark.split("|")[1], name)
    for pid, (suite, name) in sorted(doomed.items()):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            continue
        print("%s: ended %s (pid %d), left running by %s" % (who, name, pid, suite), flush=True)
    end = time.monotonic() + GONE_WITHIN
    while doomed and time.monotonic() < end:
        doomed = {pid: v for pid, v in doomed.items() if start_time(pid)[1]}
        if doomed:
            time.sleep(0.05)
    for pid, (suite, name) in sorted(doomed.items()):
        print("%s: %s (pid %d) of %s is still there %g s after SIGKILL" % (who, name, pid, suite, GONE_WITHIN))
    return not doomed


def run(name, argv):
    who = "suite_run %s" % name
    sweep(who)
    began, _ = start_time(os.getpid())
    mark = "%s|%s|%d|%s" % (prefix(), name, os.getpid(), began)
    child = subprocess.Popen(argv, env=dict(os.environ, **{MARK: mark}))
    stopped = []

    def forward(signum, _frame):
        stopped.append(signum)
        child.send_signal(signum)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)
    code = child.wait()
    swept = sweep(who, mark)
    if stopped:
        return 128 + stopped[0]
    if code < 0:  # ended by a signal
        return 128 - code
    return code if code or swept else 1


def main(argv):
    if argv[1:] == ["--sweep"]:
        return 0 if sweep("suite_run --sweep") else 1
    if len(argv) >= 4 and argv[2] == "--":
        return run(argv[1], argv[3:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
