#!/usr/bin/python3
"""The demo's screen, summary and report, from what the run's programs write.

  demo_view.py live RUN_DIR      draw one screen in place until RUN_DIR/.finished
                                 exists, then a last, compact frame
  demo_view.py summary RUN_DIR   print the summary, write RUN_DIR/report.html;
                                 exit 0 when the run showed what it must

It reads the manager's JSON lines (manager.jsonl), its summary lines
(manager.out), each application's output (appA.out, appB.out) and, when the
run was stopped early, RUN_DIR/.stopped ("UNIX_MS REASON"). Every time is in
milliseconds since the run began, the manager's start, which the
applications are given with --since-ms; every time shown is cut to the
tenth below, as the manager shows its own. Standard library only.
"""
import datetime
import html
import json
import os
import re
import shutil
import sys
import time

APPS = ("appA", "appB")
STAMP = re.compile(r"^\[(\S+)\s+(\d+)\.(\d{1,3})s\] (.*)$")
PROGRESS = re.compile(r"^progress (\d+): \d+% (\d+)/(\d+) B(?:, (\d+) B/s)?, ([^,]+)(?:, \d+ s to go)?$")
STARTED = re.compile(r"^download (\d+) started: (\d+) bytes at (\d+) B/s")
RESULT = re.compile(r"^download (\d+): (-?\d+), (.*) at (\d+)/(\d+) B")
CHECK = re.compile(r"^update check: (\d+) of (\d+) bytes, update available: (\w+)")
SHORT = {"cut short by the manager": "cut by the manager"}
STOPPED = "unfinished: stopped"  # a download that its application ended at its stop
ENDED = {"cut": "cut short by the manager"}  # the report's words, as the summary's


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


