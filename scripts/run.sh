#!/usr/bin/env bash
# Sets up and runs the agent on this machine (as root): installs the Debian packages, builds
# Release, stages the install folder, starts a local management server with a demonstration
# policy, runs the install step and starts the service, then shows the main job: a program in
# the demonstration folder runs, one on the deny list fails with "Operation not permitted",
# there and anywhere else on the machine (the driver holds every start of the machine), and its
# event reaches the server. The agent is left running; its first scan inventories the machine's
# fixed drives meanwhile, as an installation's does.
#
#   bash scripts/run.sh [--server URL]   set up and run; while the agent runs, a second run
#                                        skips the build and the install and shows the job again
#   bash scripts/run.sh --stop           stop the service (and a scan it runs), the driver and
#                                        the local server
#   bash scripts/run.sh --uninstall      stop them and remove everything this installed
#
# --server URL uses your own management server instead of the local one; its policy then
# decides what runs. VL_ROOT (default /) puts the agent's files into a folder; the driver still
# holds every program start of the machine. VL_DEMO_WAIT_SECONDS (default 3600) bounds the wait
# for the first policy.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=run
server_url=""
while [ $# -gt 0 ]; do
  case "$1" in
    --stop) mode=stop; shift ;;
    --uninstall) mode=uninstall; shift ;;
    --server) server_url="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--server URL] | --stop | --uninstall" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh sets up a service and a driver: run it as root" >&2; exit 1; }

root=$(realpath -m "${VL_ROOT:-/}")
install="${root%/}/opt/vlagent"
demo="${root%/}/var/lib/vlagent/demo"
programs="$demo/programs"   # the demonstration programs
server_dir="$demo/server"
vlsc="$install/tools/vlsc"
vlreg="$install/tools/vlreg"
scanner="$install/vl_bin/Siftwell.exe"
# The scanner's exit code of a completed scan, as the service logs it.
scan_done='Siftwell.exe is terminated. Exit code = 2004.'

# STATE, PID, SUPERVISOR of a service; empty when the tool or the service is missing.
service_field() {
  [ -x "$vlsc" ] || return 0
  "$vlsc" query "$1" 2>/dev/null | awk -v f="$2" '$1 == f { print $2 }'
}

# Ends a service's supervisor by its pid and waits for the service to stop.
stop_service() {
  local name="$1" supervisor
  supervisor=$(service_field "$name" SUPERVISOR)
  if [ -z "$supervisor" ] || [ "$supervisor" = 0 ]; then
    echo "$name is not running."
    return 0
  fi
  kill -TERM "$supervisor"
  for _ in $(seq 120); do
    [ "$(service_field "$name" STATE)" = STOPPED ] && { echo "$name stopped."; return 0; }
    sleep 1
  done
  echo "$name did not stop within 120 s (supervisor $supervisor)" >&2
  return 1
}

# The pid in the server's pid file when that process is still our vlserver.
local_server_pid() {
  local pid
  pid=$(cat "$server_dir/pid" 2>/dev/null) || return 0
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$install/tools/vlserver" ] && echo "$pid"
  return 0
}

