#!/usr/bin/env bash
# `run.sh --uninstall` leaves nothing of the agent: no process of the install folder (the
# driver's fanotify groups go with its processes), no folder, service or account of it, the
# top-level folders as before; a second call finds nothing to remove; and run.sh afterwards
# installs afresh. Slow (a run of run.sh with its first inventory of the machine) and
# machine-wide: run it once, as root, with nothing else holding the machine's program starts.
#
#   bash tests/machine/uninstall-test.sh [--installed]
#
# --installed: an agent that run.sh set up runs already (CI's run); it is removed and checked
# first. The test ends with the agent removed.
set -euo pipefail
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "uninstall-test.sh installs the agent machine-wide: run it as root" >&2; exit 1; }
installed=0
case "${1:-}" in --installed) installed=1 ;; "") ;; *) echo "usage: $0 [--installed]" >&2; exit 2 ;; esac

root=$(realpath -m "${VL_ROOT:-/}")
install="${root%/}/opt/vlagent"
folders=("$install" "${root%/}/var/lib/vlagent" "${root%/}/etc/vlagent" "${root%/}/run/vlagent")
log=$(mktemp)
trap 'rm -f "$log"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# "pid image" of every process whose image lies in the install folder.
agent_processes() {
  local exe image pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    image=$(readlink "$exe" 2>/dev/null) || continue
    case "$image" in "$install"/*) echo "$pid $image" ;; esac
  done
  return 0
}

# The pids among the given ones that hold a fanotify group.
fanotify_holders() {
  local pid
  for pid in "$@"; do
    grep -qs '^fanotify' /proc/"$pid"/fdinfo/* && echo "$pid"
  done
  return 0
}

# What the machine has beside the agent: accounts, groups and the top-level folders it installs
# into. The test suite's own accounts (vlt...) come and go with tests that may run meanwhile.
machine_state() {
  cut -d: -f1 /etc/passwd | grep -v '^vlt' | sort
  echo '--'
  cut -d: -f1 /etc/group | grep -v '^vlt' | sort
  echo '--'
  ls -A "${root%/}/opt" "${root%/}/var/lib" "${root%/}/etc" "${root%/}/run" 2>/dev/null | grep -v '^$' | sort
}

# Removes the running agent whose processes are given, and checks that nothing of it is left.
uninstall_and_check() {
  local pids=("$@") pid
  bash scripts/run.sh --uninstall 2>&1 | tee "$log"
  grep -qx "Removed $install (the programs, logs and databases)." "$log" || fail "--uninstall did not name the install folder"
  for pid in "${pids[@]}"; do
    if [ -d "/proc/$pid" ]; then
      case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in "$install"/*) fail "process $pid of the agent still runs" ;; esac
    fi
  done
  [ -z "$(agent_processes)" ] || fail "processes of the agent still run: $(agent_processes | tr '\n' ' ')"
  for pid in $(ls /proc | grep -x '[0-9]*'); do
    grep -qs '^fanotify' /proc/"$pid"/fdinfo/* || continue
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in "$install"/*) fail "process $pid of the agent holds a fanotify group" ;; esac
  done
  for dir in "${folders[@]}"; do [ ! -e "$dir" ] || fail "$dir is left"; done
  [ -z "$(ls -d /tmp/vlagent-demo.* 2>/dev/null)" ] || fail "a demonstration folder below /tmp is left"
  bash scripts/run.sh --uninstall 2>&1 | tee "$log"
  [ "$(cat "$log")" = "Nothing of the agent to remove." ] ||
    fail "a second --uninstall found something to remove"
}

# The agent's processes now, at least one of them holding a fanotify group (the driver).
running_agent() {
  local pids
  pids=$(agent_processes | cut -d' ' -f1)
  [ -n "$pids" ] || fail "no process of the agent runs"
  # shellcheck disable=SC2086
  [ -n "$(fanotify_holders $pids)" ] || fail "no process of the agent holds a fanotify group"
  echo $pids
}

if [ "$installed" -eq 1 ]; then
  echo "== Removing the agent that runs"
  agent=$(running_agent)
  # shellcheck disable=SC2086
  uninstall_and_check $agent
else
  echo "== Removing what an earlier run left"
  bash scripts/run.sh --uninstall
fi
before=$(machine_state)

echo "== run.sh on the machine without the agent"
bash scripts/run.sh 2>&1 | tee "$log" || fail "run.sh failed"
grep -q '^== Building (Release) and staging the install folder' "$log" || fail "run.sh did not install afresh"
grep -q 'Operation not permitted (blocked by the agent' "$log" || fail "run.sh did not show the blocked start"
agent=$(running_agent)
# shellcheck disable=SC2086
uninstall_and_check $agent
[ "$(machine_state)" = "$before" ] || fail "accounts or top-level folders differ: $(diff <(echo "$before") <(machine_state) || true)"
echo "uninstall-test: run.sh --uninstall left nothing of the agent, twice, and run.sh installed afresh in between."
