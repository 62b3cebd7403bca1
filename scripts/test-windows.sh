#!/usr/bin/env bash
# The Windows stage of the tests, all of it Windows code run under Wine, whose user has a
# Korean-named temporary folder (where the tests write their workbooks and images):
#  1. the operating-system layer and the browser transport (against a stand-in browser),
#     built without any DLL, also as on a Korean Windows (build/windows);
#  2. the whole program and its browser-free test programs, cross-built with mingw-w64 against
#     the DLL prefix of scripts/build-windows-prefix.sh (preset `mingw`, build/mingw; the
#     prefix is built first when no cached or given one matches), and the window's tests
#     under Xvfb;
#  3. the portable ZIP (CPack), unpacked into a Korean-named folder and started there under
#     Xvfb with WINEPATH unset: its window must come up and close cleanly;
#  4. the lint of the Windows CI workflow.
#
#   scripts/test-windows.sh [build-dir]     (default build/windows; the whole program goes to
#                                            build/mingw, the preset's folder)
#
# The first start of a Wine prefix takes about half a minute; the prefix stays in the build
# folder, so that later runs start in about a second.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
full=$PWD/build/mingw
jobs=$(nproc)
((jobs <= 2)) || jobs=2
started=$SECONDS

# Wine without a display, with a prefix of its own, quiet, and with UTF-8 arguments and
# environment (under LANG=C it drops every non-ASCII character). No Mono or Gecko prompts.
unset DISPLAY WAYLAND_DISPLAY WINEPATH
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# The Korean locale, to imitate a Korean Windows (code page 949) in some of the runs.
locales=$dir/locales
if [[ ! -d $locales/ko_KR.UTF-8 ]]; then
  mkdir -p "$locales"
  localedef -i ko_KR -f UTF-8 "$locales/ko_KR.UTF-8"
fi

winpath() { echo "Z:${1//\//\\}"; }  # Wine's drive Z: is the root folder

# Wine starts its services (explorer, rpcss and the like) with the first program of a session,
# and they inherit that program's output: ctest would see a test program end only when the
# whole session ends (a quick program waited out the slowest beside it, and timed out). So a
# session starts here with its services on /dev/null, and stays up until it is ended.
start_wine_session() {
  wineserver --kill 2>/dev/null || true
  wineserver --wait 2>/dev/null || true
  wineserver --persistent
  wine cmd /c exit </dev/null >/dev/null 2>&1
}
end_wine_session() {
  wineserver --kill 2>/dev/null || true
  wineserver --wait 2>/dev/null || true
}
trap end_wine_session EXIT

# Wine takes the machine's fonts through fontconfig, folder by folder. Noto Color Emoji has
# bitmaps only, and Qt's GDI font engine misreads such a font when text falls back to it (a
# crash on the first emoji); Windows' own emoji font has outlines. So Wine sees every font but
# that one, through a folder of links; Symbola stands in for Windows' emoji and symbol fonts
# (registered below as their replacement), which Qt falls back to for emoji.
fonts=$dir/fonts
rm -rf "$fonts"
mkdir -p "$fonts/files"
fc-list -f '%{file}\n' | grep -v '/NotoColorEmoji\.' | sort -u | while IFS= read -r font; do
  ln -sf "$font" "$fonts/files/"
done
cat >"$fonts/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$fonts/files</dir>
  <cachedir>$fonts/cache</cachedir>
</fontconfig>
CONF
export FONTCONFIG_FILE=$fonts/fonts.conf

echo "=== windows: mingw-w64 build of the units without DLLs"
# (VANTREL_WINDOWS_PREFIX, when given, is for the whole program below, not for this build.)
env -u VANTREL_WINDOWS_PREFIX cmake -S . -B "$dir" -G Ninja \
  --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" -DVANTREL_WINE_TESTS=ON -DVANTREL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WINE_LOCPATH="$locales" >/dev/null
env -u VANTREL_WINDOWS_PREFIX cmake --build "$dir" -j "$jobs"

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  prefix_started=$SECONDS
  wine wineboot --init
  wineserver --wait
  echo "windows: new Wine prefix in $((SECONDS - prefix_started)) s"
fi

