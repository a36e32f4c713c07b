#!/usr/bin/python3
"""The manager's picture read back against the CSV of the same run.

  picture_check.py BIN_DIR

Run from the test environment (WINEPREFIX, DISPLAY). BIN_DIR holds
kovMngr.EXE, the library, the simulated DLLs, picture_fixture.exe and
tools_manager_tests.exe (its --crowd mode plays clients of its own, its
--victim mode is a client through the library).

Each drawn series of the SVG carries its steps (data-steps="from:to:value
..."). For a run, the check
- reads every drawn path back: its points are its steps under its panel's
  scale, each stack band on the bands below it;
- works out from the CSV alone what each client's panel draws (a sample
  over the interval since the client's sample before or its join, where the
  line was up and at the rate its bytes make there; a gap left out; the
  stretch to a stop from the stop's total) and compares, step by step;
- works out the line's steps from the same rows (a step ends wherever a
  client's level may change, and where the line goes down or up) and holds
  the line rows of the CSV to them: the same boundaries, each row's use the
  sum of the clients' levels over it; the stack's bands are those levels,
  their total the row's use, no band above it; the capacity from 0 s on,
  at each row's end that row's;
- takes each client's colour from its name (FNV-1a into the palette; a
  later client of the run on a taken slot the next free one) in its panel,
  its band and the key;
- finds no note over a marker of its panel.

It runs on the fixture that picture_fixture.exe makes, and on a real run:
the manager at 8000 B/s with its line down for 3 s, three clients of one
process out of phase (one over its budget) and one through the library
that is cut; the run ends when the check has seen what it needs in the CSV.
"""
import csv
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
PALETTE = 128
LIGHT = (42, 58, 32)
GAP_FACTOR = 2
LATE_MS = 30000
NOTE_CHAR = 6.5  # the width of a letter of the 11 px notes, at most
BOUND = 240  # seconds for the real run to show what the check needs, on a loaded machine


def ms(text):
    whole, _, frac = text.partition(".")
    return int(whole) * 1000 + int((frac + "000")[:3])


def steps_of(text):
    out = []
    for entry in text.split():
        a, b, v = entry.split(":")
        out.append((ms(a), ms(b), int(v)))
    return out


def fnv(name):
    h = 2166136261
    for byte in name.encode():
        h ^= byte
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def colours(names):
    taken, out = set(), []
    for name in names:
        slot = fnv(name) % PALETTE
        while slot in taken:
            slot = (slot + 1) % PALETTE
        taken.add(slot)
        out.append("hsl(%d,70%%,%d%%)" % (int(slot * 137.508 + 210) % 360, LIGHT[slot % 3]))
    return out


