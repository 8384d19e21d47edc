#!/usr/bin/env bash
# Whole-process cost of `vigilorb-companion --status`, which status bars run every few seconds,
# against /bin/true and the status-line mode in the same run, over a snapshot and a quota
# history of 35 days with a reading every minute in each of four windows (bench/status_fixture),
# once with a change every minute (the most --status can have to read) and once with whole
# percentages (what agents report).
# Reports medians and ratios to /bin/true.
#
#   bash bench/status.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
runs="${2:-300}"
exe="$build/bin/vigilorb-companion"
fixture="$build/bin/status_fixture"
[ -x "$exe" ] && [ -x "$fixture" ] || {
  echo "build first: cmake --build --preset default --target vigilorb-companion status_fixture" >&2; exit 1; }
exe="$(realpath "$exe")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" HOME="$work/home"
mkdir -p "$HOME"
# The status line reads a refresh on standard input; --status reads nothing there.
echo '{"session_id":"s","rate_limits":{"five_hour":{"used_percentage":37.5,"resets_at":1796888558}}}' > "$work/input.json"
for history in "a changed reading every minute" "whole percentages"; do
  rm -rf "$XDG_DATA_HOME"
  start=$(date +%s%N)
  if [ "$history" = "whole percentages" ]; then "$fixture" "$XDG_DATA_HOME" --whole-percent; else "$fixture" "$XDG_DATA_HOME"; fi
  db="$XDG_DATA_HOME/VigilorbCompanion/quota-history-v1.sqlite"
  echo
  echo "== 35 days, $history: written in $(( ($(date +%s%N) - start) / 1000000 )) ms," \
    "$(sqlite3 "$db" 'SELECT count(*) FROM samples') readings kept, $(du -k "$db" | cut -f1) KiB"
  "$exe" --status | head -4
  python3 bench/spawn_timing.py "$runs" "$work/input.json" '[{"name":"/bin/true","argv":["/bin/true"]},
    {"name":"--claude-statusline","argv":["'"$exe"'","--claude-statusline","bench"]},
    {"name":"--status","argv":["'"$exe"'","--status"]},
    {"name":"--status --json","argv":["'"$exe"'","--status","--json"]},
    {"name":"--status --format waybar","argv":["'"$exe"'","--status","--format","waybar"]}]'
done
