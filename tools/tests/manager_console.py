#!/usr/bin/python3
"""kovMngr.EXE on a console: Wine's console on a pseudo-terminal, read back
through a terminal emulator (pyte).

  manager_console.py BIN_DIR

Run from the test environment (WINEPREFIX, DISPLAY). BIN_DIR holds
kovMngr.EXE, the library, the simulated DLLs and tools_manager_tests.exe,
whose --victim mode is a real client through the library.

- At 80x24: the table drawn in place fits 80 columns and shows the client,
  and the summary follows it.
- With --log - the log shares the console, so the table goes plain: the log's
  lines and the events as lines, never the table drawn in place.
- 20 clients joining 0.3 s apart at 80x24, running until the case has seen
  "+N more", figures of 8 clients with samples and 3 line rows from 2 s
  after the first join: the frame stays in place
  (its title on one row, nothing scrolled off), within 80 columns, the
  heaviest rows with "+N more"; the CSV has a line row at least every 4 s
  while the clients sampled;
  the --metrics file, read by Prometheus' own parser, agrees with the CSV.
"""
import csv
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

import pyte

SPARE = 40
# Bounds of the waits, for a machine several times slower than a quiet one;
# a wait ends as soon as what it waits for is there.
CROWD_BOUND = 180
ROUNDS = 3  # line rows the crowd case waits for, so that its check of their gaps has a span to look at
TITLE_ROW = "Velkari Dunmeric Manager   "  # the head of the table drawn in place