class Run:
    """The CSV of a run, as the picture should draw it."""

    def __init__(self, path):
        with open(path, newline="") as f:
            self.rows = list(csv.DictReader(f))
        self.spans = []
        for r in self.rows:
            if r["row"] == "line" and r["event"] == "line-down":
                self.spans.append([ms(r["seconds"]), None])
            elif r["row"] == "line" and r["event"] == "line-up" and self.spans and self.spans[-1][1] is None:
                self.spans[-1][1] = ms(r["seconds"])
        self.names = {}
        for r in self.rows:
            if r["row"] == "client":
                self.names.setdefault(int(r["client_id"]) - 1, r["client"])
        self.levels, self.budgets, self.edges = {}, {}, set()
        for series in sorted(self.names):
            self.levels[series], self.budgets[series] = self.client(series)
        for a, b in self.spans:
            self.edges.add(a)
            if b is not None:
                self.edges.add(b)
        self.line = [(None, ms(r["seconds"]), int(r["rate_Bps"]), int(r["capacity_Bps"]))
                     for r in self.rows if r["row"] == "line" and r["event"] == "sample"]

    def up_pieces(self, a, b):
        pieces, at = [], a
        for down, up in self.spans:
            up = b if up is None else up
            if up <= at or down >= b:
                continue
            if down > at:
                pieces.append((at, down))
            at = up
        if b > at:
            pieces.append((at, b))
        return pieces

    def up_rate(self, a, b, rate):
        up = sum(q - p for p, q in self.up_pieces(a, b))
        return rate if not up or up >= b - a else rate * (b - a) // up

    def client(self, series):
        levels, budgets = [], []
        last, shortest, joined = None, 0, None
        for r in self.rows:
            if r["row"] != "client" or int(r["client_id"]) - 1 != series:
                continue
            t = ms(r["seconds"])
            if r["event"] == "joined":
                joined = t
            elif r["event"] == "sample":
                a = last["t"] if last else (joined if joined is not None else t)
                span = t - a
                gap = span > LATE_MS or (shortest and span > GAP_FACTOR * shortest)
                if span and (not shortest or span < shortest):
                    shortest = span
                rate, budget = int(r["rate_Bps"]), int(r["budget_Bps"])
                self.edges.update((a, t))
                if not gap:
                    levels += [(p, q, self.up_rate(a, t, rate)) for p, q in self.up_pieces(a, t)]
                    budgets.append((a, t, budget))
                last = {"t": t, "total": int(r["total_bytes"]), "budget": budget}
            elif r["event"] == "stopped" and last and t > last["t"]:
                total = int(r["total_bytes"])
                rate = (total - last["total"]) * 1000 // (t - last["t"]) if total > last["total"] else 0
                self.edges.add(t)
                levels += [(p, q, self.up_rate(last["t"], t, rate)) for p, q in self.up_pieces(last["t"], t)]
                budgets.append((last["t"], t, last["budget"]))
                last = None
        return levels, budgets

    def level(self, series, a, b):
        for p, q, v in self.levels[series]:
            if p <= a and b <= q:
                return v
        return 0

    def down(self, a, b):
        return any(d <= a and (u is None or u >= b) for d, u in self.spans)


def parse_panel(g):
    return {k: float(g.get("data-" + k)) for k in ("top", "bottom", "ymax", "left", "right", "seconds")}


def xy(panel, t, v):
    x = panel["left"] + t / 1000.0 / panel["seconds"] * (panel["right"] - panel["left"])
    y = panel["bottom"] - v / panel["ymax"] * (panel["bottom"] - panel["top"])
    return x, y


def near(a, b, eps=0.11):
    return abs(a - b) <= eps


def boxes_of(panel_g):
    """Each marker's box, from its drawn shape, and the client it marks."""
    out = []
    for e in panel_g.iter():
        cls = e.get("class", "")
        if e.tag == NS + "path" and cls in ("cancel", "joined"):
            nums = [float(n) for n in e.get("d").replace("M", " ").replace("L", " ").replace("l", " ")
                    .replace("v", " ").replace("h", " ").replace("z", " ").split()]
            if cls == "cancel":
                x, bottom, top = nums[0], nums[1], nums[5] - 10
                out.append((x - 6, top, x + 6, bottom))
            else:
                x, y = nums[0], nums[1]
                out.append((x, y - 5, x + 6, y + 5))
        elif e.tag == NS + "circle" and cls in ("ended", "slow"):
            cx, cy, r = float(e.get("cx")), float(e.get("cy")), float(e.get("r"))
            out.append((cx - r, cy - r, cx + r, cy + r))
    return out


