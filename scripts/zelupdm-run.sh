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
#                          ${XDG_CACHE_HOME:-~/.cache}/zelupdm/wineprefix); made
#                          32-bit on first use
#     --display N          the X display :N (default: a private Xvfb on the first
#                          free one from :90); an Xvfb is started there unless
#                          a server already listens on it, which is left running
#     --manager-args ARGS  options for kovMngr.EXE (default: --plain); its
#                          output goes to --manager-out
#     --manager-out FILE   (default: kovMngr.out in the current folder)
#     --no-manager         start no manager
#     --no-sim             leave the simulated DLLs off the search path
#     --use-env            use the caller's WINEPREFIX, DISPLAY and wineserver
#                          and leave them running (for a harness that owns them)
#     -h, --help           this text
# The program runs in the current folder; its exit status is the script's.
# Every DLL in its import tree (its own imports, theirs, and so on) that Wine
# would not find is named before it runs, with the way to mend it (Wine
# itself ends such a program with status 53 and, with WINEDEBUG=-all, no
# word). WINEDEBUG is passed on as given, empty included; unset, it is -all.
# Wine's crash debugger is off in every mode: a program that crashes ends.
# The simulated DLLs' folder goes in front of WINEPATH. WINEDLLOVERRIDES
# keeps the caller's entries and gets winedbg.exe=d (and, but with
# --use-env, mscoree,mshtml=, which spares the prefix Wine's installers).
# The script's own failures: 2 for a bad command line or a missing program
# or SDK file, 1 when the prefix, the display or the manager does not come up.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sdk="$here/.."
prefix="${ZELUPDM_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zelupdm/wineprefix}"
manager_args="--plain"
manager_out="kovMngr.out"
use_manager=1 use_sim=1 use_env=0 display=""
# The comment from its synopsis to its end.
usage() { awk 'NR >= 8 && /^#/ { sub(/^# ?/, ""); print; next } NR >= 8 { exit }' "${BASH_SOURCE[0]}"; }
bad_usage() { echo "zelupdm-run: $1" >&2; usage >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        --sdk) sdk="${2:?}"; shift 2 ;;
        --prefix) prefix="${2:?}"; shift 2 ;;
        --manager-args) manager_args="${2?}"; shift 2 ;;
        --manager-out) manager_out="${2:?}"; shift 2 ;;
        --no-manager) use_manager=0; shift ;;
        --no-sim) use_sim=0; shift ;;
        --use-env) use_env=1; shift ;;
        --display)
            display="${2:-}"; display="${display#:}"
            [[ "$display" =~ ^[0-9]+$ ]] || bad_usage "--display takes a display number"
            shift 2 ;;
        --) shift; break ;;
        -h|--help) usage; exit 0 ;;
        -*) bad_usage "unknown option $1" ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || bad_usage "no program given"
[ $use_env -eq 0 ] || [ -z "$display" ] || bad_usage "--display and --use-env: --use-env takes DISPLAY as it is"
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

