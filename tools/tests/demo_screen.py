#!/usr/bin/python3
"""The demo's terminal screen, replayed through a terminal emulator (pyte).

  demo_screen.py replay FIXTURE_DIR
      checks the recorded real run in FIXTURE_DIR (screen.out, screen.timing:
      the demo's terminal output at 80x24), then plays the run's files back
      into a scratch folder at their own pace while demo_view.py draws them in
      pseudo-terminals of 80x24, 100x30 and 120x40, and checks every redraw,
      the final screens, the summaries and the reports (their last lines
      as docs/demo.md quotes them); then the same run stopped by Ctrl+C at
      20 s; and a report of a stop in one millisecond
      with a client's name that HTML would read as markup
  demo_screen.py record FIXTURE_DIR
      runs scripts/demo.sh in a pseudo-terminal of 80x24 and keeps what it
      wrote and the run's files as the fixture
  demo_screen.py stop BUILD_DIR
      runs scripts/demo.sh for real in a pseudo-terminal of 80x24 and types
      Ctrl+C once the manager has sampled both applications twice: the run
      ends with 130, and the manager's count of each application is that
      application's own, to the byte; then the demo program's command line
      (--help and -h on standard output with 0, a wrong one on standard
      error with 2)

At every redraw: no row wider than the terminal and no table or bar row cut
short; the bars keep their width and fall back by no more than 1000 bytes
at the next report; the clock never goes back,
never stands still for more than a second, moves by half a second at most
at a redraw as a rule, and never runs ahead of the time between two
redraws by more than a second;
the events in time order and each cut after the order that caused it; no
download called "running" while the line is down, or after its result is
listed, none "stalled: line down" once a program has seen the line back, and
no client over budget in the 2 s after the cut ordered for it.
The emulator is wider than the terminal the demo was given, so that
a row too long shows as text past the edge instead of wrapping out of sight.
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import pyte

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
VIEW = os.path.join(ROOT, "tools", "demo", "demo_view.py")
SPARE = 40  # columns of emulator past the terminal's edge
SIZES = ((80, 24), (100, 30), (120, 40))
RUN_FILES = ("plan.txt", "manager.jsonl", "manager.out", "appA.out", "appB.out", "timeline.svg")
FRAME = b"\x1b[H"
CLOCK = re.compile(r"^zelupdm demo\s+(\d+\.\d) s of at most")
EVENT = re.compile(r"^\s*(\d+\.\d)s (\S+)\s+(.*?)\s*$")
# A download's row: its name, then DONE, GOT (8), RATE (8), TO GO (5), STATE.
BAR = re.compile(r"^  (app[AB]) (\d) \[[^\]]*\] +\d+% .{8} .{8} .{5} (\S.*?)\s*$")
GOT = re.compile(r"^  (app[AB]) (\d) \[[^\]]*\] +\d+% +([\d.]+) (K?B) ")
STAMP = re.compile(r"^\[\S+\s+(\d+\.\d+)s\] ")
DOCS = os.path.join(ROOT, "docs", "demo.md")


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


def quoted(start):
    """docs/demo.md's quotes of the demo's lines that begin with start, each
    as a pattern: its figures are those of the run it was taken from."""
    with open(DOCS, encoding="utf-8") as f:
        lines = [l.strip().strip("`") for l in f.read().splitlines() if l.strip().strip("`").startswith(start)]
    return [(l, re.compile("".join(r"\d+(?:\.\d+)?" if re.fullmatch(r"\d+(?:\.\d+)?", part) else re.escape(part)
                                   for part in re.split(r"(\d+(?:\.\d+)?)", l)) + "$")) for l in lines]


def quote_faults(text, start):
    """The quotes of docs/demo.md that begin with start, against the lines
    of text: each must be one of them but for its figures."""
    quotes = quoted(start)
    if not quotes:
        return ["docs/demo.md quotes no line that begins %r" % start]
    said = [l.strip() for l in text.splitlines() if l.strip().startswith(start)]
    return ["docs/demo.md quotes %r, the demo printed %s" % (q, said or "no such line")
            for q, pattern in quotes if not any(pattern.match(l) for l in said)]


def expected(run):
    """What the summary must say, from the applications' own last lines."""
    apps, downloads = {}, []
    for app in ("appA", "appB"):
        with open(os.path.join(run, app + ".out"), encoding="utf-8", errors="replace") as f:
            for line in f.read().splitlines():
                if line.startswith("DEMO download="):
                    downloads.append(fields("x " + line[5:]))
                elif line.startswith("DEMO name="):
                    apps.setdefault(app, {}).update(fields(line))
    return apps, downloads