class Console:
    """A program on a pseudo-terminal of the given size, its output kept and
    fed, as it comes, to two emulators: the screen, and one that keeps what
    scrolled off (a loaded machine has no time to feed it all again at every
    look)."""

    def __init__(self, argv, columns, rows, cwd):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, close_fds=True)
        os.close(slave)
        self.columns, self.rows = columns, rows
        width = columns + SPARE
        self.shown = pyte.Screen(width, rows)
        self.whole = pyte.HistoryScreen(width, rows, history=100000)
        self.streams = [pyte.ByteStream(self.shown), pyte.ByteStream(self.whole)]

    def pump(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return False
        for stream in self.streams:
            stream.feed(chunk)
        return bool(chunk)

    def wait_for(self, predicate, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate(self):
                return True
            if not self.pump(0.2):
                return predicate(self)
        return predicate(self)

    def screen(self):
        return list(self.shown.display)

    def text(self):
        """Everything shown, scrolled off or not: the console writes each
        character with escape sequences of its own, so the bytes alone do
        not read."""
        width = self.columns + SPARE
        gone = ["".join(line[x].data for x in range(width)).rstrip() for line in self.whole.history.top]
        return "\n".join(gone + [l.rstrip() for l in self.whole.display])

    def finish(self, seconds):
        self.wait_for(lambda c: c.proc.poll() is not None, seconds)
        while self.pump(0.1):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        os.close(self.master)
        return self.proc.wait()


def victim(bin_dir):
    return subprocess.Popen(["wine", "tools_manager_tests.exe", "--victim"], cwd=bin_dir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def table_case(bin_dir):
    faults = []
    c = Console(["wine", "kovMngr.EXE", "--capacity", "100000", "--expect", "1", "--exit-after", "90"], 80, 24, bin_dir)
    if not c.wait_for(lambda c: any(TITLE_ROW in l for l in c.screen()), 30):
        return ["no table drawn in place: %r" % c.text()[-2000:]]
    v = victim(bin_dir)
    try:
        # The client's row with a rate (the RATE column), and the whole table drawn.
        def rated(c):
            screen = c.screen()
            return any(l.startswith("  victim") and "B/s" in l[35:45] for l in screen) and \
                any(l.startswith("  total") for l in screen)
        if not c.wait_for(rated, 40):
            faults.append("the client's row with its rate never showed")
        screen = c.screen()
    finally:
        v.kill()
        v.wait()
    code = c.finish(40)
    for n, line in enumerate(screen):
        if line[80:].strip():
            faults.append("row %d is wider than 80 columns: %r" % (n + 1, line.rstrip()))
    for want in ("  NAME", "  total", "line   "):
        if not any(l.startswith(want) for l in screen):
            faults.append("no %r row on the table" % want)
    if "MANAGER client=victim " not in c.text():
        faults.append("no summary line for the client")
    if code != 0:
        faults.append("the manager ended with %d" % code)
    if faults:
        faults.append("screen:\n" + "\n".join(l.rstrip() for l in screen))
    return faults


def log_case(bin_dir):
    faults = []
    c = Console(["wine", "kovMngr.EXE", "--capacity", "100000", "--expect", "1", "--exit-after", "90", "--log", "-"],
                80, 24, bin_dir)
    if not c.wait_for(lambda c: "kovMngr: managing" in c.text(), 30):
        return ["the manager did not come up: %r" % c.text()[-2000:]]
    v = victim(bin_dir)
    try:
        if not c.wait_for(lambda c: "manager: " in c.text() and "victim joined" in c.text(), 40):
            faults.append("no plain event line for the client")
        c.wait_for(lambda c: "in  MSG_BYTES_REPORT client=victim" in c.text(), 20)
    finally:
        v.kill()
        v.wait()
    code = c.finish(40)
    text = c.text()
    if "in  MSG_START" not in text:
        faults.append("no log lines on the console")
    if TITLE_ROW in text:
        faults.append("the table was drawn in place under the log")
    if code != 0:
        faults.append("the manager ended with %d" % code)
    if faults:
        faults.append("output:\n" + text[-3000:])
    return faults


SAMPLED = 8  # clients with a sample that the figures are compared on


def rounds_after_join(rows):
    """The line's sample rows from 2 s after the first join: the span whose
    gaps the case checks (the first client may join seconds late on a busy
    machine)."""
    joined = [float(r["seconds"]) for r in rows if r["event"] == "joined"]
    if not joined:
        return []
    return [r for r in rows if r["row"] == "line" and r["event"] == "sample" and float(r["seconds"]) >= joined[0] + 2]


def sampled_clients(text, rows):
    """How many clients of the figures in text have a sample in the CSV's
    rows up to the figures' moment; 0 while there are no figures to read."""
    from prometheus_client.parser import text_string_to_metric_families
    try:
        families = {f.name: f for f in text_string_to_metric_families(text)}
        at = families["kovmngr_figures_time_seconds"].samples[0].value
        ids = {s.labels["client_id"] for s in families["kovmngr_client_rate_bytes_per_second"].samples}
    except Exception:
        return 0
    return sum(any(r["row"] == "client" and r["client_id"] == cid and r["event"] == "sample" and
                   float(r["seconds"]) <= at for r in rows) for cid in ids)


def metrics_faults(text, rows):
    """The figures of one moment against the CSV's rows up to that moment."""
    if text is None:
        return ["no metrics file while the clients ran"]
    from prometheus_client.parser import text_string_to_metric_families
    try:
        families = {f.name: f for f in text_string_to_metric_families(text)}
    except Exception as e:
        return ["the metrics file does not parse: %s\n%s" % (e, text[:2000])]
    faults = []
    want = ["kovmngr_clients", "kovmngr_capacity_bytes_per_second", "kovmngr_line_speed_bytes_per_second",
            "kovmngr_malformed_messages", "kovmngr_refused_messages", "kovmngr_slow_clients",
            "kovmngr_vanished_clients", "kovmngr_client_rate_bytes_per_second",
            "kovmngr_client_budget_bytes_per_second", "kovmngr_client_bytes", "kovmngr_client_cuts"]
    for name in want:
        if name not in families:
            faults.append("no %s in the metrics" % name)
    if faults:
        return faults
    at = families["kovmngr_figures_time_seconds"].samples[0].value
    if families["kovmngr_capacity_bytes_per_second"].samples[0].value != 40000:
        faults.append("the capacity is not the one given")
    per = {}
    for fam in ("kovmngr_client_rate_bytes_per_second", "kovmngr_client_budget_bytes_per_second",
                "kovmngr_client_bytes", "kovmngr_client_cuts"):
        for s in families[fam].samples:
            per.setdefault(s.labels["client_id"], {})[fam] = (s.labels["client"], s.value)
    if len(per) != families["kovmngr_clients"].samples[0].value or not per:
        faults.append("%d clients with figures, %s counted" % (len(per), families["kovmngr_clients"].samples[0].value))

    def agrees(before):
        compared = 0
        for cid, figs in per.items():
            mine = [r for r in rows if r["row"] == "client" and r["client_id"] == cid and before(float(r["seconds"]))]
            if not any(r["event"] == "sample" for r in mine):
                continue  # its first report only set a base: no sample yet
            compared += 1
            last = mine[-1]
            cuts = sum(r["event"] == "cancel" for r in mine)
            got = (figs["kovmngr_client_rate_bytes_per_second"][1], figs["kovmngr_client_budget_bytes_per_second"][1],
                   figs["kovmngr_client_bytes"][1], figs["kovmngr_client_cuts"][1],
                   figs["kovmngr_client_rate_bytes_per_second"][0])
            csv_says = (float(last["rate_Bps"]), float(last["budget_Bps"]), float(last["total_bytes"]), float(cuts),
                        last["client"])
            if got != csv_says:
                return "client %s at %.3f s: metrics %r, CSV %r" % (cid, at, got, csv_says)
        return None if compared >= SAMPLED else "only %d clients with samples to compare" % compared
    # A row of the very millisecond of the figures may come before or after them.
    why = agrees(lambda t: t <= at) and agrees(lambda t: t < at)
    if why:
        faults.append(why)
    return faults


def crowd_case(bin_dir):
    faults = []
    csv_path = os.path.join(bin_dir, "crowd.csv")
    for path in (csv_path,):
        if os.path.exists(path):
            os.remove(path)
    c = Console(["wine", "kovMngr.EXE", "--capacity", "40000", "--clients-per-process", "20", "--expect", "20",
                 "--exit-after", "400", "--csv",
                 "crowd.csv", "--timeline", "crowd.svg", "--metrics", "crowd.prom"], 80, 24, bin_dir)
    if not c.wait_for(lambda c: any(TITLE_ROW in l for l in c.screen()), 30):
        return ["no table drawn in place: %r" % c.text()[-2000:]]
    if not c.wait_for(lambda c: any("waiting for clients" in l for l in c.screen()), 10):
        faults.append("an empty table does not say it waits for clients")
    metrics = None
    # The crowd runs until its standard input ends: once what the case waits
    # for has been seen, or at the bound (300 s at most on its side).
    crowd = subprocess.Popen(["wine", "tools_manager_tests.exe", "--crowd", "20", "300"], cwd=bin_dir,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    title_rows, screens, more, scrolled = set(), [], False, False
    seen = {"rows": 0, "sampled": 0, "figures": None, "rounds": 0}
    try:
        # What the case waits for: a screen with "+N more" and a metrics file
        # whose figures meet SAMPLED clients with samples in the CSV.
        end = time.monotonic() + CROWD_BOUND
        next_history = time.monotonic() + 5
        while crowd.poll() is None and time.monotonic() < end and (
                metrics is None or not more or seen["rounds"] < ROUNDS):
            c.pump(0.5)
            screen = c.screen()
            rows = [n for n, l in enumerate(screen) if TITLE_ROW in l]
            title_rows.update(rows)
            screens.append(screen)
            more = more or any(l.startswith("  +") and " more" in l for l in screen)
            seen["rows"] = max(seen["rows"], sum(l.startswith(("  updat", "! updat")) for l in screen))
            if metrics is None or seen["rounds"] < ROUNDS:
                try:
                    with open(os.path.join(bin_dir, "crowd.prom")) as f:
                        text = f.read()
                    with open(csv_path, newline="") as f:
                        so_far = list(csv.DictReader(f))
                except OSError:
                    text, so_far = None, []
                seen["rounds"] = len(rounds_after_join(so_far))
                if metrics is None and text and text != seen["figures"]:
                    seen["figures"] = text
                    seen["sampled"] = sampled_clients(text, so_far)
                    if seen["sampled"] >= SAMPLED:
                        metrics = text
            if time.monotonic() >= next_history:
                # What scrolled off while the clients run (the summary at the end may push it up).
                history = c.text().split("\n")[:-c.rows]
                scrolled = scrolled or any(TITLE_ROW in l for l in history)
                next_history = time.monotonic() + 5
        ended = crowd.poll()
        if ended is not None:
            faults.append("the crowd ended by itself with %d before the case had seen what it waits for" % ended)
        elif seen["rounds"] < ROUNDS:
            faults.append("waited %d s for %d line rows in the CSV from 2 s after the first join: %d" % (
                CROWD_BOUND, ROUNDS, seen["rounds"]))
        elif metrics is None:
            faults.append("waited %d s for figures with %d clients sampled in the CSV: at best %d (of the figures "
                          "of %s), at most %d client rows on the screen" % (
                              CROWD_BOUND, SAMPLED, seen["sampled"],
                              "the latest metrics file" if seen["figures"] else "no metrics file", seen["rows"]))
    finally:
        if crowd.poll() is None:
            crowd.stdin.close()  # the crowd's word to stop
            try:
                crowd.wait(60)
            except subprocess.TimeoutExpired:
                faults.append("the crowd did not stop within 60 s of its input's end")
                crowd.kill()
        crowd.wait()
    code = c.finish(60)
    last = screens[-1] if screens else []
    if len(title_rows) != 1:
        faults.append("the title moved between rows %s" % sorted(title_rows))
    if scrolled:
        faults.append("frames scrolled off the screen")
    for screen in screens:
        for n, line in enumerate(screen):
            if line[80:].strip():
                faults.append("row %d is wider than 80 columns: %r" % (n + 1, line.rstrip()))
                break
        whole = any(TITLE_ROW in l for l in screen) and any(l.startswith("  total") for l in screen)
        if whole and not any(l.startswith("  NAME") for l in screen):
            faults.append("a frame without its heading")
            break
    if not more:
        faults.append("no '+N more' row with 20 clients in 24 rows within %d s" % CROWD_BOUND)
    names = [l[2:16] for l in last if l.startswith(("  updat", "! updat"))]
    if len(set(names)) != len(names):
        faults.append("two clients look the same: %r" % names)
    if code != 0:
        faults.append("the manager ended with %d" % code)
    # The line's rows while the clients ran: none more than 4 s apart.
    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    joined = [float(r["seconds"]) for r in rows if r["event"] == "joined"]
    stopped = [float(r["seconds"]) for r in rows if r["event"] in ("stopped", "vanished")]
    lines = [float(r["seconds"]) for r in rows if r["row"] == "line" and r["event"] == "sample"]
    sampled = [float(r["seconds"]) for r in rows if r["row"] == "client" and r["event"] == "sample"]
    if joined and stopped and sampled:
        # The case ran until ROUNDS rows had come, so the span is never empty.
        # A line row is a step of the clients' samples: the span ends at the
        # last of them, as a client that has gone stops sampling seconds
        # before the manager finds it vanished.
        begin, end = joined[0] + 2, min(min(stopped), max(sampled))
        span = [begin] + [t for t in lines if begin <= t <= end] + [end]
        gap = max(b - a for a, b in zip(span, span[1:]))
        if gap > 4:
            faults.append("the CSV has no line row for %.1f s while the clients ran (%.1f s to %.1f s)" % (
                gap, begin, end))
    else:
        faults.append("the CSV has no joins, stops or client samples")
    if lines != sorted(lines):
        faults.append("the CSV's line rows are not in time order")
    if metrics is not None:
        faults += metrics_faults(metrics, rows)
    if faults:
        faults.append("screen:\n" + "\n".join(l.rstrip() for l in last))
    return faults


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    failed = False
    for name, case in (("table at 80x24", table_case), ("--log - on the console", log_case),
                       ("20 clients at 80x24", crowd_case)):
        faults = case(argv[1])
        for f in faults:
            print("%s: %s" % (name, f))
        if not faults:
            print("%s: right" % name)
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
