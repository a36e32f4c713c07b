# Sourced by the test runner, the demo and the benchmarks: a private 32-bit
# Wine prefix in the build folder and a private Xvfb display.
#   source scripts/wine-env.sh
#   wine_env_prepare   # settle the prefix (once per prefix; cheap afterwards)
#   wine_env_start     # start Xvfb and export DISPLAY
#   trap wine_env_stop EXIT
# Honours BUILD_DIR (default: <repo>/build).

WINE_ENV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$WINE_ENV_ROOT/build}"
export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wineprefix}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
WINE_ENV_XVFB_PID=""
# Wine makes Unix file names in the locale's character set: outside UTF-8
# (a fresh root's POSIX locale) a name in other letters cannot be made.
case "$(locale charmap 2>/dev/null)" in
    UTF-8) ;;
    *) export LC_ALL=C.UTF-8 ;;
esac

# Creates the prefix single-threaded, before anything runs in it in parallel.
# A crashing program must end at once with a nonzero status: winedbg, Wine's
# default crash debugger, takes seconds per crash and can leave the exit status
# 0, so the debugger is pointed at a program that does not exist, and the
# crash dialog is off.
WINE_ENV_STAMP=".zelupdm-prefix-2"
wine_env_prepare() {
    mkdir -p "$BUILD_DIR"
    [ -f "$WINEPREFIX/$WINE_ENV_STAMP" ] && return 0
    local began=$SECONDS
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        # Silent for a quarter of a minute otherwise: say it, and that it is once.
        echo "wine-env: creating the 32-bit Wine prefix $WINEPREFIX (once per prefix, about 20 s)..." >&2
        DISPLAY= wineboot -u >/dev/null 2>&1 || true
        wineserver -w
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine-env: wineboot did not create the prefix" >&2
        return 1
    fi
    DISPLAY= wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 &&
    DISPLAY= wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /t REG_SZ /d zelupdm-no-crash-debugger /f >/dev/null 2>&1 || {
        echo "wine-env: could not configure the prefix" >&2
        wineserver -k
        return 1
    }
    wineserver -w
    touch "$WINEPREFIX/$WINE_ENV_STAMP"
    echo "wine-env: the prefix is ready ($((SECONDS - began)) s)" >&2
}

# Starts Xvfb on the first display from 90 on that it can take, and waits,
# bounded, until its socket exists. A display whose socket or lock file is
# missing may still be held (another Xvfb in another mount namespace): an
# Xvfb that exits at once moves on to the next number.
wine_env_start() {
    local n=89 tries
    while :; do
        n=$((n + 1))
        if [ $n -ge 190 ]; then
            echo "wine-env: no free X display between :90 and :189" >&2
            return 1
        fi
        { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
        # A session of its own: a Ctrl+C at the terminal would end it, and
        # every Wine program on it with an X error instead of its own ending.
        setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        WINE_ENV_XVFB_PID=$!
        tries=0
        while [ ! -S "/tmp/.X11-unix/X$n" ] && kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null && [ $tries -lt 100 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null && break
        kill "$WINE_ENV_XVFB_PID" 2>/dev/null
        wait "$WINE_ENV_XVFB_PID" 2>/dev/null
        WINE_ENV_XVFB_PID=""
    done
    export DISPLAY=":$n"
    # The wineserver and the prefix's services, started here with their
    # output detached: started by a test's first Wine process they would
    # inherit its pipes, and ctest would wait for them as if for the test.
    wineserver -p >/dev/null 2>&1 </dev/null
    wine cmd /c exit >/dev/null 2>&1 </dev/null
}

# Ends the prefix's wineserver (and so every Wine process in it) and our Xvfb.
# Safe to call more than once and when nothing was started.
wine_env_stop() {
    wineserver -k >/dev/null 2>&1 || true
    if [ -n "$WINE_ENV_XVFB_PID" ]; then
        kill "$WINE_ENV_XVFB_PID" 2>/dev/null || true
        wait "$WINE_ENV_XVFB_PID" 2>/dev/null || true
        WINE_ENV_XVFB_PID=""
    fi
}
