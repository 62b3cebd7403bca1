#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the project needs.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  libopencv-dev qt6-base-dev libgl-dev
  libzip-dev libpugixml-dev nlohmann-json3-dev zlib1g-dev libxlsxwriter-dev
  # pocketfft's header, which Debian ships only inside pythran
  python3-pythran
  # tests and benchmarks; PIL reads the evidence images' text back, LibreOffice opens the
  # result workbook, poppler reads and renders the run's report, pngcheck checks tear sheets
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev python3-pil
  libreoffice-calc-nogui poppler-utils pngcheck
  # photos for the pages on which the confirmation of a detection is tested and measured
  lomiri-wallpapers-20.04 lomiri-wallpapers-16.04
  # the browser the tests drive, a display for it, fonts for Korean text
  chromium xvfb xauth x11-utils imagemagick fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core
  # a window manager and a way to ask it which window has the focus (the browser's window test)
  icewm xdotool
  # the Windows stage: mingw-w64 cross builds of the program and of the units without DLLs, tests
  # under Wine (wine provides /usr/bin/wine; wine64 alone is not on the PATH), GoogleTest's
  # source for the cross build, a Korean locale for a Korean Windows, node for the workflow lint
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest locales nodejs
  # the Windows libraries built from Debian's source packages (scripts/build-windows-prefix.sh):
  # dpkg-source unpacks them, nasm assembles libjpeg-turbo's SIMD code; unzip and xdotool for
  # the ZIP's smoke test, Symbola for emoji under Wine
  dpkg-dev nasm patch xz-utils unzip xdotool fonts-symbola
  # desktop open action on Linux
  xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's nodejs comes without npm; a nodejs from elsewhere may bring its own.
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
fi
