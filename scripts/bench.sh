#!/usr/bin/env bash
# The benchmark command: bootstrap, build the benchmark in a build folder of
# its own (default build-bench/, so that it never shares a Wine prefix, and
# with it the manager's window title and the send mutex, with a test run),
# then run it under Wine and print its figures.
#   bash scripts/bench.sh            full run, about a minute
#   bash scripts/bench.sh --quick    smoke run, figures too few to trust
# Honours BUILD_DIR; ZELBENCH_SEED fixes the shuffle.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash scripts/bootstrap.sh || exit 1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$BUILD_DIR" --target zelbench benchmgr || exit 1

source scripts/wine-env.sh
trap wine_env_stop EXIT
trap 'exit 130' INT TERM
wine_env_prepare || exit 1
# wine_env_start takes the first display whose socket file is missing, but an
# X server of another session may hold that display through its abstract
# socket alone; then its Xvfb ends at once, and the next display is tried.
bench_start_display() {
    local n
    for n in $(seq 140 180); do
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        WINE_ENV_XVFB_PID=$!
        local tries=0
        while kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null && [ $tries -lt 100 ]; do
            if [ -S "/tmp/.X11-unix/X$n" ]; then
                export DISPLAY=":$n"
                return 0
            fi
            sleep 0.1
            tries=$((tries + 1))
        done
        kill "$WINE_ENV_XVFB_PID" 2>/dev/null
        wait "$WINE_ENV_XVFB_PID" 2>/dev/null
        WINE_ENV_XVFB_PID=""
    done
    echo "bench: no display for Xvfb" >&2
    return 1
}
bench_start_display || exit 1

# A persistent wineserver of our own, so that the benchmark can read its CPU
# time: every wait, event and cross-process send is a request to it. Found by
# the prefix in its environment; bounded wait for it to appear.
wineserver -p 2>/dev/null
for _ in $(seq 50); do
    for pid in $(pgrep -x 'wineserver(32|64)?' 2>/dev/null); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            export ZELBENCH_WINESERVER_PID=$pid
        fi
    done
    [ -n "${ZELBENCH_WINESERVER_PID:-}" ] && break
    sleep 0.1
done
[ -n "${ZELBENCH_WINESERVER_PID:-}" ] || echo "bench: wineserver not found; its CPU column stays -1" >&2

echo "machine: $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(wine --version)"
cd "$BUILD_DIR/tests/bin" || exit 1
wine zelbench.exe "$@"
