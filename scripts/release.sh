#!/usr/bin/env bash
# The release: build/release/zelupdm-<version>-win32.zip and its .sha256.
#   bash scripts/release.sh
# Installs what is missing, builds with the preset (the library, the
# reference manager, the simulated DLLs; not the suites) in build-release/,
# and packs the SDK with cpack: stripped binaries in bin/, their debug
# information in debug/, both import libraries, the CMake and pkg-config
# files, the header, the scripts and the documents.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${RELEASE_BUILD_DIR:-$PWD/build-release}"
bash scripts/bootstrap.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i686-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELUPDM_BUILD_TESTS=OFF -DZELUPDM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
(cd "$build" && cpack --config CPackConfig.cmake -B "$PWD/release" >/dev/null)
ls -l "$build"/release/zelupdm-*-win32.zip
cat "$build"/release/zelupdm-*-win32.zip.sha256
