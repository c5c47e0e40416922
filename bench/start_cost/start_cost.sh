#!/usr/bin/env bash
# What a program start costs on this machine as it is now (with or without the agent that
# scripts/run.sh leaves running): N starts each of
#   - an inventoried program (/bin/true, which the first scan of the fixed drives records), and
#   - a new program of a user: a copy of /bin/true with one byte more (content no scan has seen,
#     so with the agent each start asks the server the one-file question), started as nobody
#     from a folder below /tmp.
# Each start must exit 0, else the run fails (exit 1). Prints one "RESULT name=value" line per
# figure (microseconds per start, fork and exec of a shell loop included).
#
#   bash bench/start_cost/start_cost.sh [--starts N] [--label TEXT]
set -euo pipefail
starts=1000
label=now
while [ $# -gt 0 ]; do
  case "$1" in
    --starts) starts="$2"; shift 2 ;;
    --label) label="$2"; shift 2 ;;
    *) echo "usage: $0 [--starts N] [--label TEXT]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "start_cost.sh starts a program as nobody: run it as root" >&2; exit 1; }

work=$(mktemp -d /tmp/vl-start-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cp /bin/true "$work/new-program"
printf '\n' >> "$work/new-program"
chmod 0755 "$work/new-program"

# Runs `program` N times as `user` (root: as is); prints the microseconds per start.
per_start() {
  local user=$1 program=$2
  local loop="i=0; while [ \$i -lt $starts ]; do \"$program\" || exit 1; i=\$((i+1)); done"
  local begin end
  begin=$(date +%s%N)
  if [ "$user" = root ]; then
    sh -c "$loop" || { echo "a start of $program failed" >&2; exit 1; }
  else
    runuser -u "$user" -- sh -c "$loop" || { echo "a start of $program as $user failed" >&2; exit 1; }
  fi
  end=$(date +%s%N)
  echo $(( (end - begin) / 1000 / starts ))
}

# One warm-up round each, so the first start's cold reads do not count.
per_start root /bin/true >/dev/null
per_start nobody "$work/new-program" >/dev/null
echo "RESULT ${label}_inventoried_us=$(per_start root /bin/true)"
echo "RESULT ${label}_new_program_us=$(per_start nobody "$work/new-program")"
