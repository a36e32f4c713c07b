#!/usr/bin/python3
"""The demo's screen, summary and report, from what the run's programs write.

  demo_view.py live RUN_DIR      draw one screen in place until RUN_DIR/.finished
                                 exists, then a last, compact frame
  demo_view.py summary RUN_DIR   print the summary, write RUN_DIR/report.html;
                                 exit 0 when the run showed what it must

It reads the manager's JSON lines (manager.jsonl), its summary lines
(manager.out) and each application's output (appA.out, appB.out). Every
time is in seconds since the run began: the manager's start, which the
applications are given with --since-ms. Standard library only.
"""
import html
import json
import os
import re
import shutil
import sys
import time

APPS = ("appA", "appB")
STAMP = re.compile(r"^\[(\S+)\s+(\d+\.\d)s\] (.*)$")
PROGRESS = re.compile(r"^progress (\d+): (\d+) of (\d+) bytes \((\d+)%\), (.*)$")


def read_lines(path):
    """Whole lines only: a writer may be in the middle of the last one."""
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    lines = text.split("\n")
    return [l.rstrip("\r") for l in lines[:-1]]


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


class Run:
    """What the files say so far."""

    def __init__(self, folder):
        self.folder = folder
        self.plan = read_lines(os.path.join(folder, "plan.txt"))
        self.samples = []  # the manager's client samples
        self.marks = []
        self.line_rows = []
        self.events = []   # (seconds, source, text)
        self.clients = {}  # name -> latest sample
        self.cuts = {}     # name -> cancel orders
        self.left = {}     # name -> "stopped" / "vanished"
        self.down = []     # (down, up or None)
        for line in read_lines(os.path.join(folder, "manager.jsonl")):
            try:
                o = json.loads(line)
            except ValueError:
                continue
            self.take(o)
        self.downloads = {}  # (app, id) -> dict
        self.demo = {}       # app -> DEMO fields
        self.results = []    # DEMO download= fields
        self.elapsed = max([e[0] for e in self.events] + [0.0])
        for app in APPS:
            for line in read_lines(os.path.join(folder, app + ".out")):
                if line.startswith("DEMO download="):
                    self.results.append(fields("x " + line[5:]))
                    continue
                if line.startswith("DEMO "):
                    self.demo[app] = fields(line)
                    continue
                m = STAMP.match(line)
                if not m:
                    continue
                t = float(m.group(2))
                self.elapsed = max(self.elapsed, t)
                p = PROGRESS.match(m.group(3))
                if p:
                    self.downloads[(app, int(p.group(1)))] = {
                        "got": int(p.group(2)), "size": int(p.group(3)), "state": p.group(5)}
                    continue
                self.events.append((t, app, m.group(3)))
        self.events.sort(key=lambda e: e[0])
        self.manager = {}
        for line in read_lines(os.path.join(folder, "manager.out")):
            if line.startswith("MANAGER client="):
                f = fields(line)
                self.manager.setdefault(f.get("client", ""), f)

    def take(self, o):
        kind, t = o.get("type"), float(o.get("seconds", 0))
        if o.get("type") != "start":
            self.elapsed = max(getattr(self, "elapsed", 0.0), t)
        if kind == "sample" and o.get("row") == "client":
            self.samples.append(o)
            self.clients[o["client"]] = o
            self.left.pop(o["client"], None)
        elif kind == "sample":
            self.line_rows.append(o)
        elif kind == "mark":
            ev = o["event"]
            self.marks.append(o)
            if o.get("client") in self.clients:  # a stop's total is the client's last word
                self.clients[o["client"]] = dict(self.clients[o["client"]], total_bytes=o["total_bytes"])
            if ev == "cancel":
                self.cuts[o["client"]] = self.cuts.get(o["client"], 0) + 1
            elif ev in ("stopped", "vanished"):
                self.left[o["client"]] = ev
            elif ev == "line-down":
                self.down.append([t, None])
            elif ev == "line-up" and self.down and self.down[-1][1] is None:
                self.down[-1][1] = t
        elif kind == "event":
            self.events.append((t, "manager", o.get("text", "")))

    def over_budget(self, name):
        c = self.clients.get(name)
        return bool(c) and name not in self.left and c["rate_Bps"] > c["budget_Bps"]

    def seconds_over(self, name):
        return sum(s["seconds"] - s.get("from_seconds", s["seconds"]) for s in self.samples
                   if s["client"] == name and s["rate_Bps"] > s["budget_Bps"])


def human(v, unit=""):
    if v < 1000:
        return "%d B%s" % (v, unit)
    if v < 1000000:
        return "%.1f KB%s" % (v / 1000.0, unit)
    return "%.1f MB%s" % (v / 1e6, unit)


def clip(text, width):
    return text if len(text) <= width else text[:max(width - 1, 0)] + "~"