def redraws(chunks, columns, rows):
    """(arrival seconds, display) of every frame once it is drawn in full: a
    frame ends where the next one begins, the last at the end of the output."""
    data = b"".join(c for _, c in chunks)
    starts, at = [], 0
    for t, c in chunks:
        starts.append((at, t))
        at += len(c)
    screen = pyte.Screen(columns + SPARE, rows)
    stream = pyte.ByteStream(screen)
    cuts = [m.start() for m in re.finditer(re.escape(FRAME), data)] + [len(data)]
    fed = 0
    frames = []
    for cut in cuts:
        stream.feed(data[fed:cut])
        # What comes before the first frame (the headings) is checked too.
        if fed or cut < len(data):
            when = max([t for off, t in starts if off <= fed] + [0.0])
            frames.append((when, list(screen.display)))
        fed = cut
    return frames, screen.display


def frame_faults(display, columns):
    faults = []
    for n, line in enumerate(display):
        if line[columns:].strip():
            faults.append("row %d is wider than %d columns: %r" % (n + 1, columns, line.rstrip()))
    rows = [l.rstrip() for l in display]
    if "Events (seconds since the run began)" in rows:
        events = []
        for line in rows[rows.index("Events (seconds since the run began)") + 1:]:
            m = EVENT.match(line)
            if m:
                events.append((float(m.group(1)), m.group(2), m.group(3)))
        for a, b in zip(events, events[1:]):
            if b[0] < a[0]:
                faults.append("%r listed before %r" % (b, a))
        for i, (t, who, text) in enumerate(events):
            m = re.match(r"download (\d): -5", text)
            causes = [j for j, e in enumerate(events) if e[1] == "manager" and e[2].startswith("cancel newest of " + who)]
            if m and causes and min(causes) > i:
                faults.append("%s's cut listed before the manager's order: %r" % (who, text))
    else:
        events = []
    # The table and the bars fit as they are: a state cut short is unreadable.
    for line in rows:
        if re.match(r"^(. app[AB] |  app[AB] \d \[|  all +\[)", line) and line.endswith("~"):
            faults.append("a row cut short: %r" % line)
    states = {(m.group(1), m.group(2)): m.group(3) for m in map(BAR.match, rows) if m}
    down = any(r.startswith("Manager ") and "line down" in r for r in rows)
    # The latest word on the line that the events show: once any program has
    # seen it back, bytes come again.
    news = [(who, text) for _, who, text in events if text in ("line down", "line up") or
            text.startswith("line change: ")]
    back = bool(news) and news[-1][1] in ("line up", "line change: up at 57600")
    for (app, n), state in sorted(states.items()):
        if down and state == "running":
            faults.append("%s %s says running while the line is down" % (app, n))
        if back and not down and state == "stalled: line down":
            faults.append("%s %s says the line is down after %s saw it back" % (app, n, news[-1][0]))
    # The manager orders a cut at a sample and samples every 3 s: for 2 s
    # after its order no sample can say the client is over budget still.
    clock = CLOCK.match(rows[0])
    for t, who, text in events:
        m = re.match(r"cancel newest of (\S+):", text)
        if m and clock and who == "manager" and float(clock.group(1)) - t < 2.0:
            for r in rows:
                if re.match(r"^. %s .*over budget$" % re.escape(m.group(1)), r):
                    faults.append("%s over budget still, %.1f s after its cut: %r" % (
                        m.group(1), float(clock.group(1)) - t, r))
    for t, who, text in events:
        m = re.match(r"download (\d): (-?\d+), (.*) at", text)
        if m and (who, m.group(1)) in states and states[(who, m.group(1))] in ("running", "waiting"):
            faults.append("%s %s says %s after its result %r" % (who, m.group(1), states[(who, m.group(1))], text))
    return faults


