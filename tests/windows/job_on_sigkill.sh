#!/usr/bin/env bash
# The job object ends the browser and its child also when our process is killed from the
# Linux side (SIGKILL, no chance to clean up): the Wine counterpart of a process killed by the
# task manager. Runs under the Windows stage's environment (WINEPREFIX and so on).
#   job_on_sigkill.sh <cdp_windows_test.exe>
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
report=$work/pids.txt

# Z: is the Linux root in a Wine prefix.
wine "$program" --host-browser "Z:${report//\//\\}" &
host=$!
for _ in $(seq 600); do
  [[ -s $report ]] && break
  sleep 0.1
done
if [[ ! -s $report ]]; then
  kill -9 "$host" 2>/dev/null || true
  echo "the host never reported its browser" >&2
  exit 1
fi
read -r browser child <"$report"
kill -9 "$host"
wait "$host" 2>/dev/null || true
wine "$program" --processes-end "$browser" "$child"
echo "browser $browser and its child $child ended with the killed host"
