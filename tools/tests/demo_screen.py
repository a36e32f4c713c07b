#!/usr/bin/python3
"""The demo's terminal screen, replayed through a terminal emulator (pyte).

  demo_screen.py check TYPESCRIPT COLUMNS ROWS RUN_DIR
      checks a recording of the demo (script(1) output) made in a terminal
      of COLUMNS x ROWS against the run's files
  demo_screen.py replay FIXTURE_DIR
      draws the demo's screen and summary from a recorded run's files in
      pseudo-terminals of 80x24, 100x30 and 120x40 and checks each final screen
      and the HTML report

The final screen must hold the manager's table and a bar per download, no
line wider than the terminal, and a summary whose counts are the run's.
The emulator is wider than the terminal the demo was given, so that a line
too long shows as text past the edge instead of wrapping out of sight.
"""
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios

import pyte

HERE = os.path.dirname(os.path.abspath(__file__))
VIEW = os.path.join(HERE, "..", "demo", "demo_view.py")
SPARE = 40  # columns of emulator past the terminal's edge


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


def expected(run):
    """What the summary must say, from the applications' own last lines."""
    apps, downloads = {}, []
    for app in ("appA", "appB"):
        with open(os.path.join(run, app + ".out"), encoding="utf-8", errors="replace") as f:
            for line in f.read().splitlines():
                if line.startswith("DEMO download="):
                    downloads.append(fields("x " + line[5:]))
                elif line.startswith("DEMO name="):
                    apps[app] = fields(line)
    return apps, downloads


def final_screen(data, columns, rows):
    screen = pyte.Screen(columns + SPARE, rows)
    stream = pyte.ByteStream(screen)
    stream.feed(data)
    return screen.display


def check(data, columns, rows, run):
    """The faults found in the final screen; none when it is right."""
    faults = []
    display = final_screen(data, columns, rows)
    for n, line in enumerate(display):
        if line[columns:].strip():
            faults.append("line %d is wider than %d columns: %r" % (n + 1, columns, line.rstrip()))
    text = "\n".join(l.rstrip() for l in display)
    if not re.search(r"^\s+CLIENT\s+RATE\s+BUDGET\s+USE%", text, re.M):
        faults.append("no manager table header")
    for app in ("appA", "appB"):
        if not re.search(r"^. %s\s+\d" % app, text, re.M) and not re.search(r"^. %s " % app, text, re.M):
            faults.append("no table row for %s" % app)
    apps, downloads = expected(run)
    bars = re.findall(r"^  (app[AB]) (\d) \[[#.]+\] +\d+%", text, re.M)
    want_bars = sorted((d["name"], d["download"]) for d in downloads)
    if sorted(bars) != want_bars:
        faults.append("bars %s, downloads %s" % (sorted(bars), want_bars))
    minus5 = sum(int(a.get("cancelled", 0)) for a in apps.values())
    notes = sum(int(a.get("notifications", 0)) for a in apps.values())
    verdict = "demo: PASS (2 clients with bytes, %d cancelled with -5, %d notifications)" % (minus5, notes)
    if verdict not in text:
        faults.append("no %r on the final screen" % verdict)
    for app in ("appA", "appB"):
        mine = [d for d in downloads if d["name"] == app]
        done = sum(d["state"] == "complete" for d in mine)
        cut = sum(d["state"] == "cut" for d in mine)
        line = "%s: %d of %d downloads complete, %d cut short by the manager" % (app, done, len(mine), cut)
        if line not in text:
            faults.append("no %r on the final screen" % line)
    return faults, text


def check_report(run):
    """The report beside the picture: the picture inline, the summary, a row
    per application and the events, and nothing it must fetch."""
    try:
        with open(os.path.join(run, "report.html"), encoding="utf-8") as f:
            page = f.read()
    except OSError:
        return ["missing"]
    faults = []
    with open(os.path.join(run, "timeline.svg"), encoding="utf-8") as f:
        svg = f.read()
    if svg[svg.find("<svg"):] not in page:
        faults.append("the picture is not inline")
    if "demo: PASS" not in page:
        faults.append("no verdict")
    for app in ("appA", "appB"):
        if "<tr><td>%s</td>" % app not in page:
            faults.append("no row for %s" % app)
    if page.count("<tr><td>") < 10:
        faults.append("the events are missing")
    fetched = re.findall(r'(?:src|href)="(?!#)[^"]*"', page)
    if fetched:
        faults.append("it loads %s" % fetched)
    return faults


def run_in_pty(argv, columns, rows, env):
    """The bytes a program writes to a pseudo-terminal of the given size."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the slave side closed: the program has ended
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return proc.wait(), out


def replay(fixture):
    failed = False
    for columns, rows in ((80, 24), (100, 30), (120, 40)):
        work = tempfile.mkdtemp(prefix="demo-screen-")
        try:
            run = os.path.join(work, "demo-run")
            shutil.copytree(fixture, run)
            open(os.path.join(run, ".finished"), "w").close()
            env = dict(os.environ, DEMO_RUN_SHOWN="build/demo-run", DEMO_SECONDS="50", TERM="xterm")
            data = b""
            for mode in ("live", "summary"):
                code, out = run_in_pty([sys.executable, VIEW, mode, run], columns, rows, env)
                data += out
                if code != 0:
                    print("%dx%d: demo_view.py %s ended with %d" % (columns, rows, mode, code))
                    failed = True
            report_faults = check_report(run)
            for f in report_faults:
                print("%dx%d: report.html: %s" % (columns, rows, f))
            failed = failed or bool(report_faults)
            faults, text = check(data, columns, rows, run)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for f in faults:
            print("%dx%d: %s" % (columns, rows, f))
        if faults:
            print("final screen:\n" + text)
            failed = True
        else:
            print("%dx%d: the final screen is right" % (columns, rows))
    return 1 if failed else 0


def main(argv):
    if len(argv) == 6 and argv[1] == "check":
        with open(argv[2], "rb") as f:
            data = f.read()
        faults, text = check(data, int(argv[3]), int(argv[4]), argv[5])
        print(text)
        for f in faults:
            print("FAULT: " + f)
        return 1 if faults else 0
    if len(argv) == 3 and argv[1] == "replay":
        return replay(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
