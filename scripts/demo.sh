#!/usr/bin/env bash
# The demo: the reference manager and two demo applications under Wine, on
# the simulated update and line-rate libraries, for a bounded time.
#   bash scripts/demo.sh            (DEMO_SECONDS=50 bounds the run)
# Installs what is missing, builds the library, installs the SDK into
# build/sdk, builds the demo application against that SDK, runs, and exits 0
# only if the summary shows two clients with bytes, a download cancelled by
# the manager (-5) and a line-change notification. The manager leaves a CSV
# and JSON lines of its samples and an SVG picture of the run in the run
# folder, and the summary an HTML report beside them.
set -uo pipefail
CALLER_PWD=$PWD
cd "$(dirname "$0")/.."
ROOT=$PWD
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# A prefix of its own: the manager's window title is global within a prefix,
# and the test suites run a recording manager under the same title.
export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/demo-wineprefix}"
LIMIT="${DEMO_SECONDS:-50}"
SDK="$BUILD_DIR/sdk"
APP_BUILD="$BUILD_DIR/demo-app"
RUN="$BUILD_DIR/demo-run"

# Bold headings on a terminal only, so that a log stays plain text.
if [ -t 2 ]; then say() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }; else say() { printf '== %s\n' "$*" >&2; }; fi

bash scripts/bootstrap.sh || exit 1

say "building the library, the reference manager and the simulated DLLs"
if [ "$BUILD_DIR" = "$ROOT/build" ]; then
    cmake --preset mingw32 >/dev/null || exit 1
else
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$BUILD_DIR" --target zelupdm_sdk || exit 1

say "installing the SDK into ${SDK#"$ROOT"/}, building the demo application against it"
rm -rf "$SDK" "$RUN"
cmake --install "$BUILD_DIR" --prefix "$SDK" >/dev/null || exit 1
cmake -S "$ROOT/tools/demo" -B "$APP_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -Dzelupdm_DIR="$SDK/lib/cmake/zelupdm" >/dev/null || exit 1
cmake --build "$APP_BUILD" >/dev/null || exit 1

# Everything the applications load, in one folder: the installed library,
# the simulated outside DLLs and the manager.
mkdir -p "$RUN"
cp "$SDK/bin/zelupdm.dll" "$SDK/bin/kovMngr.EXE" "$SDK/bin/sim/zelupd.dll" "$SDK/bin/sim/kovRate.dll" \
    "$APP_BUILD/zelupdm-demo.exe" "$RUN/" || exit 1

source scripts/wine-env.sh
pids=()
view=""
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    if [ -n "$view" ]; then kill "$view" 2>/dev/null; wait "$view" 2>/dev/null; printf '\033[?25h'; fi
    wine_env_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say "preparing the Wine prefix"
wine_env_prepare || exit 1
wine_env_start || exit 1

# The line is up for 15 s, down for 5 s, then up again; transfers stall while
# it is down. The manager shares 8000 B/s out by threshold: appA (50%) may use
# 4000 B/s and runs three downloads of 1600 B/s; appB (25%) may use 2000 B/s
# and runs two. Each is over budget until the manager cancels its newest.
export KOVSIM_LINE="57600:15,0:5,57600"
cd "$RUN"
cat > plan.txt <<'PLAN'
The manager shares a line of 8000 B/s. appA may use 50% (4000 B/s) and runs
3 downloads of 1600 B/s; appB 25% (2000 B/s), 2 downloads. Each is over budget
until the manager cuts its newest short. The line is down from 15 s to 20 s.
PLAN

# On a terminal the run is one screen drawn in place (tools/demo/demo_view.py);
# otherwise, or with DEMO_PLAIN=1, each program's lines as they come.
LIVE=0
if [ -t 1 ] && [ "${DEMO_PLAIN:-0}" != 1 ] && [ -x /usr/bin/python3 ]; then LIVE=1; fi
VIEW="$ROOT/tools/demo/demo_view.py"
shown="$RUN"
case "$RUN" in "$CALLER_PWD"/*) shown="${RUN#"$CALLER_PWD"/}" ;; esac
export DEMO_RUN_SHOWN="$shown" DEMO_SECONDS="$LIMIT"

# Each program's output goes to NAME.out, and in plain mode to the terminal
# too. Waiting for the job waits for the whole pipeline, tee included, so
# the summary reads complete files.
launch() {
    local name=$1
    shift
    if [ $LIVE = 1 ]; then
        "$@" >"$name.out" 2>&1 &
    else
        ("$@" 2>&1 | tee -i "$name.out") &
    fi
    pids+=($!)
}

say "running the manager and two applications (at most ${LIMIT} s)"
# The manager in a session of its own, so that a Ctrl+C at the terminal
# reaches only the applications: it ends once both have stopped and handed
# it their last totals (--expect), or when the script tells it to. Its own
# bound comes after theirs, for the same reason.
launch manager setsid -w wine kovMngr.EXE --capacity 8000 --expect 2 --exit-after "$((LIMIT + 5))" --log protocol.log \
    --plain --csv samples.csv --timeline timeline.svg --json manager.jsonl
manager=${pids[0]}
for _ in $(seq 100); do
    grep -q '^kovMngr: managing' manager.out 2>/dev/null && break
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^kovMngr: managing' manager.out 2>/dev/null; then
    echo "demo: the manager did not come up" >&2
    exit 1
fi
# One time base: the applications count from the manager's start.
since=$(sed -n 's/.*"type":"start","unix_ms":\([0-9]*\).*/\1/p' manager.jsonl | head -1)
if [ $LIVE = 1 ]; then
    /usr/bin/python3 "$VIEW" live "$RUN" &
    view=$!
fi
for app in "appA 50 3" "appB 25 2"; do
    set -- $app
    launch "$1" wine zelupdm-demo.exe --name "$1" --threshold "$2" --downloads "$3" --max-seconds "$LIMIT" \
        ${since:+--since-ms "$since"}
done

apps=("${pids[@]:1}")

# Each program ends by itself (--max-seconds, then --expect); past the
# deadline the prefix's wineserver ends what is left, and its pipes close.
deadline=$((SECONDS + LIMIT + 15))
# Ctrl+C from here on stops the run in order: the applications first, as
# from the terminal; each ends its downloads and managed mode, whose stop
# hands the manager its last total before it returns. Only once both have
# ended is the manager told (if --expect has not ended it already), so that
# its count for each is that application's own. The summary and the report
# say when the run was stopped.
stopped=""
apps_ended=""
interrupt() {
    local p
    for p in "$@"; do kill -INT "$p" 2>/dev/null; pkill -INT -P "$p" 2>/dev/null; done
}
stop_run() {
    trap '' INT
    stopped=1
    echo "$(date +%s%3N) Ctrl+C" >.stopped
    interrupt "${apps[@]}"
    [ -n "$apps_ended" ] && interrupt "$manager"
    deadline=$((SECONDS + 15))
}
trap stop_run INT
wait_for() {
    local p
    for p in "$@"; do
        while kill -0 "$p" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    done
}
wait_for "${apps[@]}"
apps_ended=1
[ -n "$stopped" ] && interrupt "$manager"
wait_for "$manager"
[ $SECONDS -ge $deadline ] && wineserver -k 2>/dev/null
for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
# Everything has ended: a Ctrl+C from here on stops only the summary.
trap 'stopped=1' INT
if [ $LIVE = 1 ]; then
    touch .finished
    wait "$view" 2>/dev/null
fi

/usr/bin/python3 "$VIEW" summary "$RUN"
status=$?
[ -n "$stopped" ] && exit 130
exit $status