# The Wine user's temporary folder, where every test makes its folders, has a Korean name.
temp="$dir/임시 폴더"
mkdir -p "$temp"
for name in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d "$(winpath "$temp")" /f >/dev/null
done
# A crash prints its backtrace and ends the program, instead of waiting on a crash dialog.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
for font in "Segoe UI Emoji" "Segoe UI Symbol"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /t REG_SZ /d Symbola /f >/dev/null
done
wineserver --wait

echo "=== windows: tests under Wine of the units without DLLs"
status=0
start_wine_session
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" || status=$?
end_wine_session
((status == 0)) || exit "$status"

echo "=== windows: the Windows libraries"
prefix_started=$SECONDS
VANTREL_WINDOWS_PREFIX=$(scripts/build-windows-prefix.sh)
export VANTREL_WINDOWS_PREFIX
echo "windows: prefix $VANTREL_WINDOWS_PREFIX ready in $((SECONDS - prefix_started)) s"

echo "=== windows: mingw-w64 build of the whole program"
cmake --preset mingw >/dev/null
cmake --build "$full" -j "$jobs"

# The test programs find the DLLs of the prefix and of GCC through WINEPATH.
gcc_dlls=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
pthread_dll=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
dll_path="$(winpath "$VANTREL_WINDOWS_PREFIX/bin");$(winpath "$gcc_dlls");$(winpath "$pthread_dll")"

echo "=== windows: the whole program's tests under Wine"
start_wine_session
WINEPATH=$dll_path ctest --test-dir "$full" --output-on-failure --no-tests=error -j "$jobs" \
  -LE 'browser|window|libreoffice' || status=$?
# The window's test has a display of its own, so its session starts with it.
end_wine_session
# The report's test leaves its PDF and tear sheet, written in the Korean-named folder, for
# poppler to read back here.
samples="$dir/report-samples"
rm -rf "$samples"
VANTREL_REPORT_SAMPLES=$(winpath "$samples") WINEPATH=$dll_path \
  xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$full" --output-on-failure --no-tests=error -j 1 -L window -LE browser || status=$?
end_wine_session
((status == 0)) || exit "$status"

echo "=== windows: the report written under Wine, read back with poppler"
pdffonts "$samples/report.pdf"
if pdffonts "$samples/report.pdf" | tail -n +3 | awk '{ if ($(NF-4) != "yes") bad = 1 } END { exit !bad }'; then
  echo "windows: a font of the report is not embedded" >&2
  exit 1
fi
report_text=$(pdftotext -enc UTF-8 "$samples/report.pdf" -)
for text in "광고 게재 확인 보고서" "접속 실패" "탐지 확실" "광고_여름_배너_20270104_213425.png"; do
  if [[ $report_text != *"$text"* ]]; then
    echo "windows: the report's text lacks \"$text\"" >&2
    exit 1
  fi
done
pngcheck -q "$samples/tear_sheet.png"
echo "windows: report $(pdfinfo "$samples/report.pdf" | grep -E '^Pages:' | tr -s ' '), Korean text found"

echo "=== windows: the portable ZIP"
rm -rf "$full/package"
(cd "$full" && cpack -G ZIP -B "$full/package" >/dev/null)
zip=$(echo "$full"/package/*.zip)
echo "windows: $(basename "$zip"), $(du -k "$zip" | cut -f1) KiB"
scripts/windows-smoke-test.sh "$zip" "$dir/smoke"
# Qt's source, given beside the ZIP and named in its offer; pocketfft's notice in licenses\.
sources_zip=${zip%.zip}-sources.zip
scripts/windows-sources.sh "$sources_zip"
grep -q 'debian-sources/qt6-base_6\.4\.2+dfsg-10\.dsc$' <<<"$(unzip -l "$sources_zip")" ||
  { echo "windows: $(basename "$sources_zip") lacks Qt's source" >&2; exit 1; }
offer=$(unzip -p "$zip" '*/licenses/Qt-source-offer.txt')
grep -qF "$(basename "$sources_zip")" <<<"$offer" ||
  { echo "windows: the Qt source offer does not name $(basename "$sources_zip")" >&2; exit 1; }
grep -q '/licenses/pocketfft/LICENSE\.txt$' <<<"$(unzip -l "$zip")" ||
  { echo "windows: the ZIP lacks pocketfft's licence" >&2; exit 1; }

echo "=== windows: workflow lint"
scripts/lint-workflows.sh

echo "windows stage: $((SECONDS - started)) s"