def check(svg_path, csv_path, label, faults):
    def fault(text):
        faults.append("%s: %s" % (label, text))

    run = Run(csv_path)
    root = ET.parse(svg_path).getroot()
    panels = {}
    for g in root.iter(NS + "g"):
        if g.get("class") == "panel":
            if any(g.get("data-" + k) is None for k in ("top", "bottom", "ymax", "left", "right", "seconds")):
                fault("panel %s carries no scale to read it back by" % g.get("data-client"))
                return run
            panels[g.get("data-client")] = (parse_panel(g), g)
    series = {}
    for key, (panel, g) in panels.items():
        for s in g.iter(NS + "g"):
            if s.get("class") == "series":
                series[(s.get("data-series"), s.get("data-client"))] = (panel, s, steps_of(s.get("data-steps", "")))
    line_panel = panels.get(None)
    if not line_panel:
        return fault("no line panel")

    # (a) What is drawn is the data, under the panel's scale.
    for (kind, client), (panel, g, data) in series.items():
        if kind == "stack":
            continue
        points = []
        for p in g.iter(NS + "polyline"):
            points += [tuple(float(n) for n in xy_.split(",")) for xy_ in p.get("points").split()]
        want = []
        for a, b, v in data:
            want += [xy(panel, a, v), xy(panel, b, v)]
        if len(points) != len(want) or any(not near(p[0], w[0]) or not near(p[1], w[1]) for p, w in zip(points, want)):
            fault("the %s of client %s is not drawn as its data says: %d points drawn, %d in the data; first apart: %s" % (
                kind, client, len(points), len(want),
                next(((p, w) for p, w in zip(points, want) if not near(p[0], w[0]) or not near(p[1], w[1])), None)))
    stacks = {int(c): data for (kind, c), (_, _, data) in series.items() if kind == "stack"}

    def stack_at(s, a, b):
        for p, q, v in stacks.get(s, []):
            if p <= a and b <= q:
                return v
        return 0

    panel = line_panel[0]
    for (kind, client), (_, g, data) in series.items():
        if kind != "stack":
            continue
        s = int(client)
        rects = list(g.iter(NS + "rect"))
        if len(rects) != len(data):
            fault("band %d: %d boxes for %d steps" % (s, len(rects), len(data)))
            continue
        for rect, (a, b, v) in zip(rects, data):
            below = sum(stack_at(k, a, b) for k in range(s))
            x1, y1 = xy(panel, a, below + v)
            x2, y2 = xy(panel, b, below)
            got = [float(rect.get(k)) for k in ("x", "y", "width", "height")]
            if not (near(got[0], x1) and near(got[1], y1) and near(got[0] + got[2], x2, 0.2) and
                    near(got[1] + got[3], y2, 0.2)):
                fault("band %d over %.3f-%.3f s at %d on %d B/s is drawn at %s" % (s, a / 1e3, b / 1e3, v, below, got))
                break

    # (b) The data against the CSV of the run.
    for s in sorted(run.names):
        key = str(s)
        for kind, want in (("rate", run.levels[s]), ("budget", run.budgets[s])):
            got = series.get((kind, key), (None, None, []))[2]
            if got != want:
                first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
                fault("client %d's %s: %d steps drawn, %d from the CSV; at step %d drawn %s, CSV %s" % (
                    s + 1, kind, len(got), len(want), first, got[first:first + 2], want[first:first + 2]))
    edges = sorted(run.edges)
    line = run.line
    steps = list(zip(edges, edges[1:]))
    got_steps = []
    prev = None
    for _, to, rate, capacity in sorted(line, key=lambda l: l[1]):
        if prev is not None:
            got_steps.append((prev, to))
        prev = to
    in_order = sorted(line, key=lambda l: l[1])
    if bool(line) != bool(steps) or (steps and (in_order[0][1] != steps[0][1] or got_steps != steps[1:])):
        first = next((i for i, (g, w) in enumerate(zip(got_steps, steps[1:])) if g != w), None)
        fault("the line rows do not step where the clients' levels change: %d rows, %d steps from the clients' "
              "rows; first apart at %s: rows %s, steps %s" % (
                  len(line), len(steps), first, got_steps[first:first + 2] if first is not None else got_steps[-2:],
                  steps[1:][first:first + 2] if first is not None else steps[-2:]))
    else:
        use = {(a, b): v for a, b, v in series.get(("use", None), (None, None, []))[2]}
        capacity_data = series.get(("capacity", None), (None, None, []))[2]
        if not capacity_data or capacity_data[0][0] != 0:
            fault("the capacity does not start at 0 s: %s" % capacity_data[:1])
        for (a, b), (_, to, rate, capacity) in zip(steps, in_order):
            clients = 0 if run.down(a, b) else sum(run.level(s, a, b) for s in run.names)
            bands = sum(stack_at(s, a, b) for s in run.names)
            if rate != clients:
                fault("the line row at %.3f s says %d B/s, its clients' levels over %.3f-%.3f s sum to %d" % (
                    to / 1e3, rate, a / 1e3, b / 1e3, clients))
                break
            if bands != rate:
                fault("the stack over %.3f-%.3f s is %d B/s high, the line row says %d" % (a / 1e3, b / 1e3, bands, rate))
                break
            for s in run.names:
                if stack_at(s, a, b) != (0 if run.down(a, b) else run.level(s, a, b)):
                    fault("client %d's band over %.3f-%.3f s is %d, its panel draws %d" % (
                        s + 1, a / 1e3, b / 1e3, stack_at(s, a, b), run.level(s, a, b)))
                    break
            if not run.down(a, b) and use.get((a, b)) != rate:
                fault("the use over %.3f-%.3f s is drawn at %s, the line row says %d" % (a / 1e3, b / 1e3, use.get((a, b)), rate))
                break
            drawn = next((v for p, q, v in capacity_data if p <= b <= q), None)
            if drawn != capacity:
                fault("the capacity at %.3f s is drawn at %s, the line row says %d" % (b / 1e3, drawn, capacity))
                break
    starts, ends = {a for a, _ in steps}, {b for _, b in steps}
    for s, data in stacks.items():
        for a, b, v in data:
            if a not in starts or b not in ends:
                fault("client %d's band over %.3f-%.3f s is not on the line rows' steps" % (s + 1, a / 1e3, b / 1e3))
                break

    # Colours by name.
    names = [run.names[s] for s in sorted(run.names)]
    want = colours(names)
    keys = {e.get("data-client"): e.get("fill") for e in root.iter(NS + "rect") if e.get("class") == "stack key"}
    for s, name in enumerate(names):
        rate = series.get(("rate", str(s)), (None, None, None))[1]
        line_ = next(rate.iter(NS + "polyline"), None) if rate is not None else None
        band = next(iter(series[("stack", str(s))][1].iter(NS + "rect")), None) if ("stack", str(s)) in series else None
        got = {"rate": line_.get("style", "")[len("stroke:"):] if line_ is not None else None,
               "band": band.get("fill") if band is not None else None, "key": keys.get(str(s))}
        for where, colour in got.items():
            if colour is not None and colour != want[s]:
                fault("%s (client %d): its %s is %s, its name's colour is %s" % (name, s + 1, where, colour, want[s]))
        if got["key"] is None:
            fault("%s (client %d) is not in the key" % (name, s + 1))
    if len(set(want)) != len(want):
        fault("two clients of one colour")

    # No note over a marker.
    notes = 0
    for key, (panel_, g) in panels.items():
        marks = boxes_of(g)
        for t in g.iter(NS + "text"):
            if "label" not in t.get("class", "").split():
                continue
            notes += 1
            x, y = float(t.get("x")), float(t.get("y"))
            box = (x, y - 10, x + NOTE_CHAR * len(t.text), y + 2)
            if box[0] < panel_["left"] or box[2] > panel_["right"]:
                fault("the note %r of client %s runs out of its panel: %s" % (t.text, key, box))
            for m in marks:
                if box[0] < m[2] and m[0] < box[2] and box[1] < m[3] and m[1] < box[3]:
                    fault("the note %r of client %s at %s covers a marker at %s" % (t.text, key, box, m))
    left = sum(r["event"] in ("stopped", "vanished") for r in run.rows)
    if notes != left:
        fault("%d notes for %d stops" % (notes, left))
    return run


