#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine as the demo does: a private prefix,
# a private Xvfb display, the reference manager up before the program starts,
# the simulated zelupd.dll and kovRate.dll on the DLL search path, and
# everything it started ended on every exit path. Installed in an SDK as
# <sdk>/scripts/zelupdm-run.sh.
#
#   zelupdm-run.sh [options] [--] program.exe [arguments...]
#     --sdk DIR            the SDK (default: the folder above this script)
#     --prefix DIR         the Wine prefix (default: $ZELUPDM_WINEPREFIX, else
#                          ~/.cache/zelupdm/wineprefix); made 32-bit on first use
#     --manager-args ARGS  options for kovMngr.EXE (default: --plain); its
#                          output goes to --manager-out
#     --manager-out FILE   (default: kovMngr.out in the current folder)
#     --no-manager         start no manager
#     --no-sim             leave the simulated DLLs off the search path
#     --use-env            use the caller's WINEPREFIX, DISPLAY and wineserver
#                          and leave them running (for a harness that owns them)
# The program runs in the current folder; its exit status is the script's.
# A DLL that it imports and Wine cannot find is named before it runs (Wine
# itself ends such a program with status 53 and, with WINEDEBUG=-all, no word).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sdk="$here/.."
prefix="${ZELUPDM_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zelupdm/wineprefix}"
manager_args="--plain"
manager_out="kovMngr.out"
use_manager=1 use_sim=1 use_env=0
usage() { sed -n '8,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        --sdk) sdk="${2:?}"; shift 2 ;;
        --prefix) prefix="${2:?}"; shift 2 ;;
        --manager-args) manager_args="${2?}"; shift 2 ;;
        --manager-out) manager_out="${2:?}"; shift 2 ;;
        --no-manager) use_manager=0; shift ;;
        --no-sim) use_sim=0; shift ;;
        --use-env) use_env=1; shift ;;
        --) shift; break ;;
        -h|--help) usage ;;
        -*) echo "zelupdm-run: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || usage
program="$1"; shift
sdk="$(cd "$sdk" && pwd)" || exit 2
[ -f "$program" ] || { echo "zelupdm-run: no program $program" >&2; exit 2; }
manager="$sdk/bin/kovMngr.EXE"
sim="$sdk/bin/sim"
[ $use_manager -eq 0 ] || [ -f "$manager" ] || { echo "zelupdm-run: no $manager" >&2; exit 2; }
[ $use_sim -eq 0 ] || [ -d "$sim" ] || { echo "zelupdm-run: no $sim" >&2; exit 2; }

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
if [ $use_sim -eq 1 ]; then
    export WINEPATH="$(windows_path "$sim")${WINEPATH:+;$WINEPATH}"
fi

# DLLs that the program imports and that are neither beside it, nor
# simulated, nor Windows' own.
objdump=$(command -v i686-w64-mingw32-objdump || true)
if [ -n "$objdump" ]; then
    dir="$(dirname "$program")"
    for dll in $("$objdump" -p "$program" 2>/dev/null | awk '/DLL Name:/ {print $3}'); do
        lower=$(tr 'A-Z' 'a-z' <<<"$dll")
        [ -n "$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
        [ $use_sim -eq 1 ] && [ -n "$(find "$sim" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
        case "$lower" in
            libstdc++*|libgcc_s*|libwinpthread*)
                echo "zelupdm-run: $program imports $dll, which is not beside it: link with -static (docs/integrating.md), or copy it there" >&2 ;;
            zelupdm.dll)
                echo "zelupdm-run: $program imports zelupdm.dll, which is not beside it: copy $sdk/bin/zelupdm.dll there (zelupdm_copy_runtime)" >&2 ;;
            zelupd.dll|kovrate.dll)
                echo "zelupdm-run: $dll is neither beside $program nor simulated" >&2 ;;
        esac
    done
fi

if [ $use_env -eq 1 ]; then
    [ -n "${WINEPREFIX:-}" ] && [ -n "${DISPLAY:-}" ] || { echo "zelupdm-run: --use-env needs WINEPREFIX and DISPLAY" >&2; exit 2; }
    wine_env_stop() { :; }
else
    export WINEPREFIX="$prefix"
    export BUILD_DIR="$(dirname "$prefix")"
    source "$here/wine-env.sh"
fi
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"

manager_pid=""
cleanup() {
    if [ -n "$manager_pid" ]; then
        kill "$manager_pid" 2>/dev/null
        wait "$manager_pid" 2>/dev/null
    fi
    wine_env_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ $use_env -eq 0 ]; then
    wine_env_prepare || exit 1
    wine_env_start || exit 1
fi

if [ $use_manager -eq 1 ]; then
    # The manager's window title is global within the prefix: one already up
    # would take the clients, and ours would give up on its window.
    : >"$manager_out"
    # shellcheck disable=SC2086
    wine "$manager" $manager_args >"$manager_out" 2>&1 </dev/null &
    manager_pid=$!
    for _ in $(seq 200); do
        grep -q '^kovMngr: managing' "$manager_out" 2>/dev/null && break
        kill -0 "$manager_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q '^kovMngr: managing' "$manager_out" 2>/dev/null; then
        echo "zelupdm-run: the manager did not come up:" >&2
        cat "$manager_out" >&2
        exit 1
    fi
fi

wine "$program" "$@"
status=$?
[ $status -eq 53 ] && echo "zelupdm-run: Wine could not load $program or a DLL it imports (status 53)" >&2
# The manager's closing lines (one per client, then the totals) come on WM_CLOSE.
if [ -n "$manager_pid" ]; then
    kill -INT "$manager_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$manager_pid" 2>/dev/null || break; sleep 0.1; done
fi
exit $status
