#!/usr/bin/env bash
# The test command: check what the run needs, bootstrap, build, then every
# suite under Wine. Its arguments go to ctest, to run one suite or some:
#   bash scripts/test.sh -R lifecycle_tests
set -uo pipefail
cd "$(dirname "$0")/.."

# What no package brings, checked before a build of several minutes: one line
# for each thing missing, with the way to mend it.
preflight() {
    local status=0 probe
    if ! probe=$(mktemp /tmp/zelupdm-preflight.XXXXXX 2>/dev/null); then
        echo "test: /tmp is not writable (Wine and Xvfb keep their sockets there): mount one, e.g. mount -t tmpfs tmpfs /tmp" >&2
        status=1
    else
        rm -f "$probe"
    fi
    # The terminal suites open pseudo-terminals; Python, when it is there
    # already, tries one for real.
    if ! [ -c /dev/ptmx ] || ! [ -e /dev/pts/ptmx ] ||
        { command -v python3 >/dev/null &&
          ! python3 -c 'import pty, os; m, s = pty.openpty(); os.close(m); os.close(s)' 2>/dev/null; }; then
        echo "test: no pseudo-terminals (/dev/pts is not mounted): mount -t devpts devpts /dev/pts, or in a chroot mount --rbind /dev <root>/dev" >&2
        status=1
    fi
    bash scripts/bootstrap.sh --check || status=1
    return $status
}
preflight || exit 1

bash scripts/bootstrap.sh || exit 1
cmake --preset mingw32 >/dev/null || exit 1
cmake --build --preset mingw32 || exit 1

source scripts/wine-env.sh
trap wine_env_stop EXIT
trap 'exit 130' INT TERM
wine_env_prepare || exit 1
wine_env_start || exit 1

ctest --preset mingw32 -j2 "$@"
status=$?
exit $status
