#!/usr/bin/env bash
# The demo: the reference manager and two demo applications under Wine, on
# the simulated update and line-rate libraries, for a bounded time.
#   bash scripts/demo.sh            (DEMO_SECONDS=50 bounds the run)
# Installs what is missing, builds the library, installs the SDK into
# build/sdk, builds the demo application against that SDK, runs, and exits 0
# only if the summary shows two clients with bytes, a download cancelled by
# the manager (-5) and a line-change notification. The manager leaves a CSV
# of its samples and an SVG picture of the run in the run folder.
set -uo pipefail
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
cmake --build "$BUILD_DIR" --target zelupdm zelupdm_sdk_implib kovMngr simzelupd simkovrate || exit 1

say "installing the SDK into $SDK and building the demo application against it"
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
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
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
say "running the manager and two applications (at most ${LIMIT}s)"
wine kovMngr.EXE --capacity 8000 --expect 2 --exit-after "$LIMIT" --log protocol.log --plain \
    --csv samples.csv --timeline timeline.svg \
    > >(tee manager.out) 2>&1 &
manager=$!
pids+=("$manager")
for _ in $(seq 100); do
    grep -q '^kovMngr: managing' manager.out 2>/dev/null && break
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^kovMngr: managing' manager.out 2>/dev/null; then
    echo "demo: the manager did not come up" >&2
    exit 1
fi
wine zelupdm-demo.exe --name appA --threshold 50 --downloads 3 --max-seconds "$LIMIT" > >(tee appA.out) 2>&1 &
pids+=($!)
wine zelupdm-demo.exe --name appB --threshold 25 --downloads 2 --max-seconds "$LIMIT" > >(tee appB.out) 2>&1 &
pids+=($!)

deadline=$((SECONDS + LIMIT + 10))
for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
sleep 0.2 # let tee write the last lines

say "summary"
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
clients_with_bytes=0 cancel_orders=0 cancelled=0 notes=0
for app in appA appB; do
    mline=$(grep -m1 "^MANAGER client=$app " manager.out | tr -d '\r')
    dline=$(grep -m1 "^DEMO name=$app " "$app.out" | tr -d '\r')
    bytes=$(field "$mline" bytes); orders=$(field "$mline" cancelled)
    minus5=$(field "$dline" cancelled); n=$(field "$dline" notifications)
    printf '%s: %s bytes seen by the manager, %s cancellation(s) ordered, %s download(s) returned -5, %s line-change notification(s)\n' \
        "$app" "${bytes:-?}" "${orders:-?}" "${minus5:-?}" "${n:-?}"
    [ "${bytes:-0}" -gt 0 ] 2>/dev/null && clients_with_bytes=$((clients_with_bytes + 1))
    cancel_orders=$((cancel_orders + ${orders:-0}))
    cancelled=$((cancelled + ${minus5:-0}))
    notes=$((notes + ${n:-0}))
done
echo "protocol log: $RUN/protocol.log"
echo "samples (CSV): $RUN/samples.csv"
echo "timeline (SVG, opens in a browser): $RUN/timeline.svg"
if [ $clients_with_bytes -ge 2 ] && [ $cancel_orders -ge 1 ] && [ $cancelled -ge 1 ] && [ $notes -ge 1 ]; then
    echo "demo: PASS ($clients_with_bytes clients with bytes, $cancelled cancelled with -5, $notes notifications)"
    exit 0
fi
echo "demo: FAIL ($clients_with_bytes clients with bytes, $cancel_orders orders, $cancelled cancelled with -5, $notes notifications)"
exit 1