# The pids of the scanners the service started (its children that run our Siftwell.exe).
scanner_pids() {
  local service_pid pid
  service_pid=$(service_field Keelhold PID)
  [ -n "$service_pid" ] && [ "$service_pid" != 0 ] || return 0
  for pid in $(cat /proc/"$service_pid"/task/*/children 2>/dev/null); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$scanner" ] && echo "$pid"
  done
  return 0
}

# Whether the service logged a completed scan (in its log or a rotated one).
scan_complete() {
  zgrep -qF "$scan_done" "$install"/vl_logs/Keelhold* 2>/dev/null
}

# The scanner's newest line on its walk in the current scan: the root, the folder it is in and
# what it visited.
walk_line() {
  tr -d '\r' < "$install/vl_logs/Siftwell.log" 2>/dev/null |
    sed -n -e 's/^.*INVENTORY SCAN HAS BEEN STARTED.*$/-/p' \
      -e 's/^.*\] - Inventory \(walks\|has walked\) \(.*\)  \[.*$/\1 \2/p' | tail -1 | grep -v '^-$' || true
}

# One line on the first inventory's state.
scan_progress() {
  local pids walked ended
  if scan_complete; then
    echo "the inventory is complete, the policy follows"
    return 0
  fi
  pids=$(scanner_pids | tr '\n' ' ' | sed 's/ $//')
  walked=$(walk_line)
  ended=$(zgrep -a -h -o 'Siftwell.exe is terminated. Exit code = [-0-9]*' "$install"/vl_logs/Keelhold* 2>/dev/null |
          tail -1 | grep -o -- '-\{0,1\}[0-9]*$' || true)
  if [ -z "$pids" ] && [ -n "$ended" ]; then
    echo "the last scan ended without completing (Siftwell.exe exit code $ended, see Keelhold.log and Siftwell.log)"
  elif [ -z "$pids" ]; then
    echo "the scan starts shortly"
  elif [ -n "$walked" ]; then
    echo "the scan (Siftwell.exe, pid $pids) $walked"
  else
    echo "the scan (Siftwell.exe, pid $pids) prepares its walk of the fixed drives"
  fi
}

stop_all() {
  local scans pid
  scans=$(scanner_pids)
  stop_service Keelhold
  # The service ends its scan as it stops; one that outlived it is ended here.
  for pid in $scans; do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$scanner" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
    [ -d "/proc/$pid" ] && kill -KILL "$pid" 2>/dev/null
    echo "The scan (Siftwell.exe, pid $pid) stopped."
  done
  stop_service VlDriver
  local pid
  pid=$(local_server_pid)
  if [ -n "$pid" ]; then
    kill -TERM "$pid"
    for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
    echo "The local management server stopped."
  fi
  rm -f "$server_dir/pid"
}

if [ "$mode" = stop ]; then
  stop_all
  exit 0
fi
if [ "$mode" = uninstall ]; then
  [ -e "$install" ] && stop_all
  bash scripts/uninstall-agent.sh
  exit 0
fi

# CMake's progress lines of a build, one when the percentage moves and at least one a minute;
# all of its output goes to the build folder's build.log, whose end is shown when it fails.
build_with_progress() {
  local dir="$1" log="$1/build.log"
  if ! cmake --build "$dir" -j "$(nproc)" 2>&1 | tee "$log" | {
      local line percent shown="" last=$SECONDS
      while IFS= read -r line; do
        percent=$(expr "$line" : '\(\[ *[0-9]*%\]\)' || true)
        if { [ -n "$percent" ] && [ "$percent" != "$shown" ]; } || [ $((SECONDS - last)) -ge 60 ]; then
          echo "  $line"
          [ -n "$percent" ] && shown=$percent
          last=$SECONDS
        fi
      done
    }; then
    tail -n 40 "$log" >&2
    echo "the build failed: $log" >&2
    exit 1
  fi
}

export VL_ROOT="$root"
if [ "$(service_field Keelhold STATE)" = RUNNING ]; then
  echo "== The agent runs already; showing its job again."
else
  echo "== Installing the packages the build needs"
  bash scripts/install-deps.sh
  echo "== Building (Release) and staging the install folder $install"
  source scripts/compiler-cache.sh
  cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_BENCH=OFF "${compiler_cache[@]}" >/dev/null
  build_with_progress build/run
  cmake --install build/run --prefix "$install" >/dev/null
fi

# The denied program: a copy of true with bytes of its own appended (the loader ignores them),
# so its content is on the deny list and no other program of the machine shares it.
# Each copy is written from its parts: once the agent denies the content, no process but the
# agent's own may open a file holding it, not even to copy or hash it.
mkdir -p "$programs" "$server_dir"
denied_content() { cat /usr/bin/true; printf '\nvlagent demonstration: this content is denied\n'; }
write_denied() {
  rm -f "$1.tmp"
  denied_content > "$1.tmp"
  chmod 0755 "$1.tmp"
  mv "$1.tmp" "$1"
}
denied_hash=$(denied_content | sha1sum | cut -c1-40)

records=""
if [ -z "$server_url" ]; then
  records="$server_dir/records"
  if [ -z "$(local_server_pid)" ]; then
    # The agent keeps the address it registered with: a restarted server takes its old port.
    for port in $(cat "$server_dir/port" 2>/dev/null) 0; do
      rm -f "$server_dir/port"
      setsid "$install/tools/vlserver" --listen "127.0.0.1:$port" --port-file "$server_dir/port" \
        --deny-sha1 "$denied_hash" --log-level INFO --record-dir "$records" > "$server_dir/vlserver.log" 2>&1 < /dev/null &
      echo $! > "$server_dir/pid"
      for _ in $(seq 100); do [ -s "$server_dir/port" ] || [ -z "$(local_server_pid)" ] && break; sleep 0.1; done
      [ -s "$server_dir/port" ] && break
    done
    [ -s "$server_dir/port" ] || { echo "the local management server did not start: $server_dir/vlserver.log" >&2; exit 1; }
  fi
  server_url="http://127.0.0.1:$(cat "$server_dir/port")"
  echo "== Local management server at $server_url (pid $(cat "$server_dir/pid")), deny list: $denied_hash"
fi

echo "== Install step and service start"
# The scans cover the fixed drives, as an installation's: a scan path of an earlier run goes.
trakel='HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Velmora Agent\Trakel'
if "$vlreg" get "$trakel" ScanPath >/dev/null 2>&1; then
  "$vlreg" del "$trakel" ScanPath
  echo "Removed the scan path of an earlier run: the scans cover the machine's fixed drives."
fi
# INFO at least from the start: until its first policy names a level the agent would log every
# start of the machine at DEBUG, and that policy comes only after the first inventory.
bash scripts/install-agent.sh --install-folder "$install" --server-host "$server_url" --log-level INFO \
  --driver --start-service
echo "Keelhold: $(service_field Keelhold STATE), pid $(service_field Keelhold PID)"

echo "== The main job"
cp /usr/bin/echo "$programs/hello"
echo "\$ $programs/hello 'an allowed program runs'"
"$programs/hello" 'an allowed program runs'

# Blocked once the policy has arrived. As on any installation, the agent registers at once but
# polls its first policy (and reports) only once its first inventory of the machine is complete:
# until then the denied content runs.
write_denied "$programs/denied"
touch "$demo/.denied-run"   # reports after this one are of this run's denials
blocked=""
wait_limit="${VL_DEMO_WAIT_SECONDS:-3600}"
if ! scan_complete; then
  echo "The first inventory of the machine runs; the policy with the deny list comes once it is complete."
  echo "Waiting for it (at most $((wait_limit / 60)) min; the scan's progress every 30 s):"
fi
waited=0
while [ "$waited" -lt "$wait_limit" ]; do
  if ! output=$("$programs/denied" 2>&1) && [[ "$output" == *"Operation not permitted"* ]]; then
    blocked=yes
    break
  fi
  sleep 2
  waited=$((waited + 2))
  [ $((waited % 30)) -eq 0 ] && echo "  after ${waited} s: $(scan_progress)"
done
echo "\$ $programs/denied"
if [ -n "$blocked" ]; then
  echo "$programs/denied: Operation not permitted (blocked by the agent: its content is on the deny list)"
  # Anywhere else too: the same content in a folder of its own below /tmp.
  elsewhere=$(mktemp -d /tmp/vlagent-demo.XXXXXX)
  write_denied "$elsewhere/denied"
  echo "\$ $elsewhere/denied"
  if ! output=$("$elsewhere/denied" 2>&1) && [[ "$output" == *"Operation not permitted"* ]]; then
    echo "$elsewhere/denied: Operation not permitted (blocked outside the demonstration folder as well)"
  else
    echo "$elsewhere/denied was not blocked outside the demonstration folder"
    blocked=""
  fi
  rm -rf "$elsewhere"
else
  echo "$programs/denied was not blocked within $wait_limit s (is the policy of $server_url denying it?)"
fi

if [ -n "$records" ] && [ -n "$blocked" ]; then
  report=""
  for _ in $(seq 120); do
    report=$(find "$records" -name '*-POST.txt' -newer "$demo/.denied-run" -print0 2>/dev/null |
             xargs -0 -r grep -l -a -i "^File-Hash: $denied_hash" |
             xargs -r grep -l -a '^POST [^ ]*/reports ' 2>/dev/null | head -1) || true
    [ -n "$report" ] && break
    sleep 1
  done
  if [ -n "$report" ]; then
    echo "The event reached the local server: $report"
    grep -a -E '^(File-Hash|File-Location|Applied-Action|Applied-Rule):' "$report" | head -4 | sed 's/^/  /'
  else
    echo "The event did not reach the local server within 120 s."
  fi
fi

if scan_complete; then
  walked=$(walk_line | sed 's/^has walked //; s/\.$//')
  inventory="complete${walked:+ ($walked)}"
else
  inventory="runs: $(scan_progress).
              It has ended once this prints a line: zgrep -F '$scan_done' $install/vl_logs/Keelhold*
              Its progress: grep -a 'Inventory walks' $install/vl_logs/Siftwell.log | tail -1"
fi

cat <<EOF

The agent keeps running and holds every program start of this machine.
  Inventory:  $inventory
  Logs:       $install/vl_logs/ (Keelhold.log, Siftwell.log, VlDriver.log: the driver's warnings)
  Databases:  $install/vl_data/ (VlAgentMain.db, VlAgentMonitor.db, Siftwell.db; encrypted)
  Registry:   ${VL_REGISTRY_DIR:-${root%/}/var/lib/vlagent/registry}
  Programs:   $programs (the demonstration folder; a program outside the inventory asks the
              server once per start)
  Server:     $server_url${records:+ (local; its requests in $records)}
Stop it with: bash scripts/run.sh --stop    Remove it with: bash scripts/run.sh --uninstall
EOF
[ -n "$blocked" ]
