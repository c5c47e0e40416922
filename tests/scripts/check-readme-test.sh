#!/usr/bin/env bash
# scripts/check-readme.sh passes a README whose paths, installed programs and run.sh options
# exist, and fails (naming the culprit) one that names a missing file, program or option.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# expect <0|1> <text the output must hold, or empty> <README text>
expect() {
  local want="$1" words="$2" rc=0
  printf '%s\n' "$3" > "$dir/README.md"
  bash scripts/check-readme.sh "$dir/README.md" > "$dir/out" 2>&1 || rc=$?
  if [ "$rc" -ne "$want" ] || { [ -n "$words" ] && ! grep -qF -- "$words" "$dir/out"; }; then
    echo "FAILED: expected exit $want with '$words' for: $3 (got $rc: $(cat "$dir/out"))" >&2
    failures=1
  fi
}

good='## `bash scripts/run.sh`: the agent
Run `bash scripts/run.sh --stop`, see docs/ and `/opt/vlagent/tools/vlsc query Keelhold`.
`--server URL` uses your own server; scripts/install-agent.sh, tools/vlreg and src/Platform/.'
expect 0 "" "$good"
expect 1 "docs/nowhere.md, which does not exist" "$good
See docs/nowhere.md."
expect 1 "scripts/gone.sh, which does not exist" "Then bash scripts/gone.sh."
expect 1 "/opt/vlagent/tools/vlnothing, which no install rule" "Run /opt/vlagent/tools/vlnothing."
expect 1 "run.sh --reinstall, which run.sh does not accept" "Then bash scripts/run.sh --reinstall."
expect 1 "run.sh --turbo, which run.sh does not accept" '## `bash scripts/run.sh`
`--turbo` makes it quick.'
# A path inside an installed one is no path of the tree.
expect 0 "" "Logs: /opt/vlagent/vl_logs/ and /var/lib/vlagent/src/x."

[ "$failures" -eq 0 ] && echo "check-readme-test: every case passed."
exit "$failures"
