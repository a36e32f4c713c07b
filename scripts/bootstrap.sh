#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (bookworm) or 13
# (trixie): the package names are the same on both. Run as root. LLVM 19
# (clang-cl, lld-link, llvm-dlltool) makes and checks the SDK's
# MSVC-convention import library; both releases carry it. Python 3 writes the
# reproducible release zip and draws the demo's screen and its report;
# python3-pyte replays that screen in a test, python3-prometheus-client the
# manager's metrics; unzip and make serve the documents' examples. Spin and a host C compiler check the lifecycle model.
# Quiet and quick when everything is already there.
#   bash scripts/bootstrap.sh           install what is missing
#   bash scripts/bootstrap.sh --check   only say what is missing if it cannot be
#                                       installed here (not root); exit 1 then
set -euo pipefail
check_only=0
[ "${1:-}" = --check ] && check_only=1

packages=(g++-mingw-w64-i686-posix wine wine32:i386 xvfb xauth cmake ninja-build googletest
          llvm-19 lld-19 clang-19 pkgconf python3 python3-pyte python3-prometheus-client
          unzip make spin gcc)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages ${missing[*]}: run as root, which installs them, or install them (apt-get install)" >&2
    exit 1
fi
[ $check_only -eq 1 ] && exit 0
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
