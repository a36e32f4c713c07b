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
wine_env_start || exit 1

# The prefix's wineserver (wine_env_start made it persistent), so that the
# benchmark can read its CPU time: every wait, event and cross-process send is
# a request to it. Found by the prefix in its environment; bounded wait.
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
