#!/usr/bin/env bash
# Unpacks the portable ZIP into a Korean-named folder, puts a target image into its targets
# folder and starts the program there under Wine on Xvfb, with WINEPATH unset so that only
# the DLLs in the folder serve: its window must come up, a press of Start must run with the
# sample workbook and the target (no browser is found under Wine, so the run ends there, telling
# the operator to install Chrome) and leave its log and result workbook in captures/, and the
# program must close cleanly on a close request. A screenshot after the run is kept as window.png.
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
  # Start has the focus when the window opens: a space presses it.
  window=$(xdotool search --name "^Vantrel AI\$" | head -1)
  xdotool key --window "$window" space
  deadline=$((SECONDS + 120))
  until grep -qs "실행 종료" "$SMOKE_APP"/captures/log_*.txt; do
    ((SECONDS < deadline)) || { echo "windows smoke: the run did not end within 120 s" >&2; exit 1; }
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
# The run counted the sample workbook's one site in use and the one target, and wrote its
# result workbook with both sheets and that site beside the log.
log=$(echo "$app"/captures/log_*.txt)
for line in "사이트 수: 1개" "타겟 이미지 수: 1개" "Google Chrome을 설치하거나"; do
  grep -qF "$line" "$log" || { echo "windows smoke: \"$line\" is not in the run's log" >&2; cat "$log" >&2; exit 1; }
done
python3 - "$app"/captures/결과_*.xlsx <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as book:
    text = "".join(book.read(name).decode("utf-8") for name in book.namelist()
                   if name.endswith(".xml"))
for wanted in ("방문 기록", "사이트 요약", "https://www.example.com/"):
    if wanted not in text:
        sys.exit(f"windows smoke: the result workbook does not hold {wanted!r}")
PY
echo "windows smoke: in \"$app\" the window came up, the run counted 1 site and 1 target and wrote $(basename "$log") and $(basename "$app"/captures/결과_*.xlsx), and the program closed cleanly ($work/window.png)"