def secs(ms):
    """Seconds to the tenth below: 6.87 s is 6.8 s, as every program here says it."""
    ms = max(int(ms), 0)
    return "%d.%d" % (ms // 1000, ms % 1000 // 100)


class Download:
    def __init__(self, app, n):
        self.app, self.n = app, n
        self.size = self.nominal = 0
        self.started = None   # ms
        self.reports = []     # (ms, got, rate, state), the application's own
        self.result = None    # (ms, code, text, got)


class Run:
    """What the files say so far."""

    def __init__(self, folder):
        self.folder = folder
        self.plan = read_lines(os.path.join(folder, "plan.txt"))
        self.start_unix_ms = None
        self.samples = []  # the manager's client samples
        self.line_rows = []
        self.events = []   # (ms, order, source, text)
        self.clients = {}  # name -> latest sample
        self.cut_since = set()  # names with a cut ordered since their latest sample
        self.cuts = {}     # name -> cancel orders
        self.left = {}     # name -> "stopped" / "vanished"
        self.down = []     # [down ms, up ms or None], the manager's view of the line
        self.end = 0       # the latest time anything says
        for line in read_lines(os.path.join(folder, "manager.jsonl")):
            try:
                o = json.loads(line)
            except ValueError:
                continue
            self.take(o)
        self.downloads = {}  # (app, n) -> Download
        self.checks = {}     # app -> (ms, got, size, answer)
        self.app_down = {}   # app -> [[down ms, up ms or None]], from its line-change callbacks
        self.demo = {}       # app -> DEMO fields
        self.results = []    # DEMO download= fields
        for app in APPS:
            self.app_down[app] = []
            for line in read_lines(os.path.join(folder, app + ".out")):
                self.take_app(app, line)
        self.events.sort()
        self.manager = {}
        for line in read_lines(os.path.join(folder, "manager.out")):
            if line.startswith("MANAGER client="):
                f = fields(line)
                self.manager.setdefault(f.get("client", ""), f)
        self.stopped = None  # (ms since the start, reason, unix ms)
        stop = read_lines(os.path.join(folder, ".stopped"))
        if stop and self.start_unix_ms is not None:
            parts = stop[0].split(None, 1)
            try:
                at = int(parts[0])
                self.stopped = (at - self.start_unix_ms, parts[1] if len(parts) > 1 else "stopped", at)
            except ValueError:
                pass

    def take(self, o):
        kind = o.get("type")
        t = int(round(float(o.get("seconds", 0)) * 1000))
        if kind == "start":
            self.start_unix_ms = int(o.get("unix_ms", 0)) or None
            return
        self.end = max(self.end, t)
        if kind == "sample" and o.get("row") == "client":
            self.samples.append(o)
            self.clients[o["client"]] = o
            self.left.pop(o["client"], None)
            self.cut_since.discard(o["client"])
        elif kind == "sample":
            self.line_rows.append(o)
        elif kind == "mark":
            ev, name = o["event"], o.get("client")
            if name in self.clients:  # a stop's total is the client's last word
                self.clients[name] = dict(self.clients[name], total_bytes=o["total_bytes"])
            if ev == "cancel":
                self.cuts[name] = self.cuts.get(name, 0) + 1
                self.cut_since.add(name)
            elif ev in ("stopped", "vanished"):
                self.left[name] = ev
            elif ev == "line-down":
                self.down.append([t, None])
            elif ev == "line-up" and self.down and self.down[-1][1] is None:
                self.down[-1][1] = t
        elif kind == "event":
            self.events.append((t, 0, "manager", o.get("text", "")))

    def take_app(self, app, line):
        if line.startswith("DEMO download="):
            self.results.append(fields("x " + line[5:]))
            return
        if line.startswith("DEMO "):
            self.demo.setdefault(app, {}).update(fields(line))
            return
        m = STAMP.match(line)
        if not m:
            return
        t = int(m.group(2)) * 1000 + int(m.group(3).ljust(3, "0"))
        text = m.group(4)
        self.end = max(self.end, t)
        if text.startswith("all:"):
            return
        p = PROGRESS.match(text)
        if p:
            d = self.download(app, int(p.group(1)))
            d.size = int(p.group(3))
            d.reports.append((t, int(p.group(2)), int(p.group(4) or 0), p.group(5)))
            return
        # The application's own events, after the manager's at the same
        # moment (a cut is ordered, then it ends the call), but its stop
        # before the manager hears of it.
        self.events.append((t, -1 if text.startswith("stopped") else 1, app, text))
        s = STARTED.match(text)
        if s:
            d = self.download(app, int(s.group(1)))
            d.started, d.size, d.nominal = t, int(s.group(2)), int(s.group(3))
        r = RESULT.match(text)
        if r:
            d = self.download(app, int(r.group(1)))
            d.result = (t, int(r.group(2)), r.group(3), int(r.group(4)))
            d.size = int(r.group(5))
        c = CHECK.match(text)
        if c:
            self.checks[app] = (t, int(c.group(1)), int(c.group(2)), c.group(3))
        if text == "line change: down":
            self.app_down[app].append([t, None])
        elif text.startswith("line change: up") and self.app_down[app] and self.app_down[app][-1][1] is None:
            self.app_down[app][-1][1] = t

    def download(self, app, n):
        return self.downloads.setdefault((app, n), Download(app, n))

    def over_budget(self, name):
        c = self.clients.get(name)
        return bool(c) and name not in self.left and c["rate_Bps"] > c["budget_Bps"]

    def seconds_over(self, name):
        return sum(s["seconds"] - s.get("from_seconds", s["seconds"]) for s in self.samples
                   if s["client"] == name and s["rate_Bps"] > s["budget_Bps"])

    def line_news(self, app, t):
        """(ms, down) of the latest word on the line at t, the manager's or this
        application's own callback, whichever came last: each hears of a change
        at its own next poll, and the first to hear is the one to believe."""
        spans = self.down + self.app_down.get(app, [])
        news = [(d, True) for d, _ in spans] + [(u, False) for _, u in spans if u is not None]
        news = [n for n in news if n[0] <= t]
        return max(news) if news else None

    def line_down_at(self, app, t):
        news = self.line_news(app, t)
        return bool(news) and news[1]


def view(run, d, now):
    """(got, rate, seconds to go or None, state) of a download at now: between
    two of its application's reports, the bytes are estimated at the rate of
    the last one, and none while the line is down."""
    if d.result and d.result[0] <= now:
        text = d.result[2]
        return d.result[3], 0, None, SHORT.get(text, text)
    if d.started is None or d.started > now:
        return 0, 0, None, "waiting"
    reports = [r for r in d.reports if r[0] <= now]
    if run.stopped and now >= run.stopped[0]:
        return (reports[-1][1] if reports else 0), 0, None, STOPPED
    if not reports:
        got, rate, since, state = 0, d.nominal, d.started, "running"
    else:
        since, got, rate, state = reports[-1]
    # A report from before its start, or one that saw its end before the
    # result's own line came: it runs, as far as this view knows.
    if state in ("complete", "waiting") or state.startswith("cut") or state.startswith("failed"):
        state = "running"
    down = run.line_down_at(d.app, now)
    spans = run.down + run.app_down.get(d.app, [])
    if state == "stalled: line down" and not down:
        # Its last report saw the line down and the line is back since:
        # bytes come again from the first word of it, at the rate it asked
        # for until a report says.
        back = [u for _, u in spans if u is not None and since < u <= now]
        if back:
            since, rate, state = min(back), d.nominal, "running"
    if state == "running" and not rate:
        rate = d.nominal  # not measured yet: the rate it asked for
    until = now
    if down:
        # Bytes came until the first word that the line went down.
        went = [t for t, _ in spans if since < t <= now]
        until = min(went) if went else since
    if not state.startswith("stalled") and rate:
        got = min(d.size, got + rate * max(until - since, 0) // 1000)
    if down:
        return got, 0, None, "stalled: line down"
    if state.startswith("stalled"):
        rate = 0
    to_go = -(-(d.size - got) // rate) if rate and d.size > got else None
    return got, rate, to_go, state


def human(v, unit=""):
    if v < 1000:
        return "%d B%s" % (v, unit)
    if v < 1000000:
        return "%.1f KB%s" % (v / 1000.0, unit)
    return "%.1f MB%s" % (v / 1e6, unit)


def clip(text, width):
    return text if len(text) <= width else text[:max(width - 1, 0)] + "~"


def table(run, width, now):
    """The manager's table, as the manager sees it, with each row's state as
    it is now: a cut ordered since its last sample, the line down."""
    rows = []
    line = run.line_rows[-1] if run.line_rows else None
    down = run.down and run.down[-1][1] is None
    if line and line["capacity_Bps"]:
        # The clients still there: one that left uses nothing.
        used = sum(c["rate_Bps"] for n, c in run.clients.items() if n not in run.left)
        use = "line %s of %s (%d%%)" % (human(used, "/s"), human(line["capacity_Bps"], "/s"),
                                        used * 100 // line["capacity_Bps"])
        here = [c for n, c in run.clients.items() if n not in run.left]
        if down and here:
            # A sample is the average over the round before it, which may
            # reach back before the line went down: said so, from the
            # clients' own samples that the sum is made of.
            use = "line down since %s s; last sample %s over %s-%s s" % (
                secs(run.down[-1][0]), human(used, "/s"),
                secs(min(c.get("from_seconds", c["seconds"]) for c in here) * 1000),
                secs(max(c["seconds"] for c in here) * 1000))
        elif down:
            use = "line down since %s s" % secs(run.down[-1][0])
    else:
        use = "line: no samples yet"
        if down:
            use = "line down since %s s" % secs(run.down[-1][0])
    rows.append(("Manager  " + use, False))
    wide = width >= 99  # 100 columns or more (width is one less): room for the picture's figures
    head = "  %-10s %10s %10s %5s %9s %4s" % ("CLIENT", "RATE", "BUDGET", "USE%", "BYTES", "CUTS")
    rows.append((head + (" %6s" % "OVER") * wide + "  STATE", False))
    if not run.clients:
        rows.append(("  none yet: the manager samples each client every 3 s", False))
    # By rate, then by name: two clients at the same rate never swap rows.
    for name in sorted(run.clients, key=lambda n: (-run.clients[n]["rate_Bps"], n)):
        c = run.clients[name]
        gone = run.left.get(name)
        if not gone and name in run.manager:
            # The manager's last lines are out and it never heard this one
            # stop (a Ctrl+C, or its time up): it watches nothing now.
            gone = "manager ended first"
        rate = 0 if gone else c["rate_Bps"]
        pct = "%d%%" % (rate * 100 // c["budget_Bps"]) if c["budget_Bps"] else "-"
        over = run.over_budget(name)
        cut_since = name in run.cut_since
        if gone:
            state = gone
        elif down:
            state = "line down"
        elif cut_since:
            state = "cut, awaiting sample"
        else:
            state = "over budget" if over else "within budget"
        hot = over and not gone and not down and not cut_since
        text = "%s %-10s %10s %10s %5s %9s %4d" % (
            "!" if hot else " ", clip(name, 10), human(rate, "/s"), human(c["budget_Bps"], "/s"), pct,
            human(c["total_bytes"]), run.cuts.get(name, 0))
        if wide:
            text += " %5.1fs" % run.seconds_over(name)
        rows.append((text + "  " + state, hot))
    return [(clip(r, width), hot) for r, hot in rows]


def bar_text(filled, marks, width, note):
    cells = ["#"] * filled + ["."] * (width - filled)
    for m in marks:
        cells[min(m, width - 1)] = "|"
    if note and width - filled >= len(note) + 2:
        at = filled + (width - filled - len(note)) // 2
        cells[at:at + len(note)] = list(note)
    return "".join(cells)


def bars(run, width, now):
    """A bar per download with its own rate and time to go, a row per update
    check, and the total. A "|" marks where a download stood when the line
    went down; while it is down, the bar says so."""
    items = []
    total_got = total_size = total_rate = 0
    total_to_go = None
    running = stalled = 0
    for (app, n), d in sorted(run.downloads.items()):
        got, rate, to_go, state = view(run, d, now)
        downs = [t for t, _ in run.down + run.app_down.get(app, [])
                 if t <= now and d.started is not None and d.started <= t and not (d.result and d.result[0] <= t)]
        items.append((app, n, d, got, rate, to_go, state, downs))
        total_got += got
        ended = d.result and d.result[0] <= now and d.result[2] != STOPPED
        total_size += got if ended else d.size
        total_rate += rate
        running += state == "running"
        stalled += state.startswith("stalled")
        if to_go is not None:
            total_to_go = max(total_to_go or 0, to_go)
    for app, (t, got, size, answer) in sorted(run.checks.items()):
        if t <= now:
            total_got += got
            total_size += size
    overall = ", ".join(p for p in ("%d running" % running if running else "",
                                     "%d stalled" % stalled if stalled else "") if p) or "none running"
    # Room for the usual states from the start, so that the bars keep their
    # width as the run goes on; only a rarer, longer one narrows them.
    states = [i[6] for i in items] + [overall, "unfinished: stopped"]
    fixed = len("  appA 1 [] 100% 999.9 KB 9.9 KB/s 999 s ") + max(len(s) for s in states)
    bar_w = max(5, min(60, width - fixed))
    rows = [("Downloads (%s each)" % human(max([i[2].size for i in items] + [0])) if items else "Downloads", False),
            ("  %-6s %s %4s %8s %8s %5s %s" % ("", "[" + "received".center(bar_w) + "]", "DONE", "GOT", "RATE", "TO GO",
                                              "STATE"), False)]

    def row(label, got, size, rate, to_go, state, marks, note):
        filled = min(got * bar_w // size, bar_w) if size else 0
        pos = [m * bar_w // size for m in marks] if size else []
        pct = got * 100 // size if size else 0
        return clip("  %-6s [%s] %3d%% %8s %8s %5s %s" % (
            label, bar_text(filled, pos, bar_w, note), pct, human(got), human(rate, "/s") if rate else "-",
            "%d s" % to_go if to_go is not None else "-", state), width)

    for app, n, d, got, rate, to_go, state, downs in items:
        # Where it stood when the line went down: its first report after.
        marks = []
        for t in downs:
            after = [r[1] for r in d.reports if r[0] >= t]
            marks.append(after[0] if after else got)
        note = "line down" if state == "stalled: line down" else ""
        hot = state.startswith("cut") or state.startswith("stalled")
        rows.append((row("%s %d" % (app, n), got, d.size, rate, to_go, state, marks, note), hot))
    if items:
        rows.append((row("all", total_got, total_size, total_rate, total_to_go, overall, [], ""), True))
    for app, (t, got, size, answer) in sorted(run.checks.items()):
        if t <= now:
            rows.append((clip("  %s update check: %s, update available: %s, counted in 'all'" % (
                app, human(got), answer), width), False))
    return rows


def event_rows(run, width, count, now):
    rows = []
    shown = [e for e in run.events if e[0] <= now]
    for t, _, who, text in shown[-count:] if count > 0 else []:
        rows.append((clip("%6ss %-7s %s" % (secs(t), who, text), width), False))
    return rows


def frame(run, width, height, limit, now, final):
    w = width - 1  # never the last column: no terminal wraps then
    if final and run.stopped:
        title = "zelupdm demo   stopped by %s at %s s" % (run.stopped[1], secs(run.stopped[0]))
    elif final:
        title = "zelupdm demo   ran %s s" % secs(now)
    else:
        title = "zelupdm demo   %s s of at most %d s   Ctrl+C stops it" % (secs(now), limit)
    top = [(clip(title, w), True)]
    body = [("", False)] + table(run, w, now) + [("", False)] + bars(run, w, now)
    if final:
        # The summary follows, then the shell's prompt: the last frame leaves
        # them room, so that the table stays in sight above them. The title
        # and the line's row go last, as the summary's first line says as much.
        where = os.environ.get("DEMO_RUN_SHOWN", run.folder)
        need = len(summary_lines(run, width)) + len(files_lines(width, where)) + 2
        rows = top + body
        for drop in (lambda r: r[0].startswith("  app") and " update check: " in r[0],
                     lambda r: r[0] == "", lambda r: r[0].startswith("Downloads"),
                     lambda r: r[0].startswith("zelupdm demo"), lambda r: r[0].startswith("Manager ")):
            if len(rows) + need <= height:
                break
            rows = [r for r in rows if not drop(r)]
        return rows[:height]
    plan = [(clip(l, w), False) for l in run.plan]
    # The plan when it leaves room for a few events; the events fill the rest.
    if height - len(top) - len(body) - len(plan) - 3 >= 4:
        top += plan
    body = top + body
    room = height - len(body) - 3
    if room > 0:
        body += [("", False), ("Events (seconds since the run began)", False)] + event_rows(run, w, room, now)
    return body[:height - 1]


def draw(rows, colour):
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
                draw(frame(run, size.columns, size.lines, limit, run.end, True), True)
                break
            # The clock is the wall's: it moves while no program writes.
            now = run.end
            if run.start_unix_ms is not None:
                now = max(now, int(time.time() * 1000) - run.start_unix_ms)
            draw(frame(run, size.columns, size.lines, limit, now, False), True)
            time.sleep(0.25)
    finally:
        sys.stdout.write("\x1b[?25h")
        sys.stdout.flush()




def app_figures(run, app):
    """(results, bytes of the downloads, bytes of the check, line changes):
    from its last lines, or from how far it had come when it was stopped."""
    results = [r for r in run.results if r.get("name") == app]
    demo = run.demo.get(app, {})
    check = run.checks.get(app, (0, 0, 0, ""))[1]
    if not results:
        for (a, n), d in sorted(run.downloads.items()):
            if a != app:
                continue
            if d.result and d.result[2] == STOPPED:
                got, state = d.result[3], "unfinished"
            elif d.result:
                got, state = d.result[3], {0: "complete", -5: "cut"}.get(d.result[1], "failed")
            else:
                got, state = (d.reports[-1][1] if d.reports else 0), "unfinished"
            results.append({"name": app, "download": str(n), "bytes": str(got), "size": str(d.size), "state": state})
    if "bytes" in demo:
        check = int(demo.get("check", check))
        loaded = int(demo["bytes"]) - check
    else:
        loaded = sum(int(r["bytes"]) for r in results)
    notes = demo.get("notifications") or str(sum(1 for e in run.events if e[2] == app and
                                                 e[3].startswith("line change")))
    return results, loaded, check, notes


def story(run):
    if run.stopped:
        text = "stopped by %s at %s s" % (run.stopped[1], secs(run.stopped[0]))
    else:
        text = "a run of %s s" % secs(run.end)
    for d, u in run.down:
        text += "; line down at %s s" % secs(d)
        text += ", back at %s s" % secs(u) if u is not None else ", down to the end"
    return text


def summary_lines(run, width):
    lines = ["== summary: " + story(run)]
    for app in APPS:
        results, loaded, check, notes = app_figures(run, app)
        done = [r for r in results if r.get("state") == "complete"]
        cut = [r for r in results if r.get("state") == "cut"]
        left = [r for r in results if r.get("state") == "unfinished"]
        how_far = ", ".join("%d%%" % (int(r["bytes"]) * 100 // max(int(r["size"]), 1)) for r in cut)
        mgr = run.manager.get(app, {})
        first = "%s: %d of %d downloads complete, %d cut short by the manager%s" % (
            app, len(done), len(results), len(cut), " (at %s)" % how_far if cut else "")
        # The manager's byte count holds the update check's too: both named.
        second = "      %s in all: downloads %s, update check %s" % (human(loaded + check), human(loaded),
                                                                     human(check))
        third = "      %.1f s over budget, %s cut ordered, %s line change%s seen%s" % (
            run.seconds_over(app), mgr.get("cancelled", run.cuts.get(app, 0)), notes, "" if notes == "1" else "s",
            ", %d unfinished" % len(left) if left else "")
        lines += [first, second, third]
        # A run stopped early: the manager may have ended before this one's last word.
        heard = run.clients.get(app, {}).get("total_bytes")
        if heard is not None and heard != loaded + check:
            lines.append("      the manager counted %s: it ended before %s's last report" % (human(heard), app))
    return [clip(l, width - 1) for l in lines]


def files_lines(width, where):
    """Where the run's files are, in as few lines as the width allows."""
    words = ("files in %s: report.html (open it in a browser), timeline.svg (the picture), samples.csv, "
             "manager.jsonl, protocol.log, *.out, plan.txt; docs/demo.md says what each holds" % where).split(" ")
    lines, line = [], ""
    for word in words:
        if line and len(line) + 1 + len(word) > width - 1:
            lines.append(line)
            line = "  " + word
        else:
            line = line + " " + word if line else word
    return [clip(l, width - 1) for l in lines + [line]]


def verdict(run):
    with_bytes = orders = minus5 = notes = 0
    for app in APPS:
        mgr = run.manager.get(app, {})
        results, loaded, check, seen = app_figures(run, app)
        with_bytes += int(mgr.get("bytes", loaded + check)) > 0
        orders += int(mgr.get("cancelled", run.cuts.get(app, 0)))
        minus5 += sum(r.get("state") == "cut" for r in results)
        notes += int(seen) if seen.isdigit() else 0
    figures = "%d clients with bytes, %d cancelled with -5, %d notifications" % (with_bytes, minus5, notes)
    if run.stopped:
        return False, "demo: STOPPED at %s s by %s, before it could show all it sets out to" % (
            secs(run.stopped[0]), run.stopped[1])
    if with_bytes >= 2 and orders >= 1 and minus5 >= 1 and notes >= 1:
        return True, "demo: PASS (%s)" % figures
    return False, "demo: FAIL (%s, %d orders)" % (figures, orders)


def report(run, lines, verdict_line):
    e = html.escape
    svg = ""
    try:
        with open(os.path.join(run.folder, "timeline.svg"), encoding="utf-8") as f:
            svg = f.read()
        svg = svg[svg.find("<svg"):]
    except OSError:
        svg = "<p>no picture was written</p>"
    events = "\n".join("<tr><td>%s</td><td>%s</td><td>%s</td></tr>" % (secs(t), e(w), e(x))
                       for t, _, w, x in run.events)
    rows, loads = [], []
    for app in APPS:
        results, loaded, check, notes = app_figures(run, app)
        rows.append("<tr><td>%s</td><td>%d</td><td>%d</td><td>%d</td><td>%s</td><td>%s</td><td>%.1f</td>"
                    "<td>%s</td></tr>" % (
                        e(app), len(results), sum(r.get("state") == "complete" for r in results),
                        sum(r.get("state") == "cut" for r in results), e(human(loaded)), e(human(check)),
                        run.seconds_over(app), e(notes)))
        for r in results:
            size = int(r.get("size", 0))
            loads.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d%%</td><td>%s</td></tr>" % (
                e(app), e(r.get("download", "")), e(human(int(r["bytes"]))), e(human(size)),
                int(r["bytes"]) * 100 // max(size, 1), e(ENDED.get(r.get("state", ""), r.get("state", "")))))
    stopped = ""
    if run.stopped:
        when = datetime.datetime.fromtimestamp(run.stopped[2] / 1000.0, datetime.timezone.utc)
        stopped = '<p class="stopped">This run was stopped by %s at %s s (%s UTC), before it ended by itself: ' \
                  'what follows is what it did until then.</p>\n' % (
                      e(run.stopped[1]), secs(run.stopped[0]), when.strftime("%Y-%m-%d %H:%M:%S"))
    plan = "<p>%s</p>" % e(" ".join(run.plan)) if run.plan else "<p>no plan was written</p>"
    page = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>zelupdm demo report</title>
<style>body{font:14px sans-serif;margin:2em;color:#222;max-width:1000px} table{border-collapse:collapse;margin:1em 0;display:block;max-width:100%%;overflow-x:auto}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:right} td:first-child{text-align:left}
table.events td:nth-child(n+2),table.events th,table.downloads td:last-child{text-align:left}
pre{background:#f6f6f6;padding:1em;overflow-x:auto} svg{max-width:100%%;height:auto}
.stopped{background:#fff3cd;border:1px solid #e0c060;padding:.6em 1em;font-weight:bold}</style></head><body>
<h1>zelupdm demo</h1>
%s<h2>What the run sets out to show</h2>
%s
<h2>Summary</h2>
<pre>%s
%s</pre>
<table class="apps"><tr><th>application</th><th>downloads</th><th>complete</th><th>cut short by the manager</th>
<th>bytes of the downloads</th><th>bytes of the update check</th><th>seconds over budget</th>
<th>line-change notifications</th></tr>
%s</table>
<table class="downloads"><tr><th>application</th><th>download</th><th>received</th><th>of</th><th>done</th>
<th>how it ended</th></tr>
%s</table>
<h2>The picture</h2>
%s
<h2>Events (seconds since the run began)</h2>
<table class="events"><tr><th>s</th><th>who</th><th>what</th></tr>
%s</table>
</body></html>
""" % (stopped, plan, e("\n".join(lines)), e(verdict_line), "\n".join(rows), "\n".join(loads), svg, events)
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
    lines = summary_lines(run, width)
    ok, verdict_line = verdict(run)
    report(run, lines, verdict_line)
    print("\n".join(lines + files_lines(width, where)))
    print(clip(verdict_line, width - 1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
