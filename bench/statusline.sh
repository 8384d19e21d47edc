#!/usr/bin/env bash
# Whole-process cost of the status-line mode, the command Claude Code runs on every refresh,
# against /bin/true and cat on the same input in the same run (and ccstatusline where it is
# installed). Reports medians and ratios to /bin/true; hyperfine subtracts its shell's start.
#
#   bash bench/statusline.sh [path/to/vigilorb-companion] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
exe="${1:-build/default/bin/vigilorb-companion}"
runs="${2:-300}"
[ -x "$exe" ] || { echo "build first: cmake --build --preset default --target vigilorb-companion" >&2; exit 1; }
exe="$(realpath "$exe")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A realistic refresh as a subscriber's Claude Code sends it.
cat > "$work/input.json" <<'JSON'
{"session_id":"b88d1fae-6c1b-4f39-9d0e-2b1c0a9e7f11","transcript_path":"/home/u/.claude/projects/p/b88d1fae.jsonl","cwd":"/home/u/p","model":{"id":"claude-opus-4-5","display_name":"Opus"},"workspace":{"current_dir":"/home/u/p","project_dir":"/home/u/p"},"version":"2.1.197","output_style":{"name":"default"},"cost":{"total_cost_usd":0.42,"total_duration_ms":91000,"total_api_duration_ms":12000,"total_lines_added":10,"total_lines_removed":2},"context_window":{"used_tokens":42000,"max_tokens":200000},"rate_limits":{"five_hour":{"used_percentage":37.5,"resets_at":1796888558},"seven_day":{"used_percentage":12,"resets_at":1797316958}}}
JSON
# Everything the runs write stays in the temporary folder.
export XDG_DATA_HOME="$work/data" HOME="$work/home"
mkdir -p "$HOME"

ccstatusline=""
for candidate in tools/agents/node_modules/.bin/ccstatusline node_modules/.bin/ccstatusline "${CCSTATUSLINE:-}"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then ccstatusline="$(realpath "$candidate")"; break; fi
done
[ -n "$ccstatusline" ] || echo "ccstatusline not installed (CCSTATUSLINE=path/to/ccstatusline to include it)" >&2

commands='[{"name":"/bin/true","argv":["/bin/true"]},{"name":"cat","argv":["/bin/cat"]},
  {"name":"vigilorb-companion","argv":["'"$exe"'","--claude-statusline","bench"]}'
# A Node program: fewer runs are plenty.
[ -z "$ccstatusline" ] || commands+=',{"name":"ccstatusline","argv":["'"$ccstatusline"'"],"every":10}'
python3 bench/spawn_timing.py "$runs" "$work/input.json" "$commands]"
# Drop the inbox files of the runs.
rm -rf "$XDG_DATA_HOME"
