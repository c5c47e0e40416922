#!/usr/bin/env bash
# Checks that what a README names exists: every path of the tree it names (scripts/, docs/,
# tools/, src/, tests/, bench/), every program it names in the install folder's vl_bin/ and
# tools/ (an install rule of the tree installs it), and every option it gives run.sh (run.sh
# accepts it and its help names it). Prints each missing one and exits 1; 0 when all exist.
#
#   bash scripts/check-readme.sh [README]     (default: README.md of this tree)
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
readme=$(realpath "${1:-$tree/README.md}")
cd "$tree"
[ -f "$readme" ] || { echo "no README at $readme" >&2; exit 2; }
missing=0
miss() { echo "$readme names $1, which $2" >&2; missing=1; }

# Paths of the tree: not part of a longer path (/opt/vlagent/tools/vlsc is no tree path).
for path in $(grep -oP '(?<![\w./-])(scripts|docs|tools|src|tests|bench)/([\w.-]+/?)*' "$readme" | sed 's/\.$//' | sort -u); do
  [ -e "$path" ] || miss "$path" "does not exist"
done

# Programs of the install folder.
for installed in $(grep -oP '/opt/vlagent/(vl_bin|tools)/[\w.-]*\w' "$readme" | sort -u); do
  name=${installed##*/}
  grep -rqs --include=CMakeLists.txt -E "install\(TARGETS ([^)]* )?$name( |\))" src tools ||
    miss "$installed" "no install rule of the tree installs"
done

# Options given to run.sh: "run.sh --x", and the options the run.sh section shows on their own.
help=$(bash scripts/run.sh --help)
options=$( { grep -oP 'run\.sh( --[a-z][\w-]*)+' "$readme" | grep -oP -- '--[a-z][\w-]*' || true
             sed -n '/^## .*scripts\/run\.sh/,/^## /p' "$readme" | grep -oP '(?<=`)--[a-z][\w-]*' || true; } | sort -u)
for option in $options; do
  grep -qE "^[[:space:]]*([-a-z|]*\|)?$option(\|[-a-z|]*)?\)" scripts/run.sh || miss "run.sh $option" "run.sh does not accept"
  grep -qF -- "$option" <<< "$help" || miss "run.sh $option" "run.sh --help does not name"
done

exit "$missing"
