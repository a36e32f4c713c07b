#!/usr/bin/env bash
# The release: build-release/release/zelupdm-<version>-win32.zip and its .sha256.
#   bash scripts/release.sh
# Installs what is missing, builds (the library, the reference manager, the
# simulated DLLs; not the suites) in build-release/ (RELEASE_BUILD_DIR), and
# packs the SDK: stripped binaries in bin/, their debug information in debug/,
# both import libraries, the CMake and pkg-config files, the headers, the
# examples, the scripts, the documents, LICENSE and CHANGELOG.md.
# Reproducible: SOURCE_DATE_EPOCH (default: the last commit's time) stamps the
# binaries and every entry of the zip, so the same commit gives the same zip.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${RELEASE_BUILD_DIR:-$PWD/build-release}"
bash scripts/bootstrap.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
        echo "release: not a git checkout; set SOURCE_DATE_EPOCH" >&2
        exit 1
    }
fi
export SOURCE_DATE_EPOCH
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELUPDM_BUILD_TESTS=OFF -DZELUPDM_BUILD_BENCH=OFF >/dev/null
# A link made before SOURCE_DATE_EPOCH changed keeps its old time stamp.
cmake --build "$build" --clean-first
cmake -P "$build/release-zip.cmake"
ls -l "$build"/release/zelupdm-*-win32.zip
cat "$build"/release/zelupdm-*-win32.zip.sha256
