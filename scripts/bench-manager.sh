#!/usr/bin/env bash
# The reference manager at scale: 1, 10 and 50 client processes (the library
# on the simulated update library, a sample interval of 1 s), and 50 with 5
# of them frozen (SIGSTOP on their Wine processes). Per case: the rounds
# (each service pass's queries, from the queue to the last of their
# reports), how many reports come before the client's next query, the
# period between a client's queries, and the manager's CPU. Figures come
# from the manager's log; no test registers this.
#   bash scripts/bench-manager.sh            each case 25 s
#   BENCH_SECONDS=10 bash scripts/bench-manager.sh
#   BENCH_CASES="50:0 50:5" bash scripts/bench-manager.sh   (clients:frozen)
# Then the picture case: 128 clients' series with the picture at its sample
# cap, the manager's answer latency to a probe while it rewrites the
# picture every 10 s, against the same run without a picture.
#   BENCH_PICTURE="timeline none" (the default; "" skips it)
# Honours BUILD_DIR (default build-bench/, its own Wine prefix).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
SECONDS_PER_CASE="${BENCH_SECONDS:-25}"
WARMUP=5

bash scripts/bootstrap.sh || exit 1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$BUILD_DIR" --target mgrclient kovMngr tools_manager_bin || exit 1

source scripts/wine-env.sh
trap wine_env_stop EXIT
trap 'exit 130' INT TERM
wine_env_prepare || exit 1
wine_env_start || exit 1

BIN="$BUILD_DIR/tools/tests/bin"
OUT="$BUILD_DIR/bench-manager"
mkdir -p "$OUT"
cd "$BIN" || exit 1
TICK=$(getconf CLK_TCK)
echo "machine: $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(wine --version)"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

run_case() { # clients frozen
    local clients=$1 frozen=$2 tag="c$1-f$2" life=$((SECONDS_PER_CASE + 15))
    local log="$OUT/$tag.log"
    rm -f "$log" # the waits below read it
    wine kovMngr.EXE --plain --log "$log" --log-limit 0 --expect "$clients" --exit-after $((life + 30)) \
        >"$OUT/$tag.out" 2>&1 &
    local mgr=$! started=()
    for _ in $(seq 100); do grep -q "kovMngr started" "$log" 2>/dev/null && break; sleep 0.1; done
    local i
    for i in $(seq -w 1 "$clients"); do
        wine mgrclient.exe "b$i" "$life" >/dev/null 2>&1 &
        started+=($!)
    done
    # Every client in, then the warm-up.
    for _ in $(seq 600); do
        [ "$(grep -c 'joined: threshold' "$log" 2>/dev/null)" -ge "$clients" ] && break
        sleep 0.1
    done
    local pids=()
    if [ "$frozen" -gt 0 ]; then
        for i in $(seq -w $((clients - frozen + 1)) "$clients"); do
            pids+=($(pgrep -f "mgrclient.exe b$i( |\$)"))
        done
        kill -STOP "${pids[@]}"
        echo "bench: froze b$((clients - frozen + 1))..b$clients (processes ${pids[*]}) at $(date +%T.%3N)" >&2
    fi
    sleep "$WARMUP"
    local from; from=$(date '+%F %T.%3N')
    local c0; c0=$(cpu_ticks "$mgr")
    sleep "$((SECONDS_PER_CASE - WARMUP))"
    local c1; c1=$(cpu_ticks "$mgr")
    local to; to=$(date '+%F %T.%3N')
    [ "${#pids[@]}" -gt 0 ] && kill -CONT "${pids[@]}"
    wait "$mgr" "${started[@]}"
    python3 - "$log" "$from" "$to" "$clients" "$frozen" "$(( (c1 - c0) ))" "$TICK" "$((SECONDS_PER_CASE - WARMUP))" <<'PY'
import datetime, re, sys, statistics as st
log, t_from, t_to, clients, frozen, ticks, hz, span = sys.argv[1:]
clients, frozen, ticks, hz, span = int(clients), int(frozen), int(ticks), int(hz), int(span)
# The log's lines begin with the local date and time, as date(1) gives them here.
def ms(t):
    return datetime.datetime.strptime(t, '%Y-%m-%d %H:%M:%S.%f').timestamp() * 1000
lo, hi = ms(t_from), ms(t_to)
names, queries, reports = {}, [], {}
for line in open(log, errors='replace'):
    m = re.match(r'(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d) (.*)', line)
    if not m: continue
    t, rest = ms(m.group(1)), m.group(2)
    if (g := re.match(r'in  MSG_CLIENT_NAME client=(\S+) window=(0x[0-9a-f]+)', rest)):
        names[g.group(2)] = g.group(1)
    elif (g := re.match(r'out MSG_BYTES_QUERY to (0x[0-9a-f]+)$', rest)):
        queries.append((t, g.group(1)))
    elif (g := re.match(r'in  MSG_BYTES_REPORT client=(\S+) total=', rest)):
        reports.setdefault(g.group(1), []).append(t)
frozen_names = {'b%0*d' % (len(str(clients)), i) for i in range(clients - frozen + 1, clients + 1)}
by_window, pass_of, last, n = {}, {}, None, 0
for t, w in queries:
    by_window.setdefault(w, []).append(t)
    # One service pass queues its queries within a few ms; passes are 200 ms apart.
    if last is None or t - last > 50: n += 1
    pass_of[t] = n
    last = t
lat, answered, asked, periods, rounds, to_frozen = [], 0, 0, [], {}, 0
for w, ts in by_window.items():
    name = names.get(w, '?')
    if name in frozen_names:
        to_frozen += sum(lo <= t <= hi for t in ts)
        continue
    rs = reports.get(name, [])
    for k, t in enumerate(ts):
        if not (lo <= t <= hi): continue
        nxt = ts[k + 1] if k + 1 < len(ts) else float('inf')
        if k + 1 < len(ts): periods.append(nxt - t)
        asked += 1
        r = next((x for x in rs if t <= x < nxt), None)
        rounds.setdefault(pass_of[t], []).append(None if r is None else r - t)
        if r is not None: answered += 1; lat.append(r - t)
def q(v, p): return sorted(v)[min(len(v) - 1, int(p * len(v)))] if v else float('nan')
rt = [max(x for x in v if x is not None) for v in rounds.values() if any(x is not None for x in v)]
size = [len(v) for v in rounds.values()]
print(f"| {clients} | {frozen} | {len(rounds)} | {st.mean(size) if size else 0:.1f} | "
      f"{q(rt, .5):.0f} / {q(rt, .9):.0f} / {max(rt) if rt else float('nan'):.0f} ms | "
      f"{q(lat, .5):.0f} / {q(lat, .9):.0f} / {max(lat) if lat else float('nan'):.0f} ms | "
      f"{100.0 * answered / asked if asked else 0:.1f}% of {asked} | "
      f"{q(periods, .5):.0f} / {max(periods) if periods else float('nan'):.0f} ms | "
      f"{100.0 * ticks / hz / span:.1f}% | {to_frozen} |")
PY
}