def table(run, width):
    """The manager's table, as the manager sees it."""
    rows = []
    line = run.line_rows[-1] if run.line_rows else None
    if line and line["capacity_Bps"]:
        # The clients still there: one that left uses nothing.
        used = sum(c["rate_Bps"] for n, c in run.clients.items() if n not in run.left)
        use = "line %s of %s (%d%%)" % (human(used, "/s"), human(line["capacity_Bps"], "/s"),
                                        used * 100 // line["capacity_Bps"])
    else:
        use = "line: no samples yet"
    if run.down and run.down[-1][1] is None:
        use += ", line down"
    rows.append(("Manager  " + use, False))
    rows.append(("  %-10s %10s %10s %5s %9s %4s  %s" % ("CLIENT", "RATE", "BUDGET", "USE%", "BYTES", "CUTS", "STATE"),
                 False))
    for name in sorted(run.clients, key=lambda n: -run.clients[n]["rate_Bps"]):
        c = run.clients[name]
        gone = run.left.get(name)
        rate = 0 if gone else c["rate_Bps"]
        pct = "%d%%" % (rate * 100 // c["budget_Bps"]) if c["budget_Bps"] else "-"
        over = run.over_budget(name)
        state = gone or ("over budget" if over else "within budget")
        rows.append(("%s %-10s %10s %10s %5s %9s %4d  %s" % (
            "!" if over else " ", clip(name, 10), human(rate, "/s"), human(c["budget_Bps"], "/s"), pct,
            human(c["total_bytes"]), run.cuts.get(name, 0), state), over))
    return [(clip(r, width), hot) for r, hot in rows]


def bars(run, width):
    rows = [("Downloads", False)]
    items = []
    for (app, n), d in sorted(run.downloads.items()):
        state = d["state"]
        if state == "running" and run.over_budget(app):
            state = "running, over budget"
        items.append((app, n, d, state, "%s/%s" % (human(d["got"]), human(d["size"]))))
    # One bar width for all, from the longest line's other parts.
    fixed = max([len("  appA 1 [] 100% ") + len(a) + 2 + len(s) for _, _, _, s, a in items] + [0])
    bar_w = max(5, min(30, width - fixed))
    for app, n, d, state, amount in items:
        filled = d["got"] * bar_w // d["size"] if d["size"] else 0
        bar = "#" * min(filled, bar_w) + "." * (bar_w - min(filled, bar_w))
        pct = d["got"] * 100 // d["size"] if d["size"] else 0
        rows.append((clip("  %s %d [%s] %3d%% %s  %s" % (app, n, bar, pct, amount, state), width),
                     state.startswith("cut") or "over" in state))
    return rows


def event_rows(run, width, count):
    rows = []
    for t, who, text in run.events[-count:] if count > 0 else []:
        rows.append((clip("%6.1fs %-7s %s" % (t, who, text), width), False))
    return rows


def frame(run, width, height, limit, final):
    w = width - 1  # never the last column: no terminal wraps then
    top = [("zelupdm demo   %.1f s of at most %d s%s" % (run.elapsed, limit, "" if final else "   Ctrl+C ends it"),
            True)]
    if not final:
        top += [(clip(l, w), False) for l in run.plan]
    body = top + [("", False)] + table(run, w) + [("", False)] + bars(run, w)
    if final:
        return body[:height]
    room = height - len(body) - 2
    if room > 0:
        body += [("", False), ("Events (seconds since the run began)", False)] + event_rows(run, w, room - 1)
    return body[:height - 1]


def draw(rows, width, colour):
    out = ["\x1b[H"]
    for text, hot in rows:
        if colour and hot:
            out.append("\x1b[1m" + text + "\x1b[0m")
        else:
            out.append(text)
        out.append("\x1b[K\r\n")
    out.append("\x1b[J")
    sys.stdout.write("".join(out))
    sys.stdout.flush()


def live(folder, limit):
    done = os.path.join(folder, ".finished")
    sys.stdout.write("\x1b[?25l\x1b[2J")
    try:
        while True:
            finished = os.path.exists(done)
            size = shutil.get_terminal_size((80, 24))
            run = Run(folder)
            if finished:
                draw(frame(run, size.columns, size.lines, limit, True), size.columns, True)
                break
            draw(frame(run, size.columns, size.lines, limit, False), size.columns, True)
            time.sleep(0.25)
    finally:
        sys.stdout.write("\x1b[?25h")
        sys.stdout.flush()


FILES = [
    ("report.html", "report, for a browser"),
    ("timeline.svg", "the picture of the run"),
    ("samples.csv", "the manager's samples"),
    ("manager.jsonl", "samples, events: JSON"),
    ("protocol.log", "every message"),
    ("*.out", "each program's output"),
    ("plan.txt", "what the run does"),
]


def summary_lines(run, width, where):
    lines = []
    story = "%.1f s" % run.elapsed
    for d, u in run.down:
        story += "; line down at %.1f s" % d
        story += ", back at %.1f s" % u if u is not None else ", down to the end"
    lines.append("== summary: a run of " + story)
    for app in APPS:
        results = [r for r in run.results if r.get("name") == app]
        done = [r for r in results if r.get("state") == "complete"]
        cut = [r for r in results if r.get("state") == "cut"]
        how_far = ", ".join("%d%%" % (int(r["bytes"]) * 100 // max(int(r["size"]), 1)) for r in cut)
        demo = run.demo.get(app, {})
        mgr = run.manager.get(app, {})
        first = "%s: %d of %d downloads complete, %d cut short by the manager%s" % (
            app, len(done), len(results), len(cut), " (at %s)" % how_far if cut else "")
        second = "      %s in all, %.1f s over budget, %s cut ordered, %s line changes seen" % (
            human(int(demo.get("bytes", 0))), run.seconds_over(app), mgr.get("cancelled", "?"),
            demo.get("notifications", "?"))
        lines += [first, second]
    lines.append("files in " + where + ":")
    half = min(max((width - 1) // 2, 1), 40)
    cells = ["  %-13s %s" % f for f in FILES]
    if width >= 80:
        for i in range(0, len(cells), 2):
            pair = [clip(c, half - 1).ljust(half) for c in cells[i:i + 2]]
            lines.append("".join(pair).rstrip())
    else:
        lines += cells
    return [clip(l, width - 1) for l in lines]


def verdict(run):
    with_bytes = orders = minus5 = notes = 0
    for app in APPS:
        mgr, demo = run.manager.get(app, {}), run.demo.get(app, {})
        with_bytes += int(mgr.get("bytes", "0")) > 0
        orders += int(mgr.get("cancelled", "0"))
        minus5 += int(demo.get("cancelled", "0"))
        notes += int(demo.get("notifications", "0"))
    if with_bytes >= 2 and orders >= 1 and minus5 >= 1 and notes >= 1:
        return True, "demo: PASS (%d clients with bytes, %d cancelled with -5, %d notifications)" % (
            with_bytes, minus5, notes)
    return False, "demo: FAIL (%d clients with bytes, %d orders, %d cancelled with -5, %d notifications)" % (
        with_bytes, orders, minus5, notes)


def report(run, lines, verdict_line):
    svg = ""
    try:
        with open(os.path.join(run.folder, "timeline.svg"), encoding="utf-8") as f:
            svg = f.read()
        svg = svg[svg.find("<svg"):]
    except OSError:
        svg = "<p>no picture was written</p>"
    events = "\n".join("<tr><td>%.1f</td><td>%s</td><td>%s</td></tr>" % (t, html.escape(w), html.escape(x))
                       for t, w, x in run.events)
    rows = []
    for app in APPS:
        results = [r for r in run.results if r.get("name") == app]
        demo = run.demo.get(app, {})
        rows.append("<tr><td>%s</td><td>%d</td><td>%d</td><td>%d</td><td>%s</td><td>%.1f</td><td>%s</td></tr>" % (
            html.escape(app), len(results), sum(r.get("state") == "complete" for r in results),
            sum(r.get("state") == "cut" for r in results), html.escape(human(int(demo.get("bytes", 0)))),
            run.seconds_over(app), html.escape(demo.get("notifications", "?"))))
    page = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>zelupdm demo report</title>
<style>body{font:14px sans-serif;margin:2em;color:#222} table{border-collapse:collapse;margin:1em 0}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:right} td:nth-child(2),td:nth-child(3){text-align:left}
pre{background:#f6f6f6;padding:1em}</style></head><body>
<h1>zelupdm demo</h1>
<pre>%s
%s</pre>
<table><tr><th>application</th><th>downloads</th><th>complete</th><th>cut short by the manager</th><th>bytes</th>
<th>seconds over budget</th><th>line-change notifications</th></tr>
%s</table>
<h2>The picture</h2>
%s
<h2>Events (seconds since the run began)</h2>
<table><tr><th>s</th><th>who</th><th>what</th></tr>
%s</table>
</body></html>
""" % (html.escape("\n".join(lines)), html.escape(verdict_line), "\n".join(rows), svg, events)
    with open(os.path.join(run.folder, "report.html"), "w", encoding="utf-8") as f:
        f.write(page)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("live", "summary"):
        sys.stderr.write(__doc__)
        return 2
    folder = argv[2]
    limit = int(os.environ.get("DEMO_SECONDS", "50"))
    if argv[1] == "live":
        live(folder, limit)
        return 0
    run = Run(folder)
    width = shutil.get_terminal_size((80, 24)).columns if sys.stdout.isatty() else 80
    where = os.environ.get("DEMO_RUN_SHOWN", folder)
    lines = summary_lines(run, width, where)
    ok, verdict_line = verdict(run)
    report(run, lines, verdict_line)
    print("\n".join(lines))
    print(verdict_line)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