def sequence_faults(frames):
    """The clock over the live frames: forwards, a new value at least once a
    second, no jump of more than 1.5 s between two redraws."""
    faults = []
    clocks = []
    widths = set()
    got = {}
    for when, display in frames:
        m = CLOCK.match(display[0])
        if m:
            clocks.append((when, float(m.group(1))))
            widths |= {len(b.group(1)) for b in map(re.compile(r"^  all +\[([^\]]*)\]").match, display) if b}
            # An estimate between two reports may overshoot a little; a bar
            # that falls back further was estimated from the wrong moment.
            for b in map(GOT.match, display):
                if not b:
                    continue
                n = float(b.group(3)) * {"B": 1, "KB": 1000}[b.group(4)]
                last = got.get(b.group(1, 2))
                if last is not None and n < last - 1000:
                    faults.append("at %s s %s %s fell back from %d to %d bytes" % (
                        m.group(1), b.group(1), b.group(2), last, n))
                got[b.group(1, 2)] = n
    if len(widths) > 1:
        faults.append("the bars changed width during the run: %s" % sorted(widths))
    if len(clocks) < 10:
        return ["only %d frames with a clock" % len(clocks)]
    # Told from the frames' arrival, not from a fixed cadence: a loaded
    # machine may hold the view back for a while, after which its clock
    # rightly jumps by what went by. A clock that runs ahead of the time
    # between two frames, stands still over frames, or moves in large steps
    # as a rule is the view's fault.
    run_start = 0
    steps = []
    for i in range(1, len(clocks)):
        (t0, c0), (t1, c1) = clocks[i - 1], clocks[i]
        if c1 < c0:
            faults.append("the clock went back from %.1f to %.1f" % (c0, c1))
        if (c1 - c0) - (t1 - t0) > 1.0:
            faults.append("the clock jumped from %.1f to %.1f between two redraws %.1f s apart" % (c0, c1, t1 - t0))
        if c1 != c0:
            steps.append(c1 - c0)
            run_start = i
        elif t1 - clocks[run_start][0] > 1.0:
            faults.append("the clock stood at %.1f for %.1f s" % (c1, t1 - clocks[run_start][0]))
            run_start = i
    steps.sort()
    if steps and steps[len(steps) // 2] > 0.5:
        faults.append("the clock moves by %.1f s at a redraw as a rule (the median), not a moment at a time" %
                      steps[len(steps) // 2])
    return faults


def final_faults(text, columns, run):
    faults = []
    if not re.search(r"^\s+CLIENT\s+RATE\s+BUDGET\s+USE%", text, re.M):
        faults.append("no manager table header")
    elif columns >= 100 and not re.search(r"^\s+CLIENT .* OVER  STATE", text, re.M):
        faults.append("no seconds over budget in %d columns" % columns)
    for app in ("appA", "appB"):
        if not re.search(r"^. %s\s+\d" % app, text, re.M):
            faults.append("no table row for %s" % app)
    apps, downloads = expected(run)
    bars = re.findall(r"^  (app[AB]) (\d) \[[^\]]+\] +\d+%", text, re.M)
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
        # The byte count a person compares with the manager's table.
        total = human(int(apps[app]["bytes"]))
        if not re.search(r"^      %s in all: downloads .*, update check" % re.escape(total), text, re.M):
            faults.append("%s: no %s in all, with the update check named" % (app, total))
    return faults


def human(v):
    return "%d B" % v if v < 1000 else "%.1f KB" % (v / 1000.0)


def report_faults(run, stopped):
    """The report beside the picture: the picture inline, the plan, the summary
    without the terminal's file list, a row per application and the events,
    nothing it must fetch, and whether it was stopped."""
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
    with open(os.path.join(run, "plan.txt"), encoding="utf-8") as f:
        if " ".join(f.read().split()) not in " ".join(page.split()):
            faults.append("no plan")
    if "files in " in page:
        faults.append("it repeats the terminal's list of files")
    if ("demo: STOPPED" if stopped else "demo: PASS") not in page:
        faults.append("no verdict")
    if stopped != ("This run was stopped by Ctrl+C at 20.0 s" in page):
        faults.append("it says it was stopped" if not stopped else "it does not say it was stopped at 20.0 s")
    for app in ("appA", "appB"):
        if "<tr><td>%s</td>" % app not in page:
            faults.append("no row for %s" % app)
    if page.count("<tr><td>") < 10:
        faults.append("the events are missing")
    # A column's rule for one table, never for every table.
    style = re.search(r"<style>(.*?)</style>", page, re.S)
    for selector in re.findall(r"([^{}]+)\{", style.group(1) if style else ""):
        for one in selector.split(","):
            if "nth-child" in one and not one.strip().startswith("table."):
                faults.append("a column's rule that every table takes: %r" % one.strip())
    fetched = re.findall(r'(?:src|href)="(?!#)[^"]*"', page)
    if fetched:
        faults.append("it loads %s" % fetched)
    return faults


def open_pty(columns, rows):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


def run_ptys(argvs, sizes, env, cwd=None):
    """Runs each program in a pseudo-terminal of its size at once; returns each
    one's exit status and its output as (seconds since the start, bytes)."""
    t0 = time.monotonic()
    procs, masters, outs = [], {}, []
    for i, (argv, (columns, rows)) in enumerate(zip(argvs, sizes)):
        master, slave = open_pty(columns, rows)
        procs.append(subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                      close_fds=True, start_new_session=True))
        os.close(slave)
        masters[master] = i
        outs.append([])
    while masters:
        ready, _, _ = select.select(list(masters), [], [], 1.0)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the slave side closed: the program has ended
                chunk = b""
            if chunk:
                outs[masters[fd]].append((time.monotonic() - t0, chunk))
            else:
                os.close(fd)
                del masters[fd]
    return [p.wait() for p in procs], outs


def timed_lines(fixture):
    """Each line of the run's files with the moment it was written (seconds
    since the run began), in that order; lines without a time come with the
    file's last timed line."""
    out = []
    for name in ("manager.jsonl", "appA.out", "appB.out"):
        last = 0.0
        with open(os.path.join(fixture, name), encoding="utf-8") as f:
            for line in f.read().splitlines():
                t = last
                if name.endswith(".jsonl"):
                    t = float(json.loads(line).get("seconds", last))
                else:
                    m = STAMP.match(line)
                    if m:
                        t = float(m.group(1))
                last = max(last, t)
                out.append((last, name, line))
    out.sort(key=lambda x: x[0])
    return out


def play(fixture, run, start_ms, until=None):
    """Writes the fixture's run into run as its programs wrote it, from
    start_ms (Unix ms) on; until: stop there, as a Ctrl+C would."""
    shutil.copy(os.path.join(fixture, "plan.txt"), run)
    files = {n: open(os.path.join(run, n), "a", encoding="utf-8") for n in ("manager.jsonl", "appA.out", "appB.out")}
    try:
        for t, name, line in timed_lines(fixture):
            if until is not None and t >= until:
                break
            if '"type":"start"' in line:
                o = json.loads(line)
                o["unix_ms"] = start_ms
                line = json.dumps(o, separators=(",", ":"))
            if until is None:
                delay = start_ms / 1000.0 + t - time.time()
                if delay > 0:
                    time.sleep(delay)
            files[name].write(line + "\n")
            files[name].flush()
    finally:
        for f in files.values():
            f.close()
    if until is None:
        shutil.copy(os.path.join(fixture, "manager.out"), run)
    else:
        with open(os.path.join(fixture, "manager.out"), encoding="utf-8") as f:
            kept = [l for l in f.read().splitlines() if l.startswith("kovMngr: managing")]
        with open(os.path.join(run, "manager.out"), "w", encoding="utf-8") as f:
            f.write("\n".join(kept) + "\n")
    shutil.copy(os.path.join(fixture, "timeline.svg"), run)


def report(label, faults, text=None):
    for f in faults[:20]:
        print("%s: %s" % (label, f))
    if len(faults) > 20:
        print("%s: ... and %d more" % (label, len(faults) - 20))
    if faults and text:
        print("%s, the screen:\n%s" % (label, text))
    if not faults:
        print("%s: right" % label)
    return bool(faults)


def check_recording(fixture):
    """The real run's own terminal output, as recorded."""
    with open(os.path.join(fixture, "screen.out"), "rb") as f:
        data = f.read()
    chunks, at = [], 0
    with open(os.path.join(fixture, "screen.timing"), encoding="ascii") as f:
        for line in f:
            t, n = line.split()
            chunks.append((float(t), data[at:at + int(n)]))
            at += int(n)
    frames, final = redraws(chunks, 80, 24)
    faults = []
    for when, display in frames:
        faults += ["at %.1f s: %s" % (when, f) for f in frame_faults(display, 80)]
    faults += sequence_faults(frames)
    return report("recorded run, 80x24, %d redraws" % len(frames), faults)


def replay(fixture, stop_at=None):
    work = tempfile.mkdtemp(prefix="demo-screen-")
    failed = False
    try:
        run = os.path.join(work, "demo-run")
        os.mkdir(run)
        env = dict(os.environ, DEMO_RUN_SHOWN="build/demo-run", DEMO_SECONDS="50", TERM="xterm")
        start_ms = int(time.time() * 1000)
        if stop_at is None:
            feeder = threading.Thread(target=play, args=(fixture, run, start_ms))
            feeder.start()

            def finish():
                feeder.join()
                open(os.path.join(run, ".finished"), "w").close()
            threading.Thread(target=finish).start()
        else:
            play(fixture, run, start_ms - int(stop_at * 1000), until=stop_at)
            with open(os.path.join(run, ".stopped"), "w") as f:
                f.write("%d Ctrl+C\n" % start_ms)
            open(os.path.join(run, ".finished"), "w").close()
        codes, outs = run_ptys([[sys.executable, VIEW, "live", run]] * len(SIZES), SIZES, env)
        what = "stopped at %g s" % stop_at if stop_at is not None else "replayed"
        for (columns, rows), code, out in zip(SIZES, codes, outs):
            label = "%s, %dx%d" % (what, columns, rows)
            scodes, souts = run_ptys([[sys.executable, VIEW, "summary", run]], [(columns, rows)], env)
            frames, final = redraws(out + [(t + 1e6, c) for t, c in souts[0]], columns, rows)
            faults = []
            if code != 0:
                faults.append("the live view ended with %d" % code)
            if scodes[0] != (1 if stop_at is not None else 0):
                faults.append("the summary ended with %d" % scodes[0])
            for when, display in frames:
                faults += ["at %.1f s: %s" % (when, f) for f in frame_faults(display, columns)]
            faults += frame_faults(final, columns)
            text = "\n".join(l.rstrip() for l in final)
            if stop_at is None:
                faults += sequence_faults(frames)
                faults += final_faults(text, columns, fixture)
                faults += quote_faults(text, "demo: PASS")
            else:
                for want in ("zelupdm demo   stopped by Ctrl+C at 20.0 s", "== summary: stopped by Ctrl+C at 20.0 s",
                             "demo: STOPPED at 20.0 s by Ctrl+C, before it could show all it sets out to",
                             "unfinished"):
                    if want not in text:
                        faults.append("no %r on the final screen" % want)
                if not re.search(r"^\s+CLIENT\s+RATE\s+BUDGET", text, re.M):
                    faults.append("the table is out of sight above the summary")
                faults += quote_faults(text, "demo: STOPPED")
            faults += ["report.html: " + f for f in report_faults(run, stop_at is not None)]
            failed = report(label, faults, text) or failed
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failed


def record(fixture):
    """A real run at 80x24, kept as the fixture."""
    env = dict(os.environ, TERM="xterm")
    codes, outs = run_ptys([["bash", os.path.join(ROOT, "scripts", "demo.sh")]], [(80, 24)], env, cwd=ROOT)
    if codes[0] != 0:
        print("the demo ended with %d" % codes[0])
        return 1
    os.makedirs(fixture, exist_ok=True)
    with open(os.path.join(fixture, "screen.out"), "wb") as f:
        f.write(b"".join(c for _, c in outs[0]))
    with open(os.path.join(fixture, "screen.timing"), "w", encoding="ascii") as f:
        f.write("".join("%.3f %d\n" % (t, len(c)) for t, c in outs[0]))
    for name in RUN_FILES:
        shutil.copy(os.path.join(ROOT, "build", "demo-run", name), fixture)
    return 0


def demo_lines(path, start):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return {fields(l).get("client", fields(l).get("name")): fields(l)
                    for l in f.read().splitlines() if l.startswith(start)}
    except OSError:
        return {}


def stop_faults(run, code, text):
    """A real run stopped by Ctrl+C: it ends as a stop does, and the manager
    heard each application's last total before it ended."""
    faults = []
    if code != 130:
        faults.append("the demo ended with %s, not 130" % code)
    for want in ("== summary: stopped by Ctrl+C at ", "unfinished"):
        if want not in text:
            faults.append("no %r on the final screen" % want)
    faults += quote_faults(text, "demo: STOPPED")
    for bad in ("the manager counted", "manager ended first"):
        if bad in text:
            faults.append("the final screen says %r" % bad)
    manager = demo_lines(os.path.join(run, "manager.out"), "MANAGER client=")
    for app in ("appA", "appB"):
        mine = demo_lines(os.path.join(run, app + ".out"), "DEMO name=")
        own = [f for f in mine.values() if "bytes" in f]
        heard = manager.get(app)
        if not own:
            faults.append("%s printed no DEMO bytes= line" % app)
        elif not heard:
            faults.append("the manager printed no MANAGER line for %s" % app)
        elif heard.get("bytes") != own[0]["bytes"] or heard.get("state") != "stopped":
            faults.append("the manager counted %s bytes of %s (state %s), which counted %s itself" % (
                heard.get("bytes"), app, heard.get("state"), own[0]["bytes"]))
    return faults


def command_line_faults(run):
    """The demo program's own command line: the usage on standard output
    with 0 when asked for, on standard error with 2 when it is wrong."""
    faults = []
    env = dict(os.environ)
    own = "WINEPREFIX" not in env
    if own:
        # By hand: the demo's prefix, with a wineserver and services that
        # hold none of the pipes read here.
        env.update(WINEPREFIX=os.path.join(os.path.dirname(run), "demo-wineprefix"), WINEARCH="win32",
                   WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for command in (["wineserver", "-p"], ["wine", "cmd", "/c", "exit"]):
            subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    cases = ((["--help"], 0), (["-h"], 0), (["--name", "x", "--help"], 0),
             (["--bogus"], 2), (["--downloads", "9"], 2), (["--name"], 2))
    for args, want in cases:
        done = subprocess.run(["wine", "zelupdm-demo.exe"] + args, cwd=run, env=env, capture_output=True, text=True,
                              errors="replace", timeout=120)
        shown, other = (done.stdout, done.stderr) if want == 0 else (done.stderr, done.stdout)
        said = "%s: %d, stdout %r, stderr %r" % (" ".join(args), done.returncode, done.stdout[:80], done.stderr[:80])
        if done.returncode != want or not shown.startswith("usage: zelupdm-demo") or "usage:" in other:
            faults.append("want %d with the usage on %s only; got %s" % (
                want, "standard output" if want == 0 else "standard error", said))
    if own:
        subprocess.run(["wineserver", "-k"], env=env)
    return faults


def stop_run(build):
    """scripts/demo.sh for real, stopped by a Ctrl+C typed at its terminal
    while every download runs: the applications stop first, and the
    manager's last word on each is that application's own total."""
    run = os.path.join(build, "demo-run")
    shutil.rmtree(run, ignore_errors=True)
    # Its own prefix and display, as anyone's run: not the tests'.
    env = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "DISPLAY")}
    env.update(TERM="xterm", BUILD_DIR=build)
    master, slave = open_pty(80, 24)
    proc = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "demo.sh")], stdin=slave, stdout=slave,
                            stderr=slave, env=env, cwd=ROOT, close_fds=True, start_new_session=True)
    os.close(slave)
    out, typed, samples = [], None, {}
    # The build, the prefix's first making and the run, on a loaded machine.
    began = time.monotonic()
    bound = 600.0
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        chunk = b""
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            out.append(chunk)
        if typed is None:
            samples = {}
            try:
                with open(os.path.join(run, "manager.jsonl"), encoding="utf-8") as f:
                    for line in f.read().splitlines()[:-1]:
                        o = json.loads(line)
                        if o.get("type") == "sample" and o.get("row") == "client" and o.get("total_bytes"):
                            samples[o["client"]] = samples.get(o["client"], 0) + 1
            except (OSError, ValueError):
                pass
            # Twice each: the downloads run, and a Ctrl+C comes between two
            # reports, after bytes that only the stop's total can carry.
            if all(samples.get(app, 0) >= 2 for app in ("appA", "appB")):
                os.write(master, b"\x03")
                typed = time.monotonic()
                bound = 120.0
        if time.monotonic() - (typed or began) > bound:
            proc.kill()
            return report("a real run stopped by Ctrl+C", [
                "waited %.0f s for %s; the manager had sampled %s" % (
                    bound, "the demo to end after Ctrl+C" if typed else "two samples of appA and appB", samples)])
    os.close(master)
    code = proc.wait()
    screen = pyte.Screen(80 + SPARE, 24)
    pyte.ByteStream(screen).feed(b"".join(out))
    text = "\n".join(l.rstrip() for l in screen.display)
    if typed is None:
        return report("a real run stopped by Ctrl+C", ["the demo ended with %d before a Ctrl+C" % code], text)
    failed = report("a real run stopped by Ctrl+C", stop_faults(run, code, text), text)
    return report("the demo program's command line", command_line_faults(run)) or failed