echo "| clients | frozen | rounds | queries per round | round, median / p90 / max | query to report, median / p90 / max | reports before the next query | period between a client's queries, median / max | manager CPU | queries to frozen clients |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for c in ${BENCH_CASES:-1:0 10:0 50:0 50:5}; do
    run_case "${c%%:*}" "${c##*:}"
done

# The picture's case: 128 series, 64 at a time (the table's rows) and the
# second 64 from halfway, reach the picture's 20000 samples in about 310 s
# (a sample each a second, and the line's); the probe measures 30 s past
# that, three rewrites of the picture.
picture_case() { # timeline|none
    local tag="picture-$1" warm=${BENCH_PICTURE_WARMUP:-330} span=${BENCH_PICTURE_SECONDS:-30}
    local args=(--plain --log "$OUT/$tag.log" --log-limit 10000000 --capacity 10000000 --clients-per-process 64
        --exit-after $((warm + span + 15)))
    [ "$1" = timeline ] && args+=(--timeline "$OUT/$tag.svg")
    wine kovMngr.EXE "${args[@]}" >"$OUT/$tag.out" 2>&1 &
    local mgr=$!
    for _ in $(seq 100); do grep -q "kovMngr started" "$OUT/$tag.log" 2>/dev/null && break; sleep 0.1; done
    local figures; figures=$(wine mgrclient.exe --probe 128 "$warm" "$span" 2>/dev/null | tr -d '\r')
    wait "$mgr"
    local size=0; [ -f "$OUT/$tag.svg" ] && size=$(stat -c %s "$OUT/$tag.svg")
    grep -q "CSV only" "$OUT/$tag.svg" 2>/dev/null || [ "$1" = none ] || echo "bench: the picture never reached its cap" >&2
    echo "$figures" | awk -v what="$1" -v size="$size" '/^probes/ {
        printf "| %s | %s | %s | %s / %s / %s ms |\n", what, (what == "none" ? "-" : sprintf("%.1f MB", size / 1e6)), $2, $4, $6, $8 }'
}

if [ -n "${BENCH_PICTURE-timeline none}" ]; then
    echo
    echo "| picture | SVG at the end | probes | answer latency, median / p99 / worst |"
    echo "|---|---|---|---|"
    for p in ${BENCH_PICTURE-timeline none}; do
        picture_case "$p"
    done
fi
