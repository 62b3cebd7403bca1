#!/usr/bin/env bash
# The Windows stage of the tests. Cross-builds with mingw-w64 (posix threads) the units that
# need no OpenCV, Qt, libzip or pugixml, with their tests and a stand-in browser, and runs them
# headless under Wine, also as on a Korean Windows; then compiles every other source that is
# not POSIX-only for Windows (scripts/check-windows.sh) and lints the Windows CI workflow.
#
#   scripts/test-windows.sh [build-dir]     (default build/windows)
#
# The first start of a Wine prefix takes about half a minute; the prefix stays in the build
# folder, so that later runs start in about a second.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
started=$SECONDS

# Wine without a display, with a prefix of its own, quiet, and with UTF-8 arguments and
# environment (under LANG=C it drops every non-ASCII character). No Mono or Gecko prompts.
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# The Korean locale, to imitate a Korean Windows (code page 949) in some of the runs.
locales=$dir/locales
if [[ ! -d $locales/ko_KR.UTF-8 ]]; then
  mkdir -p "$locales"
  localedef -i ko_KR -f UTF-8 "$locales/ko_KR.UTF-8"
fi

echo "=== windows: mingw-w64 build"
cmake -S . -B "$dir" -G Ninja --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DVANTREL_WINE_TESTS=ON -DVANTREL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_WINE_LOCPATH="$locales" >/dev/null
cmake --build "$dir" -j "$(nproc)"

echo "=== windows: tests under Wine"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  prefix_started=$SECONDS
  wine wineboot --init
  wineserver --wait
  echo "windows: new Wine prefix in $((SECONDS - prefix_started)) s"
fi
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=$?
# Only the server of this prefix ends here; it would linger for a few seconds otherwise.
wineserver --kill || true
((status == 0)) || exit "$status"

echo "=== windows: mingw-w64 syntax check"
scripts/check-windows.sh

echo "=== windows: workflow lint"
scripts/lint-workflows.sh

echo "windows stage: $((SECONDS - started)) s"
