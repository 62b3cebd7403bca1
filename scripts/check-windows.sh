#!/usr/bin/env bash
# Compiles every source that is not POSIX-only with mingw-w64, syntax only: the engine with all
# its folders, the window and the program entry. Debian has no Windows builds of OpenCV, Qt,
# libzip or pugixml, so their Linux headers stand in; mingw sees only their own folders,
# never the rest of /usr/include, so that a Linux header cannot hide a Windows mistake.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++

shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
qt=/usr/include/x86_64-linux-gnu/qt6
for entry in /usr/include/nlohmann /usr/include/opencv4/opencv2 \
  "$qt/QtCore" "$qt/QtGui" "$qt/QtWidgets" \
  /usr/include/zip.h /usr/include/zipconf.h /usr/include/pugixml.hpp /usr/include/pugiconfig.hpp \
  /usr/include/xlsxwriter.h /usr/include/xlsxwriter; do
  ln -s "$entry" "$shim/$(basename "$entry")"
done
ln -s /usr/lib/python3/dist-packages/pythran/pythonic/numpy/fft/pocketfft.hpp \
  "$shim/pocketfft_hdronly.h"

mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
  'engine/*.cpp' 'window/*.cpp' vantrel_gui_progress.cpp | grep -v '_posix\.cpp$' | sort)

check() {
  "$cxx" -std=c++20 -municode -DUNICODE -D_UNICODE -DNOMINMAX \
    -DQT_NO_CONTEXTLESS_CONNECT -DQT_NO_CAST_FROM_ASCII -DVANTREL_VERSION='"0.0.0"' \
    -Wall -Wextra -Wpedantic -Wold-style-cast -Werror \
    -I. -Iengine -isystem "$shim" -isystem "$shim/QtCore" -isystem "$shim/QtGui" \
    -isystem "$shim/QtWidgets" -fsyntax-only "$1" && echo "mingw-w64: $1"
}
export -f check
export cxx shim
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'check "$1"' _ {}
echo "mingw-w64: ${#sources[@]} sources checked"
