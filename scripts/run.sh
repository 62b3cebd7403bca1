#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"

if [[ ! -x build/release/window/vantrel_gui_progress ]]; then
  echo "The engine is built; the window program does not exist yet." >&2
  exit 0
fi
exec build/release/window/vantrel_gui_progress