# Every DLL of the program's import tree that Wine would not find: not
# beside the program, nor simulated, nor on WINEPATH, nor one of Wine's own
# (its builtin DLLs, the prefix's system folder). A DLL found beside the
# program, simulated or on WINEPATH is followed into its own imports.
objdump=$(command -v i686-w64-mingw32-objdump || true)
if [ $use_env -eq 1 ]; then check_prefix="${WINEPREFIX:-}"; else check_prefix="$prefix"; fi
find_in() { find "$1" -maxdepth 1 -iname "$2" -print -quit 2>/dev/null; }
missing_count=0
if [ -n "$objdump" ]; then
    dir="$(cd "$(dirname "$program")" && pwd)"
    followed=("$dir")
    [ $use_sim -eq 1 ] && followed+=("$sim")
    IFS=';' read -r -a winepath <<<"${WINEPATH:-}"
    for w in "${winepath[@]}"; do
        [[ "$w" =~ ^[Zz]:(.*)$ ]] && followed+=("${BASH_REMATCH[1]//\\//}")
    done
    system=()
    for d in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows /usr/lib32/wine/i386-windows \
             /usr/local/lib/wine/i386-windows /opt/wine*/lib/wine/i386-windows "$check_prefix/drive_c/windows/system32"; do
        [ -d "$d" ] && system+=("$d")
    done
    declare -A seen=()
    queue=("$program|")
    while [ ${#queue[@]} -gt 0 ] && [ ${#system[@]} -gt 0 ]; do
        entry="${queue[0]}"; queue=("${queue[@]:1}")
        file="${entry%%|*}" chain="${entry#*|}"
        base=$(basename "$file")
        for dll in $("$objdump" -p "$file" 2>/dev/null | awk '/DLL Name:/ {print $3}'); do
            lower=$(tr 'A-Z' 'a-z' <<<"$dll")
            [ -n "${seen[$lower]:-}" ] && continue
            seen[$lower]=1
            found=""
            for d in "${followed[@]}"; do found=$(find_in "$d" "$dll"); [ -n "$found" ] && break; done
            if [ -n "$found" ]; then
                queue+=("$found|$base${chain:+ <- $chain}")
                continue
            fi
            for d in "${system[@]}"; do found=$(find_in "$d" "$dll"); [ -n "$found" ] && break; done
            [ -n "$found" ] && continue
            missing_count=$((missing_count + 1))
            what="$dll (imported by $base${chain:+ <- $chain}) is missing"
            case "$lower" in
                libstdc++*|libgcc_s*|libwinpthread*)
                    fix="link with -static (docs/integrating.md), or copy it beside $program" ;;
                zelupdm.dll)
                    fix="copy $sdk/bin/zelupdm.dll beside $program (zelupdm_copy_runtime)" ;;
                zelupd.dll|kovrate.dll)
                    if [ $use_sim -eq 1 ]; then
                        fix="put the real one beside $program"
                    else
                        fix="put the real one beside $program, or leave out --no-sim to use the simulated one from $sim"
                    fi ;;
                *)
                    fix="copy it beside $program or add its folder to WINEPATH" ;;
            esac
            echo "zelupdm-run: $what: $fix" >&2
        done
    done
fi

if [ $use_env -eq 1 ]; then
    [ -n "${WINEPREFIX:-}" ] && [ -n "${DISPLAY:-}" ] || { echo "zelupdm-run: --use-env needs WINEPREFIX and DISPLAY" >&2; exit 2; }
    wine_env_stop() { :; }
else
    export WINEPREFIX="$prefix"
    export BUILD_DIR="$(dirname "$prefix")"
    # wine-env.sh replaces an empty WINEDEBUG, which the caller may mean,
    # and WINEDLLOVERRIDES, whose entries of the caller's must still count.
    winedebug_set="${WINEDEBUG+1}" winedebug="${WINEDEBUG:-}"
    overrides="${WINEDLLOVERRIDES:-}"
    source "$here/wine-env.sh"
    if [ -n "$winedebug_set" ]; then export WINEDEBUG="$winedebug"; fi
    export WINEDLLOVERRIDES="$WINEDLLOVERRIDES${overrides:+;$overrides}"
fi
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG--all}"
# No crash debugger, whatever the prefix says: with a display it would wait
# on its dialog, and the run would hang instead of ending.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"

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
    if [ -z "$display" ]; then
        wine_env_start || exit 1
    else
        # The display asked for: ours if nothing listens there yet.
        if [ ! -S "/tmp/.X11-unix/X$display" ]; then
            Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
            WINE_ENV_XVFB_PID=$!
            for _ in $(seq 100); do
                [ -S "/tmp/.X11-unix/X$display" ] && break
                kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null || break
                sleep 0.1
            done
            if [ ! -S "/tmp/.X11-unix/X$display" ]; then
                echo "zelupdm-run: could not start Xvfb on :$display" >&2
                exit 1
            fi
        fi
        export DISPLAY=":$display"
        wineserver -p >/dev/null 2>&1 </dev/null
        wine cmd /c exit >/dev/null 2>&1 </dev/null
    fi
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
if [ $status -eq 53 ]; then
    if [ $missing_count -gt 0 ]; then
        echo "zelupdm-run: Wine could not load $program (status 53): $missing_count DLL(s) of its import tree missing, named above" >&2
    else
        echo "zelupdm-run: Wine could not load $program or a DLL in its import tree (status 53)" >&2
    fi
fi
# The manager's closing lines (one per client, then the totals) come on WM_CLOSE.
if [ -n "$manager_pid" ]; then
    kill -INT "$manager_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$manager_pid" 2>/dev/null || break; sleep 0.1; done
fi
exit $status