def fixture_case(bin_dir):
    faults = []
    out = os.path.join(bin_dir, "picture-fixture")
    os.makedirs(out, exist_ok=True)
    for name in ("fixture.csv", "fixture.svg", "fixture.jsonl"):
        if os.path.exists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    done = subprocess.run(["wine", "picture_fixture.exe", "picture-fixture"], cwd=bin_dir, capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0:
        return ["fixture: picture_fixture.exe ended with %d: %s" % (done.returncode, done.stderr[-2000:])]
    run = check(os.path.join(out, "fixture.svg"), os.path.join(out, "fixture.csv"), "fixture", faults)
    # What the fixture is for: it must hold the cases it names.
    names = [run.names[s] for s in sorted(run.names)]
    if len({fnv(n) % PALETTE for n in names}) == len(names):
        faults.append("fixture: no two names share a colour slot")
    return faults


def real_case(bin_dir):
    faults = []
    for name in ("real.csv", "real.svg", "real.jsonl"):
        if os.path.exists(os.path.join(bin_dir, name)):
            os.remove(os.path.join(bin_dir, name))
    env = dict(os.environ, KOVSIM_LINE="57600:8,0:3,57600")
    manager = subprocess.Popen(["wine", "kovMngr.EXE", "--capacity", "8000", "--expect", "4", "--exit-after", "400",
                                "--clients-per-process", "3", "--plain", "--csv", "real.csv", "--timeline",
                                "real.svg", "--json", "real.jsonl"], cwd=bin_dir, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    crowd = victim = None
    seen = {}
    try:
        end = time.monotonic() + BOUND
        while time.monotonic() < end and not os.path.exists(os.path.join(bin_dir, "real.csv")):
            time.sleep(0.2)
        crowd = subprocess.Popen(["wine", "tools_manager_tests.exe", "--crowd", "3", "300"], cwd=bin_dir, env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        victim = subprocess.Popen(["wine", "tools_manager_tests.exe", "--victim"], cwd=bin_dir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # What the check needs: the line back, and after it two samples of
        # each of the four clients; a cut of the client through the library.
        def enough():
            try:
                with open(os.path.join(bin_dir, "real.csv"), newline="") as f:
                    rows = list(csv.DictReader(f))
            except OSError:
                return False
            up = [ms(r["seconds"]) for r in rows if r["event"] == "line-up"]
            after = {}
            for r in rows:
                if r["row"] == "client" and r["event"] == "sample" and up and ms(r["seconds"]) > up[0]:
                    after[r["client"]] = after.get(r["client"], 0) + 1
            seen.update(up=bool(up), after=after, cut=any(r["event"] == "cancel" and r["client"] == "victim"
                                                          for r in rows))
            return seen["up"] and seen["cut"] and len(after) == 4 and min(after.values()) >= 2

        while time.monotonic() < end and not enough() and manager.poll() is None:
            time.sleep(0.5)
        if not enough():
            faults.append("real run: waited %d s for the line back, a cut of the victim and two samples of each of "
                          "4 clients after it; saw %s" % (BOUND, seen))
    finally:
        if crowd:
            crowd.stdin.close()  # the crowd's word to stop
        if victim and victim.poll() is None:
            victim.kill()
        for p in (crowd, victim):
            if p:
                try:
                    p.wait(60)
                except subprocess.TimeoutExpired:
                    p.kill()
        try:
            out = manager.communicate(timeout=120)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            manager.kill()
            out = manager.communicate()[0].decode(errors="replace")
            faults.append("real run: the manager did not end within 120 s of its clients leaving")
    if manager.returncode != 0:
        faults.append("real run: the manager ended with %s:\n%s" % (manager.returncode, out[-2000:]))
    if faults:
        return faults
    check(os.path.join(bin_dir, "real.svg"), os.path.join(bin_dir, "real.csv"), "real run", faults)
    return faults


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    failed = False
    for name, case in (("fixture", fixture_case), ("real run", real_case)):
        faults = case(argv[1])
        for f in faults:
            print(f)
        if not faults:
            print("%s: right" % name)
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
