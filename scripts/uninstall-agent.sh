#!/usr/bin/env bash
# Removes what scripts/run.sh and the install step put on this machine (as root), after
# `run.sh --stop` has ended the services and the local server (`run.sh --uninstall` does both):
# ends any process still running a program of the install folder (by its pid), deletes the
# services Keelhold, VlDriver and VlDriverHelper, removes every account's user folder of the
# agent (Pakrun.exe -r), then the install folder, the agent's data, registry and runtime folders,
# its environment file and a demonstration folder left below /tmp. VL_ROOT, VL_REGISTRY_DIR and
# VL_RUNTIME_DIR are honoured as run.sh honours them. Says what it removed; with nothing of the
# agent left it says so and changes nothing. The Debian packages and the clone's build folders stay.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "uninstall-agent.sh removes a service and a driver: run it as root" >&2; exit 1; }

root=$(realpath -m "${VL_ROOT:-/}")
install="${root%/}/opt/vlagent"
registry=$(realpath -m "${VL_REGISTRY_DIR:-${root%/}/var/lib/vlagent/registry}")
runtime=$(realpath -m "${VL_RUNTIME_DIR:-${root%/}/run/vlagent}")
removed=0

# Processes whose image lies in the install folder (a deleted image included).
agent_pids() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null)" in "$install"/*) echo "$pid" ;; esac
  done
  return 0
}

for pid in $(agent_pids); do
  name=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
  kill -TERM "$pid" 2>/dev/null || continue
  for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  [ -d "/proc/$pid" ] && kill -KILL "$pid" 2>/dev/null
  echo "Ended ${name#"$install"/} (pid $pid)."
  removed=1
done

if [ -x "$install/tools/vlsc" ]; then
  for service in Keelhold VlDriver VlDriverHelper; do
    "$install/tools/vlsc" query "$service" >/dev/null 2>&1 || continue
    "$install/tools/vlsc" delete "$service" >/dev/null
    echo "Removed the service $service."
    removed=1
  done
fi

# Each account's ~/.config/Corvane/VlAgent (the tray program's files), through the agent's own tool.
if [ -x "$install/vl_bin/Pakrun.exe" ] && [ -d "$registry" ]; then
  if "$install/vl_bin/Pakrun.exe" -r; then
    echo "Removed the agent's folder of every account that had one (Pakrun.exe -r)."
  else
    echo "Pakrun.exe -r could not remove every account's folder of the agent (see above)." >&2
  fi
fi

# A folder of the agent's; never the root itself or a top-level folder a variable named by mistake.
remove_folder() {
  local dir="$1" what="$2"
  [ -e "$dir" ] || return 0
  case "$dir" in /[!/]*/?*) ;; *) echo "Left $dir alone: not a folder of the agent's." >&2; return 0 ;; esac
  rm -rf --one-file-system -- "$dir"
  echo "Removed $dir ($what)."
  removed=1
}
remove_folder "$install" "the programs, logs and databases"
remove_folder "$registry" "the registry folder with the services and settings"
remove_folder "$runtime" "the runtime folder"
remove_folder "${root%/}/var/lib/vlagent" "the demonstration folder and the local server's records"
remove_folder "${root%/}/etc/vlagent" "the environment file"
for dir in /tmp/vlagent-demo.??????; do
  [ -d "$dir" ] && remove_folder "$dir" "a demonstration copy"
done

# Below a VL_ROOT of its own, the folders run.sh made for these stay only when they hold more.
if [ "$root" != / ]; then
  for dir in opt var/lib var etc run; do rmdir "$root/$dir" 2>/dev/null || true; done
fi

[ "$removed" -eq 1 ] || echo "Nothing of the agent to remove."