def check_report_order_and_names():
    """A stop heard by the manager in the same millisecond as the application
    says it stops: the stop first. A client's name in an event, with the
    characters HTML gives a meaning to, shown as text."""
    work = tempfile.mkdtemp(prefix="demo-report-")
    try:
        name = '<b>x&"y"</b>'
        start = int(time.time() * 1000)
        lines = [{"type": "start", "seconds": 0, "unix_ms": start},
                 {"type": "event", "seconds": 1.0, "text": name + " joined"},
                 {"type": "event", "seconds": 2.0, "text": "appA stopped, 512 bytes in all"}]
        with open(os.path.join(work, "manager.jsonl"), "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(o) + "\n" for o in lines))
        with open(os.path.join(work, "appA.out"), "w", encoding="utf-8") as f:
            f.write("[appA   2.000s] stopped by Ctrl+C\n")
        with open(os.path.join(work, ".stopped"), "w", encoding="utf-8") as f:
            f.write("%d Ctrl+C\n" % (start + 2000))
        subprocess.run([sys.executable, VIEW, "summary", work], stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "report.html"), encoding="utf-8") as f:
            page = f.read()
        faults = []
        said, heard = page.find("stopped by Ctrl+C</td>"), page.find("appA stopped, 512 bytes")
        if said < 0 or heard < 0 or heard < said:
            faults.append("the manager's word on the stop is listed before the stop")
        if name in page:
            faults.append("a name is written into the page unescaped")
        elif "&lt;b&gt;x&amp;&quot;y&quot;&lt;/b&gt; joined" not in page:
            faults.append("the event with the name is missing")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report("report of a stop, with a name HTML reads", faults)


def main(argv):
    if len(argv) == 3 and argv[1] == "replay":
        failed = check_report_order_and_names()
        failed = check_recording(argv[2]) or failed
        failed = replay(argv[2]) or failed
        failed = replay(argv[2], stop_at=20.0) or failed
        return 1 if failed else 0
    if len(argv) == 3 and argv[1] == "record":
        return record(argv[2])
    if len(argv) == 3 and argv[1] == "stop":
        return 1 if stop_run(os.path.abspath(argv[2])) else 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
