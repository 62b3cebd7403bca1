#!/usr/bin/env bash
# Compiles the Windows-only sources with mingw-w64, so they keep building although they
# cannot run here. Header-only dependencies are taken from the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++

shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/nlohmann "$shim/nlohmann"

shopt -s nullglob
for src in engine/*/*_windows.cpp engine/*_windows.cpp window/*_windows.cpp; do
  echo "mingw-w64: $src"
  "$cxx" -std=c++20 -municode -DUNICODE -D_UNICODE -Wall -Wextra -Werror \
    -I. -Iengine -isystem "$shim" -fsyntax-only "$src"
done
