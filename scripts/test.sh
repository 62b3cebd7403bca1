#!/usr/bin/env bash
# Builds the project and runs every test: once with warnings as errors, once with
# AddressSanitizer and UndefinedBehaviorSanitizer. Browser and window tests run on a
# virtual display (Xvfb) unless a display is already there.
#
#   scripts/test.sh            both builds, then the Windows stage (scripts/test-windows.sh)
#   VANTREL_BUILDS=werror scripts/test.sh   one build only (werror or sanitize)
#   VANTREL_SKIP_WINDOWS=1 scripts/test.sh  without the Windows stage, for a quick local run;
#                                           ignored under CI (CI set), which always runs it
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh

builds=${VANTREL_BUILDS:-"werror sanitize"}
jobs=$(nproc)

for build in $builds; do
  dir=build/$build  # the presets' binary folder (CMakePresets.json)
  case $build in
    werror | sanitize) ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
  echo "=== build: $build"
  cmake --preset "$build"
  cmake --build "$dir" -j "$jobs"

  echo "=== tests: $build"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb}
  # Fast tests in parallel; tests that drive a real browser or window one at a time, since
  # each of them wants both cores.
  # Both stages must find tests: a build that left them out would otherwise pass.
  ctest_cmd=(ctest --test-dir "$dir" --output-on-failure --no-tests=error)
  display=()
  [[ -n ${DISPLAY:-} ]] || display=(xvfb-run -a -s "-screen 0 1920x1080x24")
  # Tests labelled slow search many whole pages; under the sanitizers they would take most
  # of an hour, so that build reaches their code through the run's tests only.
  fast_excluded='browser|window'
  [[ $build == sanitize ]] && fast_excluded='browser|window|slow'
  "${display[@]}" "${ctest_cmd[@]}" -j "$jobs" -LE "$fast_excluded"
  "${display[@]}" "${ctest_cmd[@]}" -j 1 -L 'browser|window'
  # The program's own run, window and browser together, is the one test that shows the whole.
  listed=$("${ctest_cmd[@]}" -N -R '^ProgramEndToEnd\.')
  [[ $listed == *"Total Tests: "[1-9]* ]] ||
    { echo "the program's end-to-end test is missing from build $build" >&2; exit 1; }
done

if [[ -n ${CI:-} || ${VANTREL_SKIP_WINDOWS:-0} != 1 ]]; then
  scripts/test-windows.sh build/windows
else
  echo "=== windows stage skipped (VANTREL_SKIP_WINDOWS=1)"
fi
