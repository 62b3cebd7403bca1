#!/usr/bin/env bash
# Builds the program and starts it from a ready demo folder, build/demo: the executable beside
# a sample sites.xlsx whose sites are the local demo pages of demo/pages, and the sample
# advertisements of demo/targets. Press Start; detections appear in build/demo/captures.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release  # build/release (CMakePresets.json)
cmake --build build/release -j "$(nproc)"

demo=build/demo
mkdir -p "$demo"
cp build/release/window/vantrel_gui_progress "$demo/"
rm -rf "$demo/pages" "$demo/targets"
cp -r demo/pages demo/targets "$demo/"
build/release/window/vantrel_demo_sites "$demo/sites.xlsx" \
  "$demo/pages/news.html" "$demo/pages/shop.html" "$demo/pages/blog.html" "$demo/pages/notice.html"

echo "Demo folder: $demo (captures are written to $demo/captures)"
exec "$demo/vantrel_gui_progress"
