#!/usr/bin/env bash
# The test command: bootstrap, build, then every suite under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh || exit 1
cmake --preset mingw32 >/dev/null || exit 1
cmake --build --preset mingw32 || exit 1

source scripts/wine-env.sh
trap wine_env_stop EXIT
trap 'exit 130' INT TERM
wine_env_prepare || exit 1
wine_env_start || exit 1

ctest --preset mingw32 -j2
status=$?
exit $status
