#!/usr/bin/env bash
# Unpacks the portable ZIP into a Korean-named folder, puts a target image into its targets
# folder and starts the program there under Wine on Xvfb, with WINEPATH unset so that only
# the DLLs in the folder serve: its window must come up (a screenshot is kept as window.png)
# and close cleanly on a close request.
#
#   scripts/windows-smoke-test.sh <zip> <work-folder>
#
# Runs in the Wine prefix of $WINEPREFIX (scripts/test-windows.sh sets it up).
set -euo pipefail
zip=$(realpath "$1")
work=$2
rm -rf "$work"
mkdir -p "$work/광고 점검"
work=$(cd "$work" && pwd)
unzip -q "$zip" -d "$work/광고 점검"
app=$(echo "$work/광고 점검"/*/)
app=${app%/}
target=$(ls /usr/share/icons/hicolor/256x256/apps/*.png | head -1)
cp "$target" "$app/targets/"

unset WINEPATH
export SMOKE_APP=$app SMOKE_WORK=$work
xvfb-run -a -s "-screen 0 1280x1024x24" bash -euo pipefail -c '
  cd "$SMOKE_APP"
  wine ./vantrel_gui_progress.exe >"$SMOKE_WORK/program.log" 2>&1 &
  program=$!
  deadline=$((SECONDS + 180))
  until xwininfo -root -tree 2>/dev/null | grep -q "\"Vantrel AI\""; do
    if ! kill -0 "$program" 2>/dev/null; then
      echo "windows smoke: the program ended before its window came up" >&2
      cat "$SMOKE_WORK/program.log" >&2
      exit 1
    fi
    ((SECONDS < deadline)) || { echo "windows smoke: no window after 180 s" >&2; exit 1; }
    sleep 0.5
  done
  # The screenshot is for a person to look at.
  import -window root "$SMOKE_WORK/window.png" || true
  wine taskkill /im vantrel_gui_progress.exe >/dev/null 2>&1
  deadline=$((SECONDS + 60))
  while kill -0 "$program" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "windows smoke: the program did not end after a close request" >&2; exit 1; }
    sleep 0.5
  done
  status=0
  wait "$program" || status=$?
  if ((status != 0)); then
    echo "windows smoke: the program ended with status $status" >&2
    cat "$SMOKE_WORK/program.log" >&2
    exit 1
  fi
'
echo "windows smoke: the window came up in \"$app\" and closed cleanly ($work/window.png)"
